#include "daemon/tools/files/files.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/cognition/confirm.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/files/path_gate.hpp"
#include "platform/files.hpp"
#include "platform/platform.hpp"
#include "platform/program_files.hpp"
#include "platform/utf8_path.hpp"

namespace ostrel::actuator::files {
namespace {

using tools::Json;
using tools::ToolOutput;
using tools::ToolResult;
using tools::ToolSpec;
using tools::Verification;

constexpr std::size_t kWalkCollect = 200;
constexpr std::size_t kFindKeep = 50;
constexpr std::size_t kListedBetweenLooks = 1024;

std::optional<std::string> opt_str(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string_view> view(const std::optional<std::string>& s) {
  if (!s) return std::nullopt;
  return std::string_view(*s);
}

bool same_components(const fs::path& a, const fs::path& b) { return path_lies_under(a, b) && path_lies_under(b, a); }

// Through the system's own resolution, which takes long paths on Windows as well.
bool exists_following(const fs::path& p) { return platform::files::canonical(p).has_value(); }

ToolResult soft_failure(std::string error) { return ToolOutput::failure("", std::move(error)); }

std::expected<Target, ToolError> target_of(const Json& params) {
  if (auto path = opt_str(params, "path")) return admit_path(*path);
  return admit_name(view(opt_str(params, "name")), view(opt_str(params, "locationHint")));
}

// The workspace, created with its parents when missing.
std::expected<fs::path, ToolError> ensure_workspace() {
  auto ws = location_root("ostrel");
  if (!ws) return std::unexpected(ws.error());
  std::error_code ec;
  if (fs::is_directory(*ws, ec)) return *ws;
  // Made below the checked folders without following a link, so it is never made outside them.
  auto t = admit_folder(*ws);
  if (!t) return std::unexpected(t.error());
  if (auto made = platform::files::Folder::open(t->resolved, true); !made)
    return std::unexpected(ToolError::external("create workspace: " + io_error_text(made.error())));
  return *ws;
}

bool is_missing(const std::error_code& ec) { return ec == std::errc::no_such_file_or_directory; }

std::optional<std::string> data_text(const ToolOutput& out, const char* key) {
  if (!out.data.is_object()) return std::nullopt;
  auto it = out.data.find(key);
  if (it == out.data.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The name's extension: after its last dot, unless that dot is the first character.
std::optional<std::string> extension_of(std::string_view name) {
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return std::string(name.substr(dot + 1));
}

std::uintmax_t listed_size(const fs::directory_entry& e) {
  std::error_code ec;
  auto st = e.symlink_status(ec);
  if (ec || !fs::is_regular_file(st)) return 0;
  auto n = e.file_size(ec);
  return ec ? 0 : n;
}

bool listed_as_dir(const fs::directory_entry& e) {
  std::error_code ec;
  return fs::is_directory(e.symlink_status(ec));
}

// The item left old_path and stands at new_path (a moved link counts as itself).
Verification relocation_check(const ToolOutput& out, std::string_view still_present) {
  auto old_path = data_text(out, "old_path");
  auto new_path = data_text(out, "new_path");
  if (!old_path || !new_path) return Verification::not_checked();
  std::error_code ec;
  if (fs::exists(fs::symlink_status(model_path(*old_path), ec))) return Verification::failed(std::string(still_present));
  ec.clear();
  if (!fs::exists(fs::symlink_status(model_path(*new_path), ec))) {
    if (!ec) ec = std::make_error_code(std::errc::no_such_file_or_directory);
    return Verification::failed("new path missing: " + io_error_text(ec));
  }
  return Verification::passed();
}

// --- the tools ---

// File work blocks, so every call and every check runs on the blocking pool, never on a runtime worker.
class FileTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<ToolResult> call(const Json& params, tools::ToolContext& ctx) final {
    CallLife life(ctx);
    // The job keeps its own copy of the arguments: a call cut off by its time limit leaves it running on its
    // own, and its effect then never happens. Named before it is awaited: g++ 12 destroys temporaries of a
    // co_await expression twice.
    auto job = kit::blocking([this, params, wanted = life.wanted()] { return run(params, *wanted); });
    ToolResult result = co_await std::move(job);
    co_return result;
  }

 protected:
  virtual ToolResult run(const Json& params, CallWanted& wanted) = 0;
};

// A file tool with a check of its own after the call; the others keep the default, which checks nothing and
// so copies nothing of what they answered (a listing may be huge).
class CheckedFileTool : public FileTool {
 public:
  using FileTool::FileTool;
  boost::asio::awaitable<Verification> verify(const Json& params, tools::ToolContext&, const ToolOutput& out) final {
    // Copies: a check cut off by the call's time limit goes on alone, after the caller's values are gone.
    auto job = kit::blocking([this, params, out] { return check(params, out); });
    Verification verdict = co_await std::move(job);
    co_return verdict;
  }

 protected:
  virtual Verification check(const Json& params, const ToolOutput& out) = 0;
};

class ReadTool : public FileTool {
 public:
  using FileTool::FileTool;
  ToolResult run(const Json& params, CallWanted&) override {
    auto t = target_of(params);
    if (!t) return std::unexpected(t.error());
    const auto name = file_name_text(t->given);
    auto place = place_of(t->resolved);
    if (!place && is_missing(place.error())) return soft_failure("file not found: " + name);
    if (!place) return std::unexpected(ToolError::external("read: " + io_error_text(place.error())));
    // Opened without waiting, then judged: a pipe or device would block the reading thread or never end.
    auto file = place->folder.open_read(place->name);
    if (!file && is_missing(file.error())) return soft_failure("file not found: " + name);
    if (!file) {
      if (auto refused = kind_refusal("read", name, file.error())) return std::unexpected(*refused);
      return std::unexpected(ToolError::external("read: " + io_error_text(file.error())));
    }
    if (auto size = file->size(); size && *size > kReadLimitBytes)
      return std::unexpected(ToolError::external(fmt::format(
          "read: {} is {} bytes, above the 8 MiB limit of file.read; use doc.parse or file.find instead", name,
          *size)));
    auto bytes = file->read_all();
    if (!bytes) return std::unexpected(ToolError::external("read: " + io_error_text(bytes.error())));
    if (!text::is_valid_utf8(*bytes))
      return std::unexpected(ToolError::external("read: stream did not contain valid UTF-8"));
    const auto n = bytes->size();
    return ToolOutput::success(fmt::format("Read {} ({} bytes).", name, n),
                               Json{{"content", std::move(*bytes)}, {"size_bytes", n}});
  }
};

class ListTool : public FileTool {
 public:
  using FileTool::FileTool;
  ToolResult run(const Json& params, CallWanted& wanted) override {
    auto hint = opt_str(params, "dirHint");
    if (!hint) hint = opt_str(params, "locationHint");
    auto folders = search_roots(view(hint));
    if (!folders) return std::unexpected(folders.error());
    if ((!hint || ascii_lower(*hint) == "ostrel") && !exists_following(folders->front())) {
      if (auto ws = ensure_workspace(); !ws) return std::unexpected(ws.error());
    }
    Json entries = Json::array();
    Json sources = Json::array();
    for (const auto& folder : *folders) {
      if (!exists_following(folder)) continue;
      sources.push_back(path_text(folder));
      std::error_code ec;
      fs::directory_iterator it(folder, ec);
      if (ec) continue;
      for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A listing has no cap: one whose call was cut off by its time limit stops and gives its memory back.
        if (entries.size() % kListedBetweenLooks == 0 && !wanted.wanted()) return std::unexpected(ToolError::cancelled());
        const auto& e = *it;
        entries.push_back(Json{{"kind", listed_as_dir(e) ? "dir" : "file"},
                               {"name", file_name_text(e.path())},
                               {"path", path_text(folder / e.path().filename())},
                               {"size_bytes", listed_size(e)}});
      }
    }
    if (sources.empty())
      return soft_failure(fmt::format("directory not found: {}", path_text(folders->front())));
    const auto n = entries.size();
    const char* s = n == 1 ? "" : "s";
    auto summary = sources.size() == 1
                       ? fmt::format("Listed {} item{} in {}.", n, s, sources[0].get<std::string>())
                       : fmt::format("Listed {} item{} from {} desktop folders (user + public).", n, s, sources.size());
    Json first = sources[0];
    return ToolOutput::success(std::move(summary),
                               Json{{"entries", std::move(entries)}, {"path", first}, {"sources", sources}});
  }
};

std::uint64_t find_depth(const Json& params) {
  if (!params.is_object()) return 3;
  auto it = params.find("depth");
  if (it == params.end()) return 3;
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  if (it->is_number_integer()) {
    auto v = it->get<std::int64_t>();
    return v >= 0 ? static_cast<std::uint64_t>(v) : 3;
  }
  return 3;
}

class FindTool : public FileTool {
 public:
  using FileTool::FileTool;
  ToolResult run(const Json& params, CallWanted& wanted) override {
    const auto query = opt_str(params, "query").value_or("");
    const auto extension = opt_str(params, "extension");
    if (query.empty() && !extension)
      return std::unexpected(ToolError::bad_params("file.find requires query or extension"));
    auto folders = search_roots(view(opt_str(params, "locationHint")));
    if (!folders) return std::unexpected(folders.error());
    std::vector<fs::path> kept;
    for (const auto& f : *folders)
      if (exists_following(f)) kept.push_back(f);
    if (kept.empty())
      return ToolOutput::success(fmt::format("Searched {} — directory missing.", path_text(folders->front())),
                                 Json{{"matches", Json::array()}});
    const auto lowered = ascii_lower(query);
    std::optional<std::string> ext;
    if (extension) {
      auto e = std::string_view(*extension);
      while (!e.empty() && e.front() == '.') e.remove_prefix(1);
      ext = ascii_lower(e);
    }
    const auto depth = find_depth(params);
    std::vector<Json> matches;
    for (const auto& f : kept) {
      if (!walk(f, depth, lowered, view(ext), matches, &wanted)) return std::unexpected(ToolError::cancelled());
      if (matches.size() > kWalkCollect - 1) break;
    }
    if (matches.size() > kFindKeep) matches.resize(kFindKeep);
    std::string search;
    if (!query.empty() && ext) search = fmt::format("\"{}\" with extension .{}", query, *ext);
    else if (!query.empty()) search = fmt::format("\"{}\"", query);
    else search = fmt::format("extension .{}", *ext);
    Json sources = Json::array();
    for (const auto& f : kept) sources.push_back(path_text(f));
    const auto n = matches.size();
    return ToolOutput::success(
        fmt::format("Found {} match{} for {} in {}.", n, n == 1 ? "" : "es", search, path_text(kept.front())),
        Json{{"matches", Json(std::move(matches))}, {"searched", path_text(kept.front())}, {"sources", sources}});
  }
};

// Opening a file that runs code (a program, a script, a shortcut with its arguments, an installer) waits for
// the user's Yes in the same box as the other risky tools; a document opens at once.
class OpenTool : public tools::Tool {
 public:
  using Tool::Tool;

  boost::asio::awaitable<ToolResult> call(const Json& params, tools::ToolContext& ctx) override {
    CallLife life(ctx);
    struct Checked {
      Target target;
      Place place;
      bool runs_code = true;
    };
    // On the blocking pool with its own copy of the arguments. The checked folder stays held until the shell
    // has the item. Named before it is awaited: g++ 12 destroys temporaries of a co_await expression twice.
    auto checking = kit::blocking([params]() -> std::expected<std::shared_ptr<Checked>, ToolResult> {
      auto t = target_of(params);
      if (!t) return std::unexpected(ToolResult(std::unexpected(t.error())));
      const auto missing = [&] { return std::unexpected(soft_failure("file not found: " + path_text(t->given))); };
      if (!exists_following(t->resolved)) return missing();
      auto place = place_of(t->resolved);
      if (!place && is_missing(place.error())) return missing();
      if (!place) return std::unexpected(ToolResult(std::unexpected(ToolError::external("open: " + io_error_text(place.error())))));
      // The application the shell starts reads the file: it is held to the gate's rules first (a folder opens
      // in the file manager), in the folder that was checked.
      if (auto file = place->folder.open_read(place->name); !file && file.error() != std::errc::is_a_directory) {
        if (auto refused = kind_refusal("open", file_name_text(t->given), file.error()))
          return std::unexpected(ToolResult(std::unexpected(*refused)));
      }
      auto shell = platform::shell();
      if (!shell) return std::unexpected(ToolResult(std::unexpected(ToolError::internal("no shell on this desktop"))));
      // The shell acts on the resolved path's own name; one that cannot be read as text is asked about too.
      const bool runs_code = platform::opening_runs_code(*shell, file_name_text(t->resolved));
      return std::make_shared<Checked>(Checked{std::move(*t), std::move(*place), runs_code});
    });
    auto checked = co_await std::move(checking);
    if (!checked) co_return std::move(checked.error());
    const std::shared_ptr<Checked> c = std::move(*checked);
    const Json shown{{"path", path_text(c->target.given)}};
    if (c->runs_code) {
      auto asking = confirm::ask(ctx, "file.open", shown);
      if (!co_await std::move(asking))
        co_return ToolOutput::failure({}, fmt::format("The user declined opening {}.", file_name_text(c->target.given)),
                                      shown);
    }
    // Named through the held folder, so a folder swapped for a link since the check cannot redirect the shell.
    auto opening = kit::blocking([c, wanted = life.wanted()]() -> std::optional<std::intptr_t> {
      auto shell = platform::shell();
      if (!shell) return std::intptr_t{-1};
      std::intptr_t code = 0;
      if (!wanted->commit([&] { code = shell->open(c->place.folder.item_path(c->place.name)); })) return std::nullopt;
      return code;
    });
    const auto code = co_await std::move(opening);
    if (!code) co_return std::unexpected(ToolError::cancelled());
    if (*code == -1) co_return std::unexpected(ToolError::internal("no shell on this desktop"));
    if (*code <= 32)
      co_return std::unexpected(
          ToolError::external(fmt::format("ShellExecuteW failed: {}", static_cast<std::int64_t>(*code))));
    co_return ToolOutput::success(fmt::format("Opened {}.", file_name_text(c->target.given)), shown);
  }
};

class MoveTool : public CheckedFileTool {
 public:
  using CheckedFileTool::CheckedFileTool;
  ToolResult run(const Json& params, CallWanted& wanted) override {
    const auto target_path = opt_str(params, "targetPath");
    const auto target_hint = opt_str(params, "targetLocationHint");
    if (!target_path && !target_hint)
      return std::unexpected(
          ToolError::bad_params("file.move requires targetPath (absolute folder) or targetLocationHint"));
    auto src = target_of(params);
    if (!src) return std::unexpected(src.error());
    if (!exists_following(src->resolved)) return soft_failure("file not found: " + path_text(src->given));
    if (auto held = refuse_holding_private(*src); !held) return std::unexpected(held.error());
    std::expected<Target, ToolError> dest = std::unexpected(ToolError::internal("no destination"));
    if (target_path) {
      dest = admit_path(*target_path);
    } else {
      auto root = location_root(*target_hint);
      if (!root) return std::unexpected(root.error());
      dest = admit_folder(*root);
    }
    if (!dest) return std::unexpected(dest.error());
    auto to = platform::files::Folder::open(dest->resolved, true);
    if (!to) return std::unexpected(ToolError::external("mkdir target: " + io_error_text(to.error())));
    const auto name = file_name_text(src->given);
    const fs::path destination = dest->resolved / src->entry.filename();
    if (same_components(destination, src->entry)) return soft_failure("source and destination are the same");
    auto from = place_of(src->entry);
    if (!from && is_missing(from.error())) return soft_failure("file not found: " + path_text(src->given));
    if (!from) return std::unexpected(ToolError::external("move: " + io_error_text(from.error())));
    auto refused_overwrite = [&] { return soft_failure(fmt::format("a file named {} already exists there", name)); };
    std::error_code rc;
    if (!wanted.commit([&] { rc = from->folder.rename_no_replace(from->name, *to, from->name); }))
      return std::unexpected(ToolError::cancelled());
    if (rc) {
      if (rc == std::errc::file_exists) return refused_overwrite();
      // Another drive, a busy file: copy, then remove the original. No copy starts for a call already over.
      if (!wanted.wanted()) return std::unexpected(ToolError::cancelled());
      if (auto cc = from->folder.copy_exclusive(from->name, *to, from->name); cc) {
        if (cc == std::errc::file_exists) return refused_overwrite();
        if (auto refused = kind_refusal("move", name, cc)) return std::unexpected(*refused);
        return std::unexpected(ToolError::external("copy: " + io_error_text(cc)));
      }
      std::error_code ec;
      if (!wanted.commit([&] { ec = from->folder.remove_file(from->name); })) {
        // Cut off between the two steps: the copy goes again, the original stays.
        (void)to->remove_file(from->name);
        return std::unexpected(ToolError::cancelled());
      }
      if (ec) return std::unexpected(ToolError::external("remove src: " + io_error_text(ec)));
    }
    const std::string shown = target_path ? *target_path : *target_hint;
    const fs::path dest_given = target_path ? platform::utf8_path(*target_path) : dest->given;
    return ToolOutput::success(fmt::format("Moved {} to {}.", name, shown),
                               Json{{"new_path", path_text(dest_given / src->entry.filename())},
                                       {"old_path", path_text(src->given)}});
  }

  Verification check(const Json&, const ToolOutput& out) override {
    return relocation_check(out, "old path still present after move");
  }
};

// file.write and file.append: content required, then the name, the workspace and the parent folders.
struct Writable {
  Target target;
  Place place;
  std::string content;
};

std::expected<Writable, ToolError> writable(const Json& params, std::string_view tool, bool content_required) {
  auto content = opt_str(params, "content");
  if (!content && content_required)
    return std::unexpected(ToolError::bad_params(fmt::format("{} requires content", tool)));
  auto t = admit_name(view(opt_str(params, "name")), view(opt_str(params, "locationHint")));
  if (!t) return std::unexpected(t.error());
  if (auto ws = ensure_workspace(); !ws) return std::unexpected(ws.error());
  // The parent folders are made along the checked path, never through a link that appeared since.
  auto place = place_of(t->resolved, true);
  if (!place) return std::unexpected(ToolError::external("mkdir parent: " + io_error_text(place.error())));
  return Writable{std::move(*t), std::move(*place), content.value_or("")};
}

// What file.write left is exactly the content; what file.append left ends with it. Only as many bytes as were
// written are read, from the file the gate opens: whatever stands at the name by now cannot make the check
// read without end or wait.
Verification content_check(const Json& params, const ToolOutput& out, bool appended) {
  auto path = data_text(out, "path");
  if (!path) return Verification::not_checked();
  auto read_failed = [&](std::string_view why) {
    return Verification::failed(fmt::format("post-{} read failed: {}", appended ? "append" : "write", why));
  };
  auto file = open_written(*path);
  if (!file) return read_failed(file.error());
  auto size = file->size();
  if (!size) return read_failed(io_error_text(size.error()));
  const auto content = opt_str(params, "content").value_or("");
  const Verification mismatch = Verification::failed(
      appended ? "appended content not found at file tail" : "content mismatch after write");
  if (appended ? *size < content.size() : *size != content.size()) return mismatch;
  if (auto ec = file->seek(*size - content.size())) return read_failed(io_error_text(ec));
  auto bytes = file->read_up_to(content.size());
  if (!bytes) return read_failed(io_error_text(bytes.error()));
  return *bytes == content ? Verification::passed() : mismatch;
}

// The whole content into a file just opened, then closed: any failure as the "write: " error.
std::expected<void, ToolError> write_whole(std::expected<platform::files::File, std::error_code> file,
                                           std::string_view name, std::string_view content) {
  if (!file) {
    if (auto refused = kind_refusal("write", name, file.error())) return std::unexpected(*refused);
    return std::unexpected(ToolError::external("write: " + io_error_text(file.error())));
  }
  auto ec = file->write_all(content);
  if (!ec) ec = file->close();
  if (ec) return std::unexpected(ToolError::external("write: " + io_error_text(ec)));
  return {};
}

class WriteTool : public CheckedFileTool {
 public:
  using CheckedFileTool::CheckedFileTool;
  std::optional<ToolResult> early_refusal(const Json& params) const override {
    if (!opt_str(params, "content")) return std::unexpected(ToolError::bad_params("file.write requires content"));
    if (auto t = admit_name(view(opt_str(params, "name")), view(opt_str(params, "locationHint"))); !t)
      return std::unexpected(t.error());
    return std::nullopt;
  }
  ToolResult run(const Json& params, CallWanted& wanted) override {
    auto w = writable(params, "file.write", true);
    if (!w) return std::unexpected(w.error());
    auto& [t, place, content] = *w;
    std::expected<void, ToolError> written = std::unexpected(ToolError::cancelled());
    wanted.commit([&] {
      written = write_whole(place.folder.open_write(place.name, platform::files::UserWrite::Truncate),
                            file_name_text(t.given), content);
    });
    if (!written) return std::unexpected(written.error());
    return ToolOutput::success(fmt::format("Wrote {} bytes to {}.", content.size(), file_name_text(t.given)),
                               Json{{"path", path_text(t.given)}, {"size_bytes", content.size()}});
  }

  Verification check(const Json& params, const ToolOutput& out) override {
    return content_check(params, out, false);
  }
};

class AppendTool : public CheckedFileTool {
 public:
  using CheckedFileTool::CheckedFileTool;
  ToolResult run(const Json& params, CallWanted& wanted) override {
    auto w = writable(params, "file.append", true);
    if (!w) return std::unexpected(w.error());
    auto& [t, place, content] = *w;
    std::expected<platform::files::File, std::error_code> file = std::unexpected(std::error_code());
    std::error_code ec;
    if (!wanted.commit([&] {
          file = place.folder.open_write(place.name, platform::files::UserWrite::Append);
          if (file) ec = file->write_all(content);
        }))
      return std::unexpected(ToolError::cancelled());
    if (!file) {
      if (auto refused = kind_refusal("append", file_name_text(t.given), file.error()))
        return std::unexpected(*refused);
      return std::unexpected(ToolError::external("open: " + io_error_text(file.error())));
    }
    const auto size = file->size().value_or(0);
    (void)file->close();
    if (ec) return std::unexpected(ToolError::external("append: " + io_error_text(ec)));
    return ToolOutput::success(fmt::format("Appended {} bytes to {}.", content.size(), file_name_text(t.given)),
                               Json{{"path", path_text(t.given)}, {"size_bytes", size}});
  }

  Verification check(const Json& params, const ToolOutput& out) override {
    return content_check(params, out, true);
  }
};

// Through the gate as the tool went, never by following what stands at the name now.
Verification metadata_check(const ToolOutput& out, std::string_view failed_prefix, bool want_dir) {
  auto path = data_text(out, "path");
  if (!path) return Verification::not_checked();
  if (!want_dir) {
    auto file = open_written(*path);
    if (!file) return Verification::failed(fmt::format("{}{}", failed_prefix, file.error()));
    return Verification::passed();
  }
  auto target = admit_path(*path);
  if (!target) return Verification::failed(fmt::format("{}{}", failed_prefix, target.error().message()));
  auto folder = platform::files::Folder::open(target->resolved);
  if (folder) return Verification::passed();
  if (folder.error() == std::errc::not_a_directory) return Verification::failed("path exists but is not a directory");
  return Verification::failed(fmt::format("{}{}", failed_prefix, io_error_text(folder.error())));
}

class CreateTool : public CheckedFileTool {
 public:
  using CheckedFileTool::CheckedFileTool;
  ToolResult run(const Json& params, CallWanted& wanted) override {
    auto w = writable(params, "file.create", false);
    if (!w) return std::unexpected(w.error());
    auto& [t, place, content] = *w;
    const auto name = file_name_text(t.given);
    if (exists_following(t.resolved)) return soft_failure("file already exists: " + name);
    // Created exclusively: a file that appeared since the test above keeps its content.
    std::optional<ToolResult> refused;
    if (!wanted.commit([&] {
          auto file = place.folder.open_write(place.name, platform::files::UserWrite::Exclusive);
          if (!file && file.error() == std::errc::file_exists) refused = soft_failure("file already exists: " + name);
          else if (auto written = write_whole(std::move(file), name, content); !written)
            refused = std::unexpected(written.error());
        }))
      return std::unexpected(ToolError::cancelled());
    if (refused) return std::move(*refused);
    log::get("ostrel::actuator::files")->debug("created {}", path_text(t.given));
    return ToolOutput::success(fmt::format("Created {}.", name),
                               Json{{"path", path_text(t.given)}, {"size_bytes", content.size()}});
  }

  Verification check(const Json&, const ToolOutput& out) override {
    return metadata_check(out, "post-op metadata failed: ", false);
  }
};

class MkdirTool : public CheckedFileTool {
 public:
  using CheckedFileTool::CheckedFileTool;
  ToolResult run(const Json& params, CallWanted& wanted) override {
    auto t = admit_name(view(opt_str(params, "name")), view(opt_str(params, "locationHint")));
    if (!t) return std::unexpected(t.error());
    // Made one level at a time below the checked folder, so a link swapped in on the way stops it.
    std::expected<platform::files::Folder, std::error_code> made = std::unexpected(std::error_code());
    if (!wanted.commit([&] { made = platform::files::Folder::open(t->resolved, true); }))
      return std::unexpected(ToolError::cancelled());
    if (!made) return std::unexpected(ToolError::external("mkdir: " + io_error_text(made.error())));
    return ToolOutput::success(fmt::format("Created folder {}.", file_name_text(t->given)),
                               Json{{"path", path_text(t->given)}});
  }

  Verification check(const Json&, const ToolOutput& out) override {
    return metadata_check(out, "post-mkdir metadata failed: ", true);
  }
};

// What the tool answers when the item did not reach the Recycle Bin: never "moved" for an item the bin did
// not take.
std::optional<ToolError> recycle_refusal(const platform::Recycling& done, const fs::path& item, const fs::path& given) {
  using Outcome = platform::Recycling::Outcome;
  const auto name = file_name_text(given);
  switch (done.outcome) {
    case Outcome::Recycled: return std::nullopt;
    case Outcome::Refused:
      return ToolError::external(fmt::format(
          "{} can't go to the Recycle Bin (its drive has no bin, or it is larger than the bin); it was left in place",
          name));
    case Outcome::Destroyed:
      return ToolError::external(fmt::format("{} was deleted for good: the Recycle Bin did not take it", name));
    case Outcome::Aborted: {
      std::error_code ec;
      const bool still_there = fs::exists(fs::symlink_status(item, ec));
      return ToolError::external(still_there
                                     ? fmt::format("moving {} to the Recycle Bin was stopped; it was left in place", name)
                                     : fmt::format("moving {} to the Recycle Bin was stopped part-way; check the bin", name));
    }
    case Outcome::Failed: break;
  }
  // Small codes are the shell's own; the rest are HRESULTs, read in hexadecimal.
  const auto code = done.code;
  return ToolError::external(code >= 0 && code <= 0xFFFF ? fmt::format("SHFileOperationW failed: {}", code)
                                                         : fmt::format("SHFileOperationW failed: {:#010x}",
                                                                       static_cast<std::uint32_t>(code)));
}

class DeleteTool : public CheckedFileTool {
 public:
  using CheckedFileTool::CheckedFileTool;
  std::optional<ToolResult> early_refusal(const Json& params) const override {
    auto t = target_of(params);
    if (!t) return std::unexpected(t.error());
    if (!exists_following(t->resolved)) return soft_failure("file not found: " + path_text(t->given));
    return std::nullopt;
  }
  ToolResult run(const Json& params, CallWanted& wanted) override {
    auto t = target_of(params);
    if (!t) return std::unexpected(t.error());
    if (!exists_following(t->resolved)) return soft_failure("file not found: " + path_text(t->given));
    if (auto held = refuse_holding_private(*t); !held) return std::unexpected(held.error());
    auto shell = platform::shell();
    if (!shell) return std::unexpected(ToolError::internal("no shell on this desktop"));
    auto place = place_of(t->entry);
    if (!place && is_missing(place.error())) return soft_failure("file not found: " + path_text(t->given));
    if (!place) return std::unexpected(ToolError::external("delete: " + io_error_text(place.error())));
    // The entry itself, in the folder that was checked: a link goes to the bin, not what it points to.
    const auto item = place->folder.item_path(place->name);
    platform::Recycling done;
    if (!wanted.commit([&] { done = shell->recycle(item); })) return std::unexpected(ToolError::cancelled());
    if (auto refused = recycle_refusal(done, item, t->given)) return std::unexpected(*refused);
    return ToolOutput::success(fmt::format("Moved {} to Recycle Bin.", file_name_text(t->given)),
                               Json{{"path", path_text(t->given)}, {"recycled", true}});
  }

  Verification check(const Json&, const ToolOutput& out) override {
    auto path = data_text(out, "path");
    if (!path) return Verification::not_checked();
    std::error_code ec;
    auto st = fs::symlink_status(model_path(*path), ec);
    if (fs::exists(st)) return Verification::failed("path still present after delete");
    if (st.type() == fs::file_type::not_found) return Verification::passed();
    return Verification::failed("post-delete metadata failed: " + io_error_text(ec));
  }
};

constexpr std::string_view kNotAFileName = "newName must name a file, not \".\" or \"..\"";

class RenameTool : public CheckedFileTool {
 public:
  using CheckedFileTool::CheckedFileTool;
  ToolResult run(const Json& params, CallWanted& wanted) override {
    auto new_name = opt_str(params, "newName");
    if (!new_name) return std::unexpected(ToolError::bad_params("file.rename requires newName"));
    if (new_name->find_first_of("/\\") != std::string::npos)
      return std::unexpected(ToolError::bad_params("newName must not contain path separators"));
    if (new_name->find('\0') != std::string::npos)
      return std::unexpected(ToolError::bad_params("newName contains NUL"));
    if (*new_name == "." || *new_name == "..") return std::unexpected(ToolError::bad_params(std::string(kNotAFileName)));
    auto t = target_of(params);
    if (!t) return std::unexpected(t.error());
    if (!exists_following(t->resolved)) return soft_failure("file not found: " + path_text(t->given));
    if (auto held = refuse_holding_private(*t); !held) return std::unexpected(held.error());
    const auto old_name = file_name_text(t->entry);
    std::string final_name = *new_name;
    if (auto ext = extension_of(old_name); ext && !ext->empty()) {
      auto own = extension_of(*new_name);
      if (!own || own->empty()) final_name = fmt::format("{}.{}", *new_name, *ext);
    }
    if (final_name.empty()) return std::unexpected(ToolError::bad_params(std::string(kNotAFileName)));
    if (!t->entry.has_parent_path()) return std::unexpected(ToolError::internal("no parent"));
    const fs::path target = t->entry.parent_path() / final_name;
    if (same_components(target, t->entry)) return soft_failure("new name is the same as current");
    auto place = place_of(t->entry);
    if (!place && is_missing(place.error())) return soft_failure("file not found: " + path_text(t->given));
    if (!place) return std::unexpected(ToolError::external("rename: " + io_error_text(place.error())));
    std::error_code rc;
    if (!wanted.commit([&] { rc = place->folder.rename_no_replace(place->name, place->folder, final_name); }))
      return std::unexpected(ToolError::cancelled());
    if (rc) {
      if (rc == std::errc::file_exists)
        return soft_failure(fmt::format("a file named {} already exists there", final_name));
      return std::unexpected(ToolError::external("rename: " + io_error_text(rc)));
    }
    fs::path given = t->given;
    while (given.filename().empty() && given.has_relative_path()) given = given.parent_path();
    return ToolOutput::success(fmt::format("Renamed {} to {}.", file_name_text(t->given), final_name),
                               Json{{"new_path", path_text(given.parent_path() / final_name)},
                                       {"old_path", path_text(t->given)}});
  }

  Verification check(const Json&, const ToolOutput& out) override {
    return relocation_check(out, "old path still present after rename");
  }
};

}  // namespace

namespace {

std::mutex g_walk_hook_mu;
std::function<void()>& walk_look_hook() {
  static auto* hook = new std::function<void()>();
  return *hook;
}

// One search's walk through the folders below its roots, and whether its call still wants it.
struct Walk {
  std::string_view query;
  std::optional<std::string_view> extension;
  std::vector<Json>& matches;
  CallWanted* wanted;
  std::uint64_t visited = 0;
  bool stopped = false;

