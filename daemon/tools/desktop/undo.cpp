#include "daemon/tools/desktop/undo.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <set>
#include <string>

#include <fmt/format.h>

#include "core/secrets.hpp"
#include "core/bounded_json.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/permissions.hpp"
#include "core/text.hpp"
#include "platform/folders.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/cognition/confirm.hpp"
#include "daemon/trace.hpp"

namespace ostrel::actuator {

std::int64_t civil_to_unix(std::int64_t year, std::uint32_t month, std::uint32_t day, std::uint32_t hour,
                           std::uint32_t minute, std::uint32_t second) {
  // Unsigned fields may be anything: the arithmetic wraps as two's complement rather than trapping.
  using U = std::uint64_t;
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const U mp = month > 2 ? U{month} - 3 : U{month} + 9;
  const U doy = (153 * mp + 2) / 5 + U{day} - 1;
  const U doe = static_cast<U>(yoe) * 365 + static_cast<U>(yoe) / 4 - static_cast<U>(yoe) / 100 + doy;
  const U days = static_cast<U>(era) * 146097 + doe - 719468;
  return static_cast<std::int64_t>(days * 86400 + U{hour} * 3600 + U{minute} * 60 + U{second});
}

}  // namespace ostrel::actuator

namespace ostrel::actuator::undo {

void RegistrySlot::point_at(const std::shared_ptr<tools::ToolRegistry>& registry) {
  registry_.store(registry);
}

std::shared_ptr<tools::ToolRegistry> RegistrySlot::upgrade() const { return registry_.load().lock(); }

std::optional<std::int64_t> ts_field(std::string_view text, std::size_t begin, std::size_t end) {
  if (begin > end || end > text.size()) return std::nullopt;
  std::string_view s = text.substr(begin, end - begin);
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulated negatively so that the smallest value fits too.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const int d = c - '0';
    if (v < (std::numeric_limits<std::int64_t>::min() + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!negative) {
    if (v == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -v;
  }
  return v;
}

}  // namespace ostrel::actuator::undo

namespace ostrel::actuator::undo {
namespace {

using tools::Json;
using tools::ToolOutput;

constexpr const char* kNothing = "Nothing to undo (no destructive op in the last 10 minutes).";

std::shared_ptr<spdlog::logger> action_log() { return log::get("ostrel::action"); }

// Calls already rolled back, by their record's time and their place in its turn.
struct Undone {
  std::mutex mu;
  std::set<std::pair<std::string, std::size_t>> calls;
};
Undone& undone() {
  static auto& u = *new Undone;
  return u;
}

struct Candidate {
  std::string target;
  Json args;
  Json result;
  Json full_data;  // the call's data whole, kept beside an envelope that carried it cut; null when none
  std::pair<std::string, std::size_t> key;
};

bool qualifies(const Json& call) {
  if (!call.is_object()) return false;
  auto name = call.find("name");
  if (name == call.end() || !name->is_string()) return false;
  const auto& n = name->get_ref<const std::string&>();
  if (n != "notes.edit" && n != "file.rename" && n != "notes.delete" && n != "clipboard.write") return false;
  auto result = call.find("result");
  if (result == call.end() || !result->is_object()) return false;
  auto ok = result->find("ok");
  return ok != result->end() && ok->is_boolean() && ok->get<bool>();
}

}  // namespace

std::optional<std::int64_t> record_time(const Json& record) {
  auto ts = record.find("ts");
  if (ts == record.end() || !ts->is_string()) return std::nullopt;
  const auto& t = ts->get_ref<const std::string&>();
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  auto year = ts_field(t, 0, 4), month = ts_field(t, 5, 7), day = ts_field(t, 8, 10), hour = ts_field(t, 11, 13),
       minute = ts_field(t, 14, 16), second = ts_field(t, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
  return civil_to_unix(*year, static_cast<std::uint32_t>(*month), static_cast<std::uint32_t>(*day),
                       static_cast<std::uint32_t>(*hour), static_cast<std::uint32_t>(*minute),
                       static_cast<std::uint32_t>(*second));
}

namespace {

// The newest qualifying call of the window, newest line first; none when the window holds none.
std::optional<Candidate> find_candidate(std::string_view tail, std::uint64_t now) {
  // A final line without a line feed counts; the empty text after the last line feed does not.
  std::size_t end = tail.size();
  if (end > 0 && tail[end - 1] == '\n') --end;
  for (bool more = true; more;) {
    const std::size_t lf = end == 0 ? std::string_view::npos : tail.rfind('\n', end - 1);
    const std::size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    const std::string_view line = tail.substr(start, end - start);
    more = lf != std::string_view::npos;
    end = more ? lf : 0;
    // Lines are decoded one at a time: a line feed is never part of a multi-byte sequence.
    const std::string decoded =
        text::trim(text::is_valid_utf8(line) ? line : std::string_view(text::from_utf16_lossy(text::to_utf16(line))));
    Json record = bounded_json::parse_or_discarded(decoded);
    if (record.is_discarded() || !record.is_object()) continue;
    auto when = record_time(record);
    if (!when) continue;
    // A record from the future wraps to a huge age and ends the walk as an old one does.
    if (now - static_cast<std::uint64_t>(*when) > kWindowSeconds) return std::nullopt;
    auto calls = record.find("function_calls");
    if (calls == record.end() || !calls->is_array()) continue;
    for (std::size_t i = calls->size(); i-- > 0;) {
      const Json& c = (*calls)[i];
      if (!qualifies(c)) continue;
      Candidate cand{c["name"].get<std::string>(), c.contains("args") ? c["args"] : Json(nullptr), c["result"],
                     c.contains("full_data") ? c["full_data"] : Json(nullptr), {record["ts"].get<std::string>(), i}};
      return cand;
    }
  }
  return std::nullopt;
}

// The file name at the end of a path as written on the desktop (either slash), or none for a bare root or
// drive, an empty path or one ending in "..".
std::optional<std::string> last_component(std::string_view path) {
  const std::size_t slash = path.find_last_of("\\/");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (slash == std::string_view::npos && name.size() == 2 && name[1] == ':') return std::nullopt;
  if (name.empty() || name == "..") return std::nullopt;
  return std::string(name);
}

const std::string* text_at(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// What stands in for data left out: the envelope's replacement of an oversized value, the trace's cut of one.
bool cut_marker(const Json& v) { return v.is_object() && (v.contains("_oversize") || v.contains("_cut")); }

// The earlier call's data as whole as the trace kept it: the whole data when the envelope carried it cut.
Json data_of(const Candidate& c) {
  if (c.full_data.is_object() && !cut_marker(c.full_data)) return c.full_data;
  return c.result.is_object() && c.result.contains("data") ? c.result["data"] : Json(nullptr);
}

// Whether some text of `v`, at any depth, holds the mask: a value the record kept masked is not the user's.
bool holds_mask(const Json& v) {
  if (v.is_string()) return v.get_ref<const std::string&>().find(secrets::kMask) != std::string::npos;
  if (v.is_object())
    for (const auto& [key, item] : v.items())
      if (key.find(secrets::kMask) != std::string::npos || holds_mask(item)) return true;
  if (v.is_array())
    for (const auto& item : v)
      if (holds_mask(item)) return true;
  return false;
}

// The inverse tool and its arguments, or none when the earlier call left too little to invert it.
std::optional<std::pair<std::string, Json>> inverse_of(const Candidate& c) {
  const Json data = data_of(c);
  if (c.target == "notes.edit") {
    auto id = text_at(c.args, "id");
    auto previous = text_at(data, "previous_body");
    if (!id || !previous || previous->empty()) return std::nullopt;
    return std::pair{std::string("notes.edit"), Json{{"id", *id}, {"text", *previous}}};
  }
  if (c.target == "notes.delete") {
    auto body = text_at(data, "deleted_body");
    if (!body || body->empty()) return std::nullopt;
    return std::pair{std::string("notes.add"), Json{{"text", *body}}};
  }
  if (c.target == "file.rename") {
    auto old_path = text_at(data, "old_path");
    auto new_path = text_at(data, "new_path");
    if (!old_path || !new_path) return std::nullopt;
    auto name = last_component(*old_path);
    if (!name) return std::nullopt;
    return std::pair{std::string("file.rename"), Json{{"newName", *name}, {"path", *new_path}}};
  }
  if (c.target == "clipboard.write") {
    auto previous = text_at(data, "previous_clipboard");
    if (!previous) return std::nullopt;
    return std::pair{std::string("clipboard.write"), Json{{"text", *previous}}};
  }
  return std::nullopt;
}

std::string errno_text(int err) { return fmt::format("{} (os error {})", std::strerror(err), err); }

}  // namespace

// The newest record, with the line feed before it, is always within what is read back.
static_assert(trace::kMaxRecordBytes + 2 <= kTailBytes);

std::expected<std::string, std::string> read_tail(const std::filesystem::path& path) {
  // A stream, not fopen: it opens wide paths on Windows. It leaves the system's errno as fopen would.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(errno_text(errno != 0 ? errno : EIO));
  }
  auto failed = [] { return std::unexpected(errno_text(errno != 0 ? errno : EIO)); };
  if (!in.seekg(0, std::ios::end)) return failed();
  const std::streamoff end = in.tellg();
  if (end < 0) return failed();
  const auto size = static_cast<std::uint64_t>(end);
  const auto from = size >= kTailBytes ? size - kTailBytes : 0;
  if (!in.seekg(static_cast<std::streamoff>(from), std::ios::beg)) return failed();
  std::string out;
  out.resize(static_cast<std::size_t>(size - from));
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  if (in.bad()) return failed();
  // The file may have shrunk meanwhile.
  const auto got = static_cast<std::size_t>(in.gcount());
  out.resize(got);
  return out;
}

namespace {

// ToolError's debug form: BadParams("text"), Cancelled, ...
std::string debug_form(const tools::ToolError& e) {
  using K = tools::ToolError::Kind;
  const char* name = e.kind() == K::BadParams  ? "BadParams"
                     : e.kind() == K::NotFound ? "NotFound"
                     : e.kind() == K::Cancelled ? "Cancelled"
                     : e.kind() == K::External ? "External"
                                               : "Internal";
  if (e.kind() == K::Cancelled) return name;
  return fmt::format("{}({})", name, debug_text(e.message()));
}

ToolOutput nothing() { return ToolOutput::failure({}, kNothing); }

}  // namespace

boost::asio::awaitable<tools::ToolResult> UndoTool::call(const Json&, tools::ToolContext& ctx) {
  log::get("ostrel::actuator")->debug("action.undo");
  auto profile = platform::profile_from_environment();
  if (!profile) co_return nothing();
  auto tail = read_tail(*profile / ".ostrel" / "trace.jsonl");
  if (!tail) co_return ToolOutput::failure({}, fmt::format("Could not read trace tail to find undoable op: {}", tail.error()));

  const auto now_ms = kit::clock()->now_ms();
  const std::uint64_t now = now_ms > 0 ? static_cast<std::uint64_t>(now_ms / 1000) : 0;
  auto candidate = find_candidate(*tail, now);
  if (!candidate) co_return nothing();
  {
    std::lock_guard lock(undone().mu);
    if (undone().calls.contains(candidate->key)) co_return nothing();
  }

  auto registry = REGISTRY.upgrade();
  if (!registry) co_return ToolOutput::failure({}, "action.undo: no registry handle (initialisation bug).");

  // Undo puts back exactly what the user had, or nothing: a value the record kept masked or cut would write the
  // mask, or a part, over the user's own.
  auto inverse = inverse_of(*candidate);
  const bool cut = !inverse && cut_marker(data_of(*candidate));
  if (cut || (inverse && holds_mask(inverse->second)))
    co_return ToolOutput::failure(
        {}, fmt::format("action.undo: the last {} was not kept whole ({}), so it cannot be put back as it was; "
                        "nothing was changed.",
                        candidate->target, cut ? "it was too large for the trace" : "part of it is masked"));
  if (!inverse)
    co_return ToolOutput::failure(
        {}, fmt::format("Last op was {} but no inverse is defined for it (today: notes.delete, notes.edit, "
                        "clipboard.write, file.rename).",
                        candidate->target));
  auto& [inverse_name, inverse_args] = *inverse;
  auto tool = tools::get(*registry, inverse_name);
  if (!tool) co_return ToolOutput::failure({}, fmt::format("action.undo: inverse tool {} is not registered.", inverse_name));

  // The inverse is called directly, so the user's own settings for it are honoured here.
  const auto decision = permissions::decision_for(inverse_name);
  if (decision == permissions::PermissionDecision::Deny)
    co_return ToolOutput::failure(
        {}, fmt::format("action.undo: inverse {} is blocked by your permission settings (Deny).", inverse_name));
  if (decision == permissions::PermissionDecision::Ask && !co_await confirm::ask(ctx, inverse_name, inverse_args))
    co_return ToolOutput::failure({}, fmt::format("action.undo: inverse {} was not confirmed by the user.", inverse_name));

  // The inverse of a clipboard write carries what the clipboard held before: masked as any tool's arguments.
  const auto shown_args = inverse_args.dump(-1, ' ', false, Json::error_handler_t::replace);
  action_log()->info("action.undo target={} inverse={} args={}", candidate->target, inverse_name,
                     secrets::mask_out(shown_args));
  auto outcome = co_await tool->call(inverse_args, ctx);
  if (!outcome) {
    Json data = {{"inverse", inverse_name}, {"target", candidate->target}};
    co_return ToolOutput::failure(
        {}, fmt::format("action.undo: inverse {} failed: {}", inverse_name, debug_form(outcome.error())), std::move(data));
  }
  ToolOutput out;
  out.ok = outcome->ok;
  out.summary = fmt::format("Undid {}: {}.", candidate->target, outcome->summary);
  out.error = outcome->error;
  out.data = Json{{"inner_data", outcome->data}, {"inverse", inverse_name}, {"target", candidate->target}};
  if (out.ok) {
    std::lock_guard lock(undone().mu);
    undone().calls.insert(candidate->key);
  }
  co_return out;
}

}  // namespace ostrel::actuator::undo
