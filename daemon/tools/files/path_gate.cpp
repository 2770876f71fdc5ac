#include "daemon/tools/files/path_gate.hpp"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/kit/timeout.hpp"
#include "core/text.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/program_files.hpp"
#include "platform/utf8_path.hpp"

namespace ostrel::actuator::files {
namespace {

// The most a path may hold before the gate resolves it: Windows's limit of UTF-16 units, and a count of
// components far beyond any real folder tree (a made-up path must not cost more than a real one).
constexpr std::size_t kMaxPathUnits = 32767;
constexpr std::size_t kMaxPathComponents = 1024;

constexpr std::string_view kPrivateText = "that path is Ostrel's private config and can't be accessed";
constexpr std::string_view kNulPathText = "path contains NUL";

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

// The refusal of a path text past what the gate looks at; counted on the text alone, before any other work.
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

// The new file a replace writes before it takes `name`: unique per process and call, so two saves of one file
// never share one, and within the 255 bytes a name may have however long `name` is.
fs::path temporary_name(const fs::path& name) {
  static std::atomic<std::uint64_t> counter{0};
  const std::string bytes = platform::path_bytes(name);
  const std::string_view head = text::utf8_prefix(bytes, 200);
  return platform::utf8_path(fmt::format(".{}.{}-{}.tmp", head, platform::process::id(), counter.fetch_add(1)));
}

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

}  // namespace

std::expected<Target, ToolError> admit_path(std::string_view path) {
  // The system would cut the path at the byte 0, acting elsewhere than the path shown.
  if (path.find('\0') != std::string_view::npos) return std::unexpected(ToolError::bad_params(std::string(kNulPathText)));
  return admit(platform::utf8_path(path), model_path(path), path);
}

std::expected<Target, ToolError> admit_name(std::optional<std::string_view> name, std::optional<std::string_view> hint) {
  std::string trimmed;
  auto parts = name_parts(name, trimmed);
  if (!parts) return std::unexpected(parts.error());
  auto root = location_root(hint);
  if (!root) return std::unexpected(root.error());
  fs::path joined = *root;
  for (const auto& p : *parts) joined /= platform::utf8_path(p);
  return admit(joined, joined, path_text(joined));
}

std::expected<Target, ToolError> admit_folder(const fs::path& folder) { return admit(folder, folder, path_text(folder)); }

std::expected<Target, ToolError> admit_within(std::string_view path, const fs::path& root, const ToolError& outside) {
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

std::expected<void, ToolError> refuse_holding_private(const Target& target) {
  auto priv = private_folder();
  if (!priv) return {};
  if (lies_under(*priv, target.entry) || lies_under(*priv, target.resolved))
    return std::unexpected(ToolError::bad_params(std::string(kPrivateText)));
  return {};
}

bool refused_as_private(const ToolError& error) { return error == ToolError::bad_params(std::string(kPrivateText)); }

std::expected<fs::path, ToolError> location_root(std::optional<std::string_view> hint) {
  auto profile = platform::profile_from_environment();
  if (!profile) return std::unexpected(ToolError::internal("USERPROFILE not set"));
  const auto key = ascii_lower(text::trim(hint.value_or("ostrel")));
  if (key.empty() || key == "ostrel") return *profile / "Documents" / "Ostrel";
  static constexpr std::pair<std::string_view, std::string_view> kFolders[] = {
      {"documents", "Documents"}, {"downloads", "Downloads"}, {"desktop", "Desktop"},
      {"music", "Music"},         {"pictures", "Pictures"},   {"videos", "Videos"}};
  for (const auto& [k, folder] : kFolders)
    if (key == k) return *profile / folder;
  return std::unexpected(ToolError::bad_params(fmt::format("unknown location: {}", key)));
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
  if (ascii_lower(trimmed) == "desktop")
    if (auto pub = public_from_environment()) roots.push_back(*pub / "Desktop");
  return roots;
}

// A folder met on a walk that is the private one, by its name first so that other folders cost no resolution.
bool private_on_walk(const fs::path& entry, std::string_view name) {
  if (ascii_lower(name) != ".ostrel") return false;
  auto full = resolve(entry);
  return !full || !not_private(*full);
}

std::optional<fs::path> resolve_path(const fs::path& given) { return resolve(given); }
bool path_lies_under(const fs::path& path, const fs::path& root) { return lies_under(path, root); }

std::string file_name_text(const fs::path& path) {
  // Bytes, not string(): on Windows a name with a lone surrogate has no UTF-8 form, and string() would throw.
  auto name = platform::path_bytes(path.filename());
  return text::is_valid_utf8(name) ? name : std::string();
}

fs::path model_path(std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '\\', '/');
  return platform::utf8_path(s);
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

std::expected<Place, std::error_code> place_of(const fs::path& checked, bool make_folders) {
  fs::path p = checked;
  while (p.filename().empty() && p.has_relative_path()) p = p.parent_path();
  if (p.filename().empty() || !p.has_parent_path() || p.parent_path() == p)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto folder = platform::files::Folder::open(p.parent_path(), make_folders);
  if (!folder) return std::unexpected(folder.error());
  return Place{std::move(*folder), p.filename()};
}

std::expected<bool, std::error_code> exists_checked(const Target& target) {
  auto place = place_of(target.entry);
  if (!place) {
    if (place.error() == std::errc::no_such_file_or_directory || place.error() == std::errc::not_a_directory) return false;
    return std::unexpected(place.error());
  }
  auto kind = place->folder.kind(place->name);
  if (kind) return true;
  if (kind.error() == std::errc::no_such_file_or_directory) return false;
  return std::unexpected(kind.error());
}

std::expected<platform::files::File, std::error_code> open_checked(const Target& target) {
  auto place = place_of(target.resolved);
  if (!place) return std::unexpected(place.error());
  return place->folder.open_read(place->name);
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
  } else if (kind.error() != std::errc::no_such_file_or_directory) {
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

std::expected<platform::files::File, std::string> open_written(std::string_view path) {
  auto target = admit_path(path);
  if (!target) return std::unexpected(target.error().message());
  auto file = open_checked(*target);
  if (!file) {
    if (auto refused = kind_refusal("check", file_name_text(target->given), file.error()))
      return std::unexpected(refused->message());
    return std::unexpected(io_error_text(file.error()));
  }
  return std::move(*file);
}

std::optional<ToolError> kind_refusal(std::string_view op, std::string_view name, const std::error_code& ec) {
  if (ec == platform::files::not_a_regular_file())
    return ToolError::external(fmt::format("{}: {} is not a regular file", op, name));
  if (ec == platform::files::several_hard_links())
    return ToolError::external(fmt::format(
        "{}: {} has more than one hard link, and its other names may lie outside your user folders", op, name));
  return std::nullopt;
}

std::uint64_t refused_commits_for_tests() { return refused_commits().load(); }

void set_before_commit_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  before_commit_hook() = std::move(hook);
}

void set_committing_for_tests(std::function<void()> hook) {
  std::lock_guard lock(g_hook_mu);
  committing_hook() = std::move(hook);
}

}  // namespace ostrel::actuator::files