  // Every 1,024 entries: a search whose call has ended (its time limit, say) walks no further.
  bool goes_on() {
    if (visited++ % kListedBetweenLooks != 0 || wanted == nullptr) return true;
    std::function<void()> hook;
    {
      std::lock_guard lock(g_walk_hook_mu);
      hook = walk_look_hook();
    }
    if (hook) hook();
    if (!wanted->wanted()) stopped = true;
    return !stopped;
  }

  void below(const fs::path& folder, std::uint64_t depth) {
    if (matches.size() >= kWalkCollect || stopped) return;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec || !goes_on()) return;
      const auto& e = *it;
      const auto name = file_name_text(e.path());
      if (listed_as_dir(e)) {
        const auto entry = folder / e.path().filename();
        if (depth > 0 && !private_on_walk(entry, name)) below(entry, depth - 1);
        if (stopped) return;
      } else {
        const auto lowered = ascii_lower(name);
        bool hit = query.empty() || lowered.find(query) != std::string::npos;
        if (hit && extension) {
          auto own = lowered == ".." ? std::nullopt : extension_of(lowered);
          hit = own && *own == *extension;
        }
        if (hit)
          matches.push_back(Json{{"name", name},
                                 {"path", path_text(folder / e.path().filename())},
                                 {"size_bytes", listed_size(e)}});
      }
      if (matches.size() >= kWalkCollect) return;
    }
  }
};

}  // namespace

