#include "daemon/tools/files/files.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/cognition/confirm.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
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

constexpr std::string_view kPrivateText = "that path is Ostrel's private config and can't be accessed";
constexpr std::string_view kNulPathText = "path contains NUL";
constexpr std::size_t kWalkCollect = 200;
constexpr std::size_t kFindKeep = 50;
constexpr std::size_t kListedBetweenLooks = 1024;

std::string io_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

std::atomic<std::uint64_t>& refused_commits() {
  static std::atomic<std::uint64_t> n{0};
  return n;
}

std::mutex g_hook_mu;
std::function<void()>& before_commit_hook() {
  static auto* hook = new std::function<void()>();
  return *hook;
}
std::function<void()>& committing_hook() {
  static auto* hook = new std::function<void()>();
  return *hook;
}

void run_hook(std::function<void()>& (*which)()) {
  std::function<void()> hook;
  {
    std::lock_guard lock(g_hook_mu);
    hook = which();
  }
  if (hook) hook();
}

std::string lower_ascii(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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

std::optional<fs::path> public_from_environment() {
  const char* v = std::getenv("PUBLIC");
  if (!v || !*v) return std::nullopt;
  const fs::path p = platform::utf8_path(v);
  if (!p.is_absolute()) return std::nullopt;
  return p;
}

fs::path canonical_or_same(const fs::path& p) {
  auto c = platform::files::canonical(p);
  return c ? *c : p;
}

// Component-wise, each pair compared as this system compares names (without regard to case on Windows):
// /home/me2/x does not lie under /home/me.
bool lies_under(const fs::path& p, const fs::path& root) {
  auto pi = p.begin();
  for (auto ri = root.begin(); ri != root.end(); ++ri) {
    if (ri->empty()) continue;  // a trailing separator
    while (pi != p.end() && pi->empty()) ++pi;
    if (pi == p.end() || !platform::files::same_name(*pi, *ri)) return false;
    ++pi;
  }
  return true;
}

bool same_components(const fs::path& a, const fs::path& b) { return lies_under(a, b) && lies_under(b, a); }

// The refusal of a path text past what the guard looks at; counted on the text alone, before any other work.
std::optional<std::string> beyond_limits(std::string_view text) {
  std::size_t units = 0;
  std::size_t components = 1;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c & 0xC0) != 0x80) ++units;  // a character's first byte
    if (c >= 0xF0) ++units;           // beyond the first plane: two UTF-16 units
    if (c == '/' || c == '\\') ++components;
  }
  if (units > kMaxPathUnits)
    return fmt::format("path is too long: {} UTF-16 units, above the system's limit of {}", units, kMaxPathUnits);
  if (components > kMaxPathComponents)
    return fmt::format("path has too many components: {}, above the limit of {}", components, kMaxPathComponents);
  return std::nullopt;
}

template <class Native>
bool beyond_native_limits(const Native& text) {
  if constexpr (sizeof(typename Native::value_type) == 1) {
    return beyond_limits(std::string_view(text.data(), text.size())).has_value();
  } else {
    const auto components = 1 + std::count_if(text.begin(), text.end(), [](auto c) { return c == '/' || c == '\\'; });
    return text.size() > kMaxPathUnits || static_cast<std::size_t>(components) > kMaxPathComponents;
  }
}

bool beyond_limits(const fs::path& path) { return beyond_native_limits(path.native()); }