bool walk(const fs::path& folder, std::uint64_t depth, std::string_view query,
          std::optional<std::string_view> extension, std::vector<Json>& matches, CallWanted* wanted) {
  Walk w{query, extension, matches, wanted};
  w.below(folder, depth);
  return !w.stopped;
}

void set_walk_look_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_walk_hook_mu);
  walk_look_hook() = std::move(hook);
}

namespace {

constexpr std::string_view kLocationText =
    "Spoken location hint. \"ostrel\" (default) is ~/Documents/Ostrel; the rest map to the user's standard folders. "
    "NOTE: for reads/list/find, \"desktop\" covers the FULL visible desktop — both %USERPROFILE%\\\\Desktop (the "
    "user's files) and %PUBLIC%\\\\Desktop (system-wide app shortcuts like Chrome, Steam, Adobe). Writes still "
    "target the user's Desktop only.";

Json described(std::string_view description) { return Json{{"type", "string"}, {"description", description}}; }

Json schema(Json properties, Json required = nullptr, bool any_of = false) {
  Json s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.is_null()) s["required"] = std::move(required);
  if (any_of) s["anyOf"] = Json::array({Json{{"required", {"path"}}}, Json{{"required", {"name"}}}});
  return s;
}

template <class T>
std::shared_ptr<tools::Tool> make_tool(ToolSpec spec) {
  return std::make_shared<T>(std::move(spec));
}