// The nearest existing ancestor canonicalised, the rest appended lexically. None when a ".." would climb above
// that ancestor, or when an item that exists cannot be resolved (a dangling link: where it leads is unknown).
// Linear in the path's length but for a logarithmic factor: the path is split once, and the nearest existing
// ancestor is found by halving, never by resolving every ancestor in turn.
// The error says why: errc::filename_too_long where a name on the way is longer than the file system takes.
std::expected<fs::path, std::error_code> resolve_or_why(const fs::path& given) {
  const auto unresolved = std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (beyond_limits(given)) return unresolved;
  // On Windows "." and ".." go by text first, as the system takes them; elsewhere they are walked.
  const fs::path abs = platform::files::system_absolute(given).value_or(given);
  const fs::path::string_type root = abs.root_path().native();
  std::vector<fs::path::string_type> parts;
  for (const auto& part : abs.relative_path())
    if (!part.empty()) parts.push_back(part.native());
  auto prefix = [&](std::size_t k) {
    fs::path::string_type text = root;
    for (std::size_t i = 0; i < k; ++i) {
      if (i > 0) text += fs::path::preferred_separator;
      text += parts[i];
    }
    return fs::path(std::move(text));
  };
  // An ancestor that does not exist has no descendant that does, so the existing ones are the first k.
  std::optional<fs::path> base;
  std::size_t used = 0;
  auto exists_at = [&](std::size_t k) {
    auto c = platform::files::canonical(prefix(k));
    if (c) {
      base = std::move(*c);
      used = k;
    }
    return c.has_value();
  };
  if (!exists_at(parts.size())) {
    // Down from the end in growing steps (a new file in an existing folder is found at once), then halved.
    std::size_t missing = parts.size();
    std::optional<std::size_t> found;
    for (std::size_t step = 1;; step *= 2) {
      const std::size_t k = missing > step ? missing - step : 0;
      if (exists_at(k)) {
        found = k;
        break;
      }
      missing = k;
      if (k == 0) break;
    }
    if (found) {
      std::size_t lo = *found;
      while (missing - lo > 1) {
        const std::size_t mid = lo + (missing - lo) / 2;
        if (exists_at(mid)) lo = mid;
        else missing = mid;
      }
      if (used != lo) exists_at(lo);
    }
    // The first missing component must be missing as an item too: a dangling link leads nobody knows where.
    if (base && used < parts.size() && parts[used] != fs::path::string_type(1, '.') &&
        parts[used] != fs::path::string_type(2, '.')) {
      auto there = platform::files::item_exists(*base / parts[used]);
      if (!there && there.error() == std::errc::filename_too_long) return std::unexpected(there.error());
      if (!there || *there) return unresolved;
    }
  }
  // The rest, normalised by text once: "." goes, ".." takes back the component before it.
  std::vector<const fs::path::string_type*> rest;
  for (std::size_t i = used; i < parts.size(); ++i) {
    const auto& part = parts[i];
    if (part == fs::path::string_type(1, '.')) continue;
    if (part == fs::path::string_type(2, '.')) {
      if (rest.empty()) return unresolved;
      rest.pop_back();
      continue;
    }
    rest.push_back(&part);
  }
  fs::path::string_type out = base ? base->native() : root;
  for (const auto* part : rest) {
    if (!out.empty() && out.back() != '/' && out.back() != fs::path::preferred_separator) out += fs::path::preferred_separator;
    out += *part;
  }
  return fs::path(std::move(out));
}

std::optional<fs::path> resolve(const fs::path& given) {
  auto full = resolve_or_why(given);
  if (!full) return std::nullopt;
  return std::move(*full);
}

std::optional<fs::path> private_folder() {
  auto profile = platform::profile_from_environment();
  if (!profile) return std::nullopt;
  return canonical_or_same(*profile) / ".ostrel";
}

ToolError outside(std::string_view shown) {
  return ToolError::bad_params(fmt::format("path is outside your user folders, which Ostrel won't touch: {}", shown));
}

// Why a path could not be resolved: a name too long for the file system is no question of where it lies.
ToolError unresolved(const std::error_code& why, std::string_view shown) {
  if (why == std::errc::filename_too_long)
    return ToolError::bad_params(fmt::format("a name in that path is too long for the file system: {}", shown));
  return outside(shown);
}

std::expected<void, ToolError> not_private(const fs::path& resolved) {
  if (auto priv = private_folder(); priv && lies_under(resolved, *priv))
    return std::unexpected(ToolError::bad_params(std::string(kPrivateText)));
  return {};
}

// A folder met on a walk that is the private one, by its name first so that other folders cost no resolution.
bool private_on_walk(const fs::path& entry, std::string_view name) {
  if (lower_ascii(name) != ".ostrel") return false;
  auto full = resolve(entry);
  return !full || !not_private(*full);
}

std::expected<void, ToolError> contained(const fs::path& resolved, std::string_view shown) {
  if (auto ok = not_private(resolved); !ok) return ok;
  for (const auto& root : {platform::profile_from_environment(), public_from_environment()}) {
    if (root && lies_under(resolved, canonical_or_same(*root))) return {};
  }
  return std::unexpected(outside(shown));
}

// Why Windows would read a name as something other than the file it shows.
std::string_view spelling_reason(std::string_view name) {
  if (name.find(':') != std::string_view::npos)
    return "that name holds a colon, which Windows reads as a hidden data stream of the file";
  if (!name.empty() && (name.back() == '.' || name.back() == ' '))
    return "that name ends in a dot or a space, which Windows drops, so it would name a different file";
  if (platform::files::windows_spelling_refused(name)) return "that name is reserved for a device on Windows";
  return "that path uses a Windows prefix or spelling that Ostrel does not accept; write it as a plain path";
}

// The refusal of a spelling Windows reads as something else. Where it reads as a plain path that lies in the
// private folder, the private-config text, as for every other spelling of that folder; where the folder it
// names lies in the user's folders, a text saying what Windows would make of it; else outside.
ToolError spelling_refusal(const fs::path& native, std::string_view shown) {
  auto plain = platform::files::windows_plain_reading(platform::path_bytes(native));
  if (!plain) return outside(shown);
  // Up to the first component that holds such a character, so that the rest of the reading can be resolved.
  std::string head = *plain;
  const bool invalid = platform::files::windows_invalid_name_character(head);
  if (invalid) head.resize(head.find_last_of("\\/", head.find_first_of("<>\"|?*")) + 1);
  // Likewise up to the first component Windows reads as a device or a stream; its folder is what gets resolved.
  std::string refused_name;
  for (std::size_t start = 3; start < head.size();) {
    const std::size_t next = std::min(head.find('\\', start), head.size());
    if (platform::files::windows_spelling_refused(head.substr(0, next))) {
      refused_name = head.substr(start, next - start);
      head.resize(start);
      break;
    }
    start = next + 1;
  }
  if (platform::files::windows_spelling_refused(head)) return outside(shown);
  auto full = resolve(model_path(head));
  if (!full) return outside(shown);
  if (auto ok = contained(*full, shown); !ok) return ok.error();
  if (invalid) return ToolError::bad_params(fmt::format("that name is not valid on Windows: {}", shown));
  if (refused_name.empty()) {
    // The reading itself is plain: a name of the spelling lost its trailing dots or spaces, or a prefix went.
    for (const auto& part : native.relative_path()) {
      const auto name = platform::path_bytes(part);
      if (name != "." && name != ".." && !name.empty() && (name.back() == '.' || name.back() == ' ')) {
        refused_name = name;
        break;
      }
    }
  }
  return ToolError::bad_params(fmt::format("{}: {}", spelling_reason(refused_name), shown));
}

using Containment = std::function<std::expected<void, ToolError>(const fs::path& resolved)>;

// Both resolved forms must pass: a link whose folder lies outside could otherwise be acted on in place.
std::expected<Target, ToolError> admit_where(const fs::path& given, const fs::path& native, std::string_view shown,
                                             const Containment& contain) {
  // Counted before any other work: a made-up path of thousands of components would cost the resolution dearly.
  if (auto too_much = beyond_limits(shown)) return std::unexpected(ToolError::bad_params(*too_much));
  // A spelling the system reads as something else (a device, a stream, another drive's folder) never reaches it.
  if (platform::files::spelling_refused(platform::path_bytes(native)))
    return std::unexpected(spelling_refusal(native, shown));
  auto full = resolve_or_why(native);
  if (!full) return std::unexpected(unresolved(full.error(), shown));
  Target t{given, *full, *full};
  fs::path trimmed = native;
  while (trimmed.filename().empty() && trimmed.has_relative_path()) trimmed = trimmed.parent_path();
  const auto own = trimmed.filename();
  if (!own.empty() && own != "." && own != ".." && trimmed.has_parent_path()) {
    auto folder = resolve_or_why(trimmed.parent_path());
    if (!folder) return std::unexpected(unresolved(folder.error(), shown));
    t.entry = *folder / own;
  }
  if (auto ok = contain(t.resolved); !ok) return std::unexpected(ok.error());
  if (auto ok = contain(t.entry); !ok) return std::unexpected(ok.error());
  return t;
}

std::expected<Target, ToolError> admit(const fs::path& given, const fs::path& native, std::string_view shown) {
  return admit_where(given, native, shown, [shown](const fs::path& resolved) { return contained(resolved, shown); });
}