struct Declared {
  ToolSpec spec;
  std::shared_ptr<tools::Tool> (*make)(ToolSpec);
};

std::vector<Declared> declared() {
  Json location{{"type", "string"},
                {"enum", {"ostrel", "documents", "downloads", "desktop", "pictures", "videos", "music"}},
                {"description", kLocationText}};
  Json name = described("File name including extension. Path traversal (..) is rejected.");
  Json path = described("Absolute path. Use instead of name+locationHint when the user gave you a full path.");
  auto by_path = [&](Json extra = Json::object()) {
    Json p{{"path", path}, {"name", name}, {"locationHint", location}};
    p.update(extra);
    return p;
  };
  std::vector<Declared> out;
  auto add = [&](std::string n, std::string d, Json params, bool confirm, auto make) {
    out.push_back({ToolSpec{std::move(n), std::move(d), std::move(params), confirm}, make});
  };
  add("file.create",
      "Create a new file under the Ostrel-managed tree (default ~/Documents/Ostrel) with optional initial content. "
      "Errors if the file already exists — use file.write to overwrite.",
      schema({{"name", name}, {"locationHint", location}, {"content", described("Initial file contents (default empty).")}},
             {"name"}),
      false, make_tool<CreateTool>);
  add("file.read",
      "Read a UTF-8 PLAINTEXT file (.txt / .md / .json / .csv / source code) by absolute `path`, or by name + location "
      "hint, returning its contents in the result data. NOT for binary documents: for PDF / DOCX / XLSX / PPTX / "
      "scanned images use `doc.parse` instead — `file.read` returns garbage on non-UTF-8 bytes.",
      schema(by_path(), nullptr, true), false, make_tool<ReadTool>);
  add("file.write",
      "Write content to a file, replacing any existing contents. Creates the file if it doesn't exist. Use file.append "
      "to add to an existing file without losing the previous contents.",
      schema({{"name", name}, {"locationHint", location}, {"content", described("Replacement file contents.")}},
             {"name", "content"}),
      true, make_tool<WriteTool>);
  add("file.append", "Append text to the end of an existing file. Creates the file if it doesn't exist.",
      schema({{"name", name}, {"locationHint", location}, {"content", described("Text to append (no implicit newline).")}},
             {"name", "content"}),
      false, make_tool<AppendTool>);
  add("file.list",
      "List immediate children of a directory. `dirHint` accepts an ABSOLUTE path (e.g. \"D:\\projects\\app\\docs\"), "
      "the same keywords as locationHint, or subpaths relative to one.",
      schema({{"dirHint", described("Directory hint (location keyword or subpath). Falls back to locationHint.")},
              {"locationHint", location}}),
      false, make_tool<ListTool>);
  add("file.mkdir", "Create a directory (mkdir -p semantics).", schema({{"name", name}, {"locationHint", location}}, {"name"}),
      false, make_tool<MkdirTool>);
  add("file.find",
      "Recursively search for files whose name contains `query`, optionally filtered by extension. The "
      "natural-language go-to for \"find me my X file\" / \"where did I save Y\".",
      schema({{"query", described("Substring to look for in file names (case-insensitive).")},
              {"extension", described("Optional extension filter, e.g. \"pdf\" or \".md\".")},
              {"locationHint",
               described("Where to search: an ABSOLUTE directory path (e.g. \"D:\\\\projects\\\\app\"), or a keyword — "
                         "ostrel (default, ~/Documents/Ostrel), documents, downloads, desktop (covers BOTH the user's "
                         "and the Public desktop), pictures, videos, music.")},
              {"depth", Json{{"type", "integer"}, {"minimum", 1}, {"description", "Recursion depth (default 3)."}}}}),
      false, make_tool<FindTool>);
  add("file.open",
      "Open a file in the user's default application for its type (ShellExecute \"open\"). Use after file.find when "
      "the user says \"open it\" / \"show me\".",
      schema(by_path(), nullptr, true), false, make_tool<OpenTool>);
  add("file.delete",
      "Move a file to the Recycle Bin (FOF_ALLOWUNDO). Recoverable, but still surfaces a confirmation prompt at the "
      "executor. Always confirm with the user before dispatching unless the request is unambiguous.",
      schema(by_path(), nullptr, true), true, make_tool<DeleteTool>);
  add("file.rename", "Rename a file in place. Use file.move to relocate to a different directory.",
      schema(by_path({{"newName", described("New file name (in the same directory).")}}), {"newName"}, true), false,
      make_tool<RenameTool>);
  add("file.move",
      "Move a file from one location to another (cross-folder rename). Destination: `targetPath` (absolute folder "
      "path, e.g. C:/Users/me/Documents/Ostrel/sorted — created if missing) or `targetLocationHint` (keyword shorthand "
      "for a standard folder).",
      schema(by_path({{"targetLocationHint", location},
                      {"targetPath", described("Absolute destination FOLDER path. Takes precedence over "
                                               "targetLocationHint. Must stay within the user's allowed roots.")}}),
             nullptr, true),
      false, make_tool<MoveTool>);
  return out;
}

}  // namespace

std::vector<ToolSpec> declarations() {
  std::vector<ToolSpec> out;
  for (auto& d : declared()) out.push_back(std::move(d.spec));
  return out;
}

void register_tools(tools::ToolRegistry& registry) {
  for (auto& d : declared()) tools::register_(registry, d.make(std::move(d.spec)));
}

}  // namespace ostrel::actuator::files