bool is_drive_prefix(std::string_view part) {
  return part.size() >= 2 && part[1] == ':' && ((part[0] >= 'A' && part[0] <= 'Z') || (part[0] >= 'a' && part[0] <= 'z'));
}

std::vector<std::string> split_name(std::string_view name) {
  std::vector<std::string> parts;
  std::string cur;
  for (char c : name) {
    if (c == '/' || c == '\\') {
      parts.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(std::move(cur));
  return parts;
}

// The checked name's components, without "." and empty ones.
std::expected<std::vector<std::string>, ToolError> name_parts(std::optional<std::string_view> name,
                                                              std::string& trimmed) {
  if (!name) return std::unexpected(ToolError::bad_params("name is required"));
  trimmed = text::trim(*name);
  if (trimmed.empty()) return std::unexpected(ToolError::bad_params("name is required"));
  if (trimmed.find('\0') != std::string::npos) return std::unexpected(ToolError::bad_params("name contains NUL"));
  auto parts = split_name(trimmed);
  auto traversal = [&] {
    return std::unexpected(ToolError::bad_params(fmt::format("path traversal not allowed in name: {}", trimmed)));
  };
  // A drive before a separator is refused everywhere; "a:b.txt" names drive A only where the system reads it so.
  const auto& first = parts.front();
  if (first.empty() || (first.size() == 2 && is_drive_prefix(first)) || platform::utf8_path(first).has_root_name())
    return traversal();
  std::vector<std::string> kept;
  for (auto& p : parts) {
    if (p == "..") return traversal();
    if (p.empty() || p == ".") continue;
    kept.push_back(std::move(p));
  }
  return kept;
}

// Through the system's own resolution, which takes long paths on Windows as well.
bool exists_following(const fs::path& p) { return platform::files::canonical(p).has_value(); }

ToolResult soft_failure(std::string error) { return ToolOutput::failure("", std::move(error)); }

std::expected<Target, ToolError> target_of(const Json& params) {
  if (auto path = opt_str(params, "path")) return guard_target(*path);
  return check_name_target(view(opt_str(params, "name")), view(opt_str(params, "locationHint")));
}

// An admitted item's folder, opened along the checked path without following a link, and the item's name in
// it: the tool then acts through the folder, so nothing swapped in on the way since the check can redirect it.
struct Place {
  platform::files::Folder folder;
  fs::path name;
};

// The new file a replace writes before it takes `name`: unique per process and call, so two saves of one file
// never share one, and within the 255 bytes a name may have however long `name` is.
fs::path temporary_name(const fs::path& name) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string bytes = platform::path_bytes(name);
  const std::string_view head = text::utf8_prefix(bytes, 200);
  return platform::utf8_path(fmt::format(".{}.{}-{}.tmp", head, platform::process::id(), counter.fetch_add(1)));
}

std::expected<Place, std::error_code> place_of(const fs::path& checked, bool make_folders = false) {
  fs::path p = checked;
  while (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  if (p.filename().empty() || !p.has_parent_path() || p.parent_path() == p)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto folder = platform::files::Folder::open(p.parent_path(), make_folders);
  if (!folder) return std::unexpected(folder.error());
  return Place{std::move(*folder), p.filename()};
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
    return Verification::failed("new path missing: " + io_text(ec));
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
    if (!place) return std::unexpected(ToolError::external("read: " + io_text(place.error())));
    // Opened without waiting, then judged: a pipe or device would block the reading thread or never end.
    auto file = place->folder.open_read(place->name);
    if (!file && is_missing(file.error())) return soft_failure("file not found: " + name);
    if (!file) {
      if (auto refused = kind_refusal("read", name, file.error())) return std::unexpected(*refused);
      return std::unexpected(ToolError::external("read: " + io_text(file.error())));
    }
    if (auto size = file->size(); size && *size > kReadLimitBytes)
      return std::unexpected(ToolError::external(fmt::format(
          "read: {} is {} bytes, above the 8 MiB limit of file.read; use doc.parse or file.find instead", name,
          *size)));
    auto bytes = file->read_all();
    if (!bytes) return std::unexpected(ToolError::external("read: " + io_text(bytes.error())));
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
    if ((!hint || lower_ascii(*hint) == "ostrel") && !exists_following(folders->front())) {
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
  ToolResult run(const Json& params, CallWanted&) override {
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
    const auto lowered = lower_ascii(query);
    std::optional<std::string> ext;
    if (extension) {
      auto e = std::string_view(*extension);
      while (!e.empty() && e.front() == '.') e.remove_prefix(1);
      ext = lower_ascii(e);
    }
    const auto depth = find_depth(params);
    std::vector<Json> matches;
    for (const auto& f : kept) {
      walk(f, depth, lowered, view(ext), matches);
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
      if (!place) return std::unexpected(ToolResult(std::unexpected(ToolError::external("open: " + io_text(place.error())))));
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
    if (auto held = refuse_private_holder(*src); !held) return std::unexpected(held.error());
    std::expected<Target, ToolError> dest = std::unexpected(ToolError::internal("no destination"));
    if (target_path) {
      dest = guard_target(*target_path);
    } else {
      auto root = location_root(*target_hint);
      if (!root) return std::unexpected(root.error());
      dest = admit(*root, *root, path_text(*root));
    }
    if (!dest) return std::unexpected(dest.error());
    auto to = platform::files::Folder::open(dest->resolved, true);
    if (!to) return std::unexpected(ToolError::external("mkdir target: " + io_text(to.error())));
    const auto name = file_name_text(src->given);
    const fs::path destination = dest->resolved / src->entry.filename();
    if (same_components(destination, src->entry)) return soft_failure("source and destination are the same");
    auto from = place_of(src->entry);
    if (!from && is_missing(from.error())) return soft_failure("file not found: " + path_text(src->given));
    if (!from) return std::unexpected(ToolError::external("move: " + io_text(from.error())));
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
        return std::unexpected(ToolError::external("copy: " + io_text(cc)));
      }
      std::error_code ec;
      if (!wanted.commit([&] { ec = from->folder.remove_file(from->name); })) {
        // Cut off between the two steps: the copy goes again, the original stays.
        (void)to->remove_file(from->name);
        return std::unexpected(ToolError::cancelled());
      }
      if (ec) return std::unexpected(ToolError::external("remove src: " + io_text(ec)));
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
  auto t = check_name_target(view(opt_str(params, "name")), view(opt_str(params, "locationHint")));
  if (!t) return std::unexpected(t.error());
  if (auto ws = ensure_workspace(); !ws) return std::unexpected(ws.error());
  // The parent folders are made along the checked path, never through a link that appeared since.
  auto place = place_of(t->resolved, true);
  if (!place) return std::unexpected(ToolError::external("mkdir parent: " + io_text(place.error())));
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
  if (!size) return read_failed(io_text(size.error()));
  const auto content = opt_str(params, "content").value_or("");
  const Verification mismatch = Verification::failed(
      appended ? "appended content not found at file tail" : "content mismatch after write");
  if (appended ? *size < content.size() : *size != content.size()) return mismatch;
  if (auto ec = file->seek(*size - content.size())) return read_failed(io_text(ec));
  auto bytes = file->read_up_to(content.size());
  if (!bytes) return read_failed(io_text(bytes.error()));
  return *bytes == content ? Verification::passed() : mismatch;
}

// The whole content into a file just opened, then closed: any failure as the "write: " error.
std::expected<void, ToolError> write_whole(std::expected<platform::files::File, std::error_code> file,
                                           std::string_view name, std::string_view content) {
  if (!file) {
    if (auto refused = kind_refusal("write", name, file.error())) return std::unexpected(*refused);
    return std::unexpected(ToolError::external("write: " + io_text(file.error())));
  }
  auto ec = file->write_all(content);
  if (!ec) ec = file->close();
  if (ec) return std::unexpected(ToolError::external("write: " + io_text(ec)));
  return {};
}

class WriteTool : public CheckedFileTool {
 public:
  using CheckedFileTool::CheckedFileTool;
  std::optional<ToolResult> early_refusal(const Json& params) const override {
    if (!opt_str(params, "content")) return std::unexpected(ToolError::bad_params("file.write requires content"));
    if (auto t = check_name_target(view(opt_str(params, "name")), view(opt_str(params, "locationHint"))); !t)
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
      return std::unexpected(ToolError::external("open: " + io_text(file.error())));
    }
    const auto size = file->size().value_or(0);
    (void)file->close();
    if (ec) return std::unexpected(ToolError::external("append: " + io_text(ec)));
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
  auto target = guard_target(*path);
  if (!target) return Verification::failed(fmt::format("{}{}", failed_prefix, target.error().message()));
  auto folder = platform::files::Folder::open(target->resolved);
  if (folder) return Verification::passed();
  if (folder.error() == std::errc::not_a_directory) return Verification::failed("path exists but is not a directory");
  return Verification::failed(fmt::format("{}{}", failed_prefix, io_text(folder.error())));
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
    auto t = check_name_target(view(opt_str(params, "name")), view(opt_str(params, "locationHint")));
    if (!t) return std::unexpected(t.error());
    // Made one level at a time below the checked folder, so a link swapped in on the way stops it.
    std::expected<platform::files::Folder, std::error_code> made = std::unexpected(std::error_code());
    if (!wanted.commit([&] { made = platform::files::Folder::open(t->resolved, true); }))
      return std::unexpected(ToolError::cancelled());
    if (!made) return std::unexpected(ToolError::external("mkdir: " + io_text(made.error())));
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
    if (auto held = refuse_private_holder(*t); !held) return std::unexpected(held.error());
    auto shell = platform::shell();
    if (!shell) return std::unexpected(ToolError::internal("no shell on this desktop"));
    auto place = place_of(t->entry);
    if (!place && is_missing(place.error())) return soft_failure("file not found: " + path_text(t->given));
    if (!place) return std::unexpected(ToolError::external("delete: " + io_text(place.error())));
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
    return Verification::failed("post-delete metadata failed: " + io_text(ec));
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
    if (auto held = refuse_private_holder(*t); !held) return std::unexpected(held.error());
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
    if (!place) return std::unexpected(ToolError::external("rename: " + io_text(place.error())));
    std::error_code rc;
    if (!wanted.commit([&] { rc = place->folder.rename_no_replace(place->name, place->folder, final_name); }))
      return std::unexpected(ToolError::cancelled());
    if (rc) {
      if (rc == std::errc::file_exists)
        return soft_failure(fmt::format("a file named {} already exists there", final_name));
      return std::unexpected(ToolError::external("rename: " + io_text(rc)));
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

fs::path model_path(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  return platform::utf8_path(s);
}

bool refused_as_private(const ToolError& error) { return error == ToolError::bad_params(std::string(kPrivateText)); }

std::optional<ToolError> kind_refusal(std::string_view op, std::string_view name, const std::error_code& ec) {
  if (ec == platform::files::not_a_regular_file())
    return ToolError::external(fmt::format("{}: {} is not a regular file", op, name));
  if (ec == platform::files::several_hard_links())
    return ToolError::external(fmt::format(
        "{}: {} has more than one hard link, and its other names may lie outside your user folders", op, name));
  return std::nullopt;
}

bool CallWanted::wanted() const {
  std::lock_guard lock(mu_);
  return !ended_ && !(cancel_ && cancel_->load());
}

bool CallWanted::commit(const std::function<void()>& step) {
  run_hook(before_commit_hook);
  std::lock_guard lock(mu_);
  if (ended_ || (cancel_ && cancel_->load()) || (limit_ && !limit_->settle())) {
    refused_commits().fetch_add(1);
    return false;
  }
  run_hook(committing_hook);
  step();
  return true;
}

void CallWanted::end() {
  std::lock_guard lock(mu_);
  ended_ = true;
}

CallLife::CallLife(const tools::ToolContext& ctx) : wanted_(std::make_shared<CallWanted>(ctx.cancel, ctx.time_limit)) {}
CallLife::~CallLife() { wanted_->end(); }

std::uint64_t refused_commits_for_tests() { return refused_commits().load(); }

void set_before_commit_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  before_commit_hook() = std::move(hook);
}

void set_committing_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  committing_hook() = std::move(hook);
}

std::expected<platform::files::File, std::error_code> open_checked(const Target& target) {
  auto place = place_of(target.resolved);
  if (!place) return std::unexpected(place.error());
  return place->folder.open_read(place->name);
}

std::expected<platform::files::File, std::string> open_written(std::string_view path) {
  auto target = guard_target(path);
  if (!target) return std::unexpected(target.error().message());
  auto file = open_checked(*target);
  if (!file) {
    if (auto refused = kind_refusal("check", file_name_text(target->given), file.error()))
      return std::unexpected(refused->message());
    return std::unexpected(io_text(file.error()));
  }
  return std::move(*file);
}

std::expected<HeldFile, std::error_code> hold_checked(const fs::path& resolved) {
  auto place = place_of(resolved);
  if (!place) return std::unexpected(place.error());
  auto file = place->folder.open_read(place->name);
  if (!file) return std::unexpected(file.error());
  return HeldFile{std::move(place->folder), std::move(place->name), std::move(*file)};
}

std::error_code replace_checked(const Target& target, std::string_view bytes, CallWanted& wanted,
                                bool make_folders, bool* folders_failed) {
  auto place = place_of(target.resolved, make_folders);
  if (folders_failed) *folders_failed = !place;
  if (!place) return place.error();
  auto& [folder, name] = *place;
  // Judged by the entry itself: a folder, pipe or device keeps its place, a link is replaced as itself.
  if (auto kind = folder.kind(name)) {
    if (*kind == platform::files::Kind::Folder) return std::make_error_code(std::errc::is_a_directory);
    if (*kind == platform::files::Kind::Other) return platform::files::not_a_regular_file();
    // A file with other names is refused as a read refuses it: replacing this name would change their count.
    if (*kind == platform::files::Kind::File) {
      if (auto old = folder.open_read(name); !old && old.error() == platform::files::several_hard_links())
        return old.error();
    }
  } else if (!is_missing(kind.error())) {
    return kind.error();
  }
  const fs::path temporary = temporary_name(name);
  auto file = folder.open_write(temporary, platform::files::UserWrite::Exclusive);
  if (!file) return file.error();
  std::error_code ec = file->write_all(bytes);
  if (auto closed = file->close(); !ec) ec = closed;
  if (!ec) {
    if (!wanted.commit([&] { ec = folder.rename_replacing(temporary, folder, name); }))
      ec = std::make_error_code(std::errc::operation_canceled);
  }
  if (ec) (void)folder.remove_file(temporary);
  return ec;
}

std::string file_name_text(const fs::path& path) {
  // Bytes, not string(): on Windows a name with a lone surrogate has no UTF-8 form, and string() would throw.
  auto name = platform::path_bytes(path.filename());
  return text::is_valid_utf8(name) ? name : std::string();
}

std::optional<fs::path> resolve_path(const fs::path& given) { return resolve(given); }
bool path_lies_under(const fs::path& path, const fs::path& root) { return lies_under(path, root); }

std::expected<fs::path, ToolError> location_root(std::optional<std::string_view> hint) {
  auto profile = platform::profile_from_environment();
  if (!profile) return std::unexpected(ToolError::internal("USERPROFILE not set"));
  const auto key = lower_ascii(text::trim(hint.value_or("ostrel")));
  if (key.empty() || key == "ostrel") return *profile / "Documents" / "Ostrel";
  static constexpr std::pair<std::string_view, std::string_view> kFolders[] = {
      {"documents", "Documents"}, {"downloads", "Downloads"}, {"desktop", "Desktop"},
      {"music", "Music"},         {"pictures", "Pictures"},   {"videos", "Videos"}};
  for (const auto& [k, folder] : kFolders)
    if (key == k) return *profile / folder;
  return std::unexpected(ToolError::bad_params(fmt::format("unknown location: {}", key)));
}

std::expected<Target, ToolError> check_name_target(std::optional<std::string_view> name,
                                                   std::optional<std::string_view> hint) {
  std::string trimmed;
  auto parts = name_parts(name, trimmed);
  if (!parts) return std::unexpected(parts.error());
  auto root = location_root(hint);
  if (!root) return std::unexpected(root.error());
  fs::path joined = *root;
  for (const auto& p : *parts) joined /= platform::utf8_path(p);
  return admit(joined, joined, path_text(joined));
}

std::expected<fs::path, ToolError> check_name(std::optional<std::string_view> name,
                                              std::optional<std::string_view> hint) {
  auto t = check_name_target(name, hint);
  if (!t) return std::unexpected(t.error());
  return t->given;
}

std::expected<Target, ToolError> guard_target(std::string_view path) {
  // The system would cut the path at the byte 0, acting elsewhere than the path shown.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(ToolError::bad_params(std::string(kNulPathText)));
  return admit(platform::utf8_path(path), model_path(path), path);
}

std::expected<Target, ToolError> guard_within(std::string_view path, const fs::path& root, const ToolError& outside) {
  if (path.find('\0') != std::string_view::npos) return std::unexpected(ToolError::bad_params(std::string(kNulPathText)));
  const auto native = model_path(path);
  // Spellings the system reads as something else (another host's share, a device) are outside whatever root.
  if (platform::files::spelling_refused(platform::path_bytes(native))) return std::unexpected(outside);
  const auto folder = canonical_or_same(root);
  return admit_where(platform::utf8_path(path), native, path,
                     [&](const fs::path& resolved) -> std::expected<void, ToolError> {
                       if (lies_under(resolved, folder)) return {};
                       return std::unexpected(outside);
                     });
}

std::expected<bool, std::error_code> exists_checked(const Target& target) {
  auto place = place_of(target.entry);
  if (!place) {
    if (is_missing(place.error()) || place.error() == std::errc::not_a_directory) return false;
    return std::unexpected(place.error());
  }
  auto kind = place->folder.kind(place->name);
  if (kind) return true;
  if (is_missing(kind.error())) return false;
  return std::unexpected(kind.error());
}

std::expected<fs::path, ToolError> guard_path(std::string_view path) {
  auto t = guard_target(path);
  if (!t) return std::unexpected(t.error());
  return t->given;
}

std::expected<void, ToolError> refuse_private_holder(const Target& target) {
  auto priv = private_folder();
  if (!priv) return {};
  if (lies_under(*priv, target.entry) || lies_under(*priv, target.resolved))
    return std::unexpected(ToolError::bad_params(std::string(kPrivateText)));
  return {};
}

std::expected<std::vector<fs::path>, ToolError> search_roots(std::optional<std::string_view> hint) {
  const auto trimmed = text::trim(hint.value_or(""));
  if (trimmed.find('\0') != std::string::npos) return std::unexpected(ToolError::bad_params(std::string(kNulPathText)));
  const bool drive_absolute = trimmed.size() >= 3 && is_drive_prefix(trimmed) && (trimmed[2] == '\\' || trimmed[2] == '/');
  if (!trimmed.empty() && (drive_absolute || model_path(trimmed).is_absolute())) {
    // Any folder may be looked in by its full path but the private one, however it is spelled or linked to.
    auto full = resolve(model_path(trimmed));
    if (auto ok = not_private(full.value_or(model_path(trimmed))); !ok) return std::unexpected(ok.error());
    return std::vector<fs::path>{platform::utf8_path(trimmed)};
  }
  auto first = location_root(hint);
  if (!first) return std::unexpected(first.error());
  std::vector<fs::path> roots{*first};
  if (lower_ascii(trimmed) == "desktop")
    if (auto pub = public_from_environment()) roots.push_back(*pub / "Desktop");
  return roots;
}

std::expected<fs::path, ToolError> ensure_workspace() {
  auto ws = location_root("ostrel");
  if (!ws) return std::unexpected(ws.error());
  std::error_code ec;
  if (fs::is_directory(*ws, ec)) return *ws;
  // Made below the checked folders without following a link, so it is never made outside them.
  auto t = admit(*ws, *ws, path_text(*ws));
  if (!t) return std::unexpected(t.error());
  if (auto made = platform::files::Folder::open(t->resolved, true); !made)
    return std::unexpected(ToolError::external("create workspace: " + io_text(made.error())));
  return *ws;
}

void walk(const fs::path& folder, std::uint64_t depth, std::string_view query,
          std::optional<std::string_view> extension, std::vector<Json>& matches) {
  if (matches.size() >= kWalkCollect) return;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    const auto& e = *it;
    const auto name = file_name_text(e.path());
    if (listed_as_dir(e)) {
      const auto entry = folder / e.path().filename();
      if (depth > 0 && !private_on_walk(entry, name)) walk(entry, depth - 1, query, extension, matches);
    } else {
      const auto lowered = lower_ascii(name);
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
