#include "daemon/tools/files/notes.hpp"

#include <algorithm>
#include <utility>
#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/deadline_lock.hpp"
#include "core/kit/utc_time.hpp"
#include "core/text.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/platform.hpp"

namespace ostrel::actuator::notes {
namespace fs = std::filesystem;
using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

namespace {

constexpr std::size_t kListDefault = 20;
constexpr std::size_t kListMax = 200;
constexpr std::size_t kSearchMax = 20;
// How long an operation waits for the one before it (the file calls under the lock take milliseconds); below
// the dispatcher's default time limit, so that a call it gave up on does not write afterwards.
constexpr auto kNotesLockWait = std::chrono::seconds(3);

// One process-wide lock from read to write: without it an edit's rewrite could drop an add that landed
// between the edit's read and its rename. Never destroyed: blocking-pool threads may hold it at exit. Other
// processes are kept out by the lock file (lock_across_processes).
kit::DeadlineLock& notes_file_lock() {
  static auto* mu = new kit::DeadlineLock();
  return *mu;
}

std::string notes_lower_ascii(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

const char* notes_plural(std::size_t n) { return n == 1 ? "" : "s"; }

// Writes each line with its LF: a note serialised, a kept line as it was.
std::expected<void, ToolError> write_lines(platform::files::File& file, const NotesFile& notes) {
  for (const auto& l : notes.lines) {
    std::string line;
    if (l.note) {
      auto text = l.note->serialize();
      if (!text) return std::unexpected(text.error());
      line = std::move(*text);
    } else {
      line = l.raw;
    }
    line.push_back('\n');
    if (auto ec = file.write_all(line)) return std::unexpected(ToolError::external("write notes: " + io_error_text(ec)));
  }
  return {};
}

// The note a line holds, or none when it is not one.
std::optional<Note> parse_note(std::string_view raw) {
  if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
  if (!text::is_valid_utf8(raw)) return std::nullopt;
  Json j = bounded_json::parse_or_discarded(text::trim(raw));
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto ts = j.find("ts"), body = j.find("text"), id = j.find("id");
  if (ts == j.end() || !ts->is_string() || body == j.end() || !body->is_string()) return std::nullopt;
  if (id != j.end() && !id->is_string() && !id->is_null()) return std::nullopt;
  Note n{std::nullopt, ts->get<std::string>(), body->get<std::string>()};
  if (id != j.end() && id->is_string() && !id->get_ref<const std::string&>().empty()) n.id = id->get<std::string>();
  if (!n.id) n.id = legacy_id(n.ts, n.text);
  return n;
}

ToolError notes_busy() { return ToolError::external("notes are busy with another operation; try again"); }

// The advisory lock on notes.jsonl.lock beside the notes, which other programs on the profile (the voice daemon
// beside a typed request) take as well: the rename of an edit replaces the notes file, so the lock sits on a
// file of its own. Released when the returned file is closed; a file system without such locks goes unlocked.
std::expected<platform::files::File, ToolError> lock_across_processes(std::chrono::steady_clock::time_point deadline) {
  auto path = notes_path();
  if (!path) return std::unexpected(path.error());
  const fs::path lock_path = path->parent_path() / "notes.jsonl.lock";
  auto file = platform::files::open_owner_only(lock_path, platform::files::Write::Append);
  if (!file) return std::unexpected(ToolError::external("open notes lock: " + io_error_text(file.error())));
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  auto locked = file->lock(std::max(left, std::chrono::milliseconds(0)));
  if (locked == platform::files::lock_timed_out()) return std::unexpected(notes_busy());
  if (locked && locked != std::errc::not_supported)
    return std::unexpected(ToolError::external("lock notes: " + io_error_text(locked)));
  return std::move(*file);
}

// Runs one notes operation on the blocking pool under the notes locks, this process's and the profile's.
template <class F>
boost::asio::awaitable<ToolResult> under_notes_lock(F body) {
  // Named before it is awaited: g++ 12 destroys temporaries of a co_await expression twice.
  auto job = kit::blocking([body = std::move(body)]() mutable -> ToolResult {
    // One deadline for both, so that a call the dispatcher gave up on does not write afterwards.
    const auto deadline = std::chrono::steady_clock::now() + kNotesLockWait;
    std::unique_lock lock(notes_file_lock(), std::defer_lock);
    if (!lock.try_lock_until(deadline)) return std::unexpected(notes_busy());
    auto across = lock_across_processes(deadline);
    if (!across) return std::unexpected(across.error());
    return body();
  });
  ToolResult result = co_await std::move(job);
  co_return result;
}

// The trimmed string member `key`, or none when absent or not a string.
std::optional<std::string> trimmed_string(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return text::trim(it->get_ref<const std::string&>());
}

Json note_json(const Note& n) { return Json{{"id", n.id.value_or("")}, {"ts", n.ts}, {"text", n.text}}; }

// Days since 1970-01-01 of a proleptic Gregorian date; month and day may lie outside their ranges.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  const std::int64_t months = y * 12 + (m - 1);
  y = months >= 0 ? months / 12 : -((-months + 11) / 12);
  m = months - y * 12 + 1;
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

std::optional<std::int64_t> ts_field(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

std::uint64_t sip_rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

}  // namespace

std::expected<std::string, ToolError> Note::serialize() const {
  try {
    nlohmann::ordered_json j = nlohmann::ordered_json::object();
    if (id) j["id"] = *id;
    j["ts"] = ts;
    j["text"] = text;
    return j.dump();
  } catch (const std::exception& e) {
    return std::unexpected(ToolError::internal(fmt::format("serialise note: {}", e.what())));
  }
}

std::expected<fs::path, ToolError> notes_path() {
  const auto profile = platform::profile_from_environment();
  if (!profile) return std::unexpected(ToolError::external("$USERPROFILE not set; can't resolve notes path"));
  const fs::path dir = *profile / ".ostrel";
  if (auto ec = platform::files::create_private_folders(dir))
    return std::unexpected(ToolError::external("create ~/.ostrel: " + io_error_text(ec)));
  return dir / "notes.jsonl";
}

std::vector<Note> NotesFile::notes() const {
  std::vector<Note> out;
  for (const auto& l : lines)
    if (l.note) out.push_back(*l.note);
  return out;
}

std::expected<NotesFile, ToolError> read_file(const fs::path& path) {
  NotesFile out;
  std::error_code ec;
  if (!fs::exists(fs::status(path, ec)) || ec) return out;
  auto content = platform::files::read_all(path);
  if (!content) return std::unexpected(ToolError::external("open notes: " + io_error_text(content.error())));
  out.ends_open = !content->empty() && content->back() != '\n';
  std::string_view rest = *content;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest.remove_prefix(lf == std::string_view::npos ? rest.size() : lf + 1);
    if (text::is_blank(line)) continue;
    if (auto note = parse_note(line)) {
      out.lines.push_back({std::move(note), {}});
    } else {
      out.lines.push_back({std::nullopt, std::string(line)});
    }
  }
  return out;
}

std::expected<std::vector<Note>, ToolError> read_all(const fs::path& path) {
  auto file = read_file(path);
  if (!file) return std::unexpected(file.error());
  return file->notes();
}

std::expected<void, ToolError> write_all(const fs::path& path, const std::vector<Note>& notes) {
  NotesFile whole;
  for (const auto& n : notes) whole.lines.push_back({n, {}});
  return write_file(path, whole);
}

std::expected<void, ToolError> write_file(const fs::path& path, const NotesFile& notes) {
  const fs::path tmp = path.parent_path() / "notes.jsonl.tmp";
  auto file = platform::files::open_owner_only(tmp, platform::files::Write::Replace);
  if (!file) return std::unexpected(ToolError::external("create temp notes: " + io_error_text(file.error())));
  auto written = write_lines(*file, notes);
  if (auto ec = file->close(); ec && written)
    written = std::unexpected(ToolError::external("write notes: " + io_error_text(ec)));
  std::error_code ec;
  if (!written) {
    fs::remove(tmp, ec);
    return written;
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return std::unexpected(ToolError::external("replace notes: " + io_error_text(ec)));
  }
  return {};
}

std::int64_t now_ms() { return std::max<std::int64_t>(0, kit::now_ms()); }

std::string format_ts(std::int64_t ms) {
  const kit::UtcTime t = kit::utc_time(std::max<std::int64_t>(0, ms) / 1000);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string now_ts() { return format_ts(now_ms()); }

std::optional<std::int64_t> parse_ts(std::string_view ts) {
  if (ts.size() != 20 || ts[4] != '-' || ts[7] != '-' || ts[10] != 'T' || ts[13] != ':' || ts[16] != ':' ||
      ts[19] != 'Z')
    return std::nullopt;
  auto y = ts_field(ts.substr(0, 4)), mo = ts_field(ts.substr(5, 2)), d = ts_field(ts.substr(8, 2)),
       h = ts_field(ts.substr(11, 2)), mi = ts_field(ts.substr(14, 2)), s = ts_field(ts.substr(17, 2));
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  return ((days_from_civil(*y, *mo, *d) * 24 + *h) * 60 + *mi) * 60'000 + *s * 1000;
}

bool near_identical(std::string_view a, std::string_view b) {
  const std::string x = notes_lower_ascii(text::trim(a)), y = notes_lower_ascii(text::trim(b));
  if (x == y) return true;
  const std::string& shorter = x.size() <= y.size() ? x : y;
  const std::string& longer = x.size() <= y.size() ? y : x;
  return longer.starts_with(shorter) && shorter.size() * 5 >= longer.size() * 4;
}

std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, int c, int d) {
  std::uint64_t v0 = 0x736f6d6570736575ULL ^ k0, v1 = 0x646f72616e646f6dULL ^ k1, v2 = 0x6c7967656e657261ULL ^ k0,
                v3 = 0x7465646279746573ULL ^ k1;
  auto round = [&] {
    v0 += v1, v1 = sip_rotl(v1, 13), v1 ^= v0, v0 = sip_rotl(v0, 32);
    v2 += v3, v3 = sip_rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = sip_rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = sip_rotl(v1, 17), v1 ^= v2, v2 = sip_rotl(v2, 32);
  };
  auto compress = [&](std::uint64_t m) {
    v3 ^= m;
    for (int i = 0; i < c; ++i) round();
    v0 ^= m;
  };
  const std::size_t whole = bytes.size() / 8 * 8;
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (int k = 7; k >= 0; --k) m = (m << 8) | static_cast<unsigned char>(bytes[i + k]);
    compress(m);
  }
  std::uint64_t last = static_cast<std::uint64_t>(bytes.size() & 0xFF) << 56;
  for (std::size_t k = 0; whole + k < bytes.size(); ++k)
    last |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[whole + k])) << (8 * k);
  compress(last);
  v2 ^= 0xFF;
  for (int i = 0; i < d; ++i) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

std::string legacy_id(std::string_view ts, std::string_view text) {
  std::string stream;
  stream.reserve(ts.size() + text.size() + 2);
  stream.append(ts).push_back('\xFF');
  stream.append(text).push_back('\xFF');
  return fmt::format("legacy-{:x}", siphash(0, 0, stream, 1, 3));
}

std::expected<std::string, ToolError> new_id() {
  std::array<std::uint8_t, 16> b{};
  auto source = platform::random();
  if (!source || !source->fill(b))
    return std::unexpected(ToolError::external("generate note id: the system's random source failed"));
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  std::string hex;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) hex += '-';
    hex += fmt::format("{:02x}", b[i]);
  }
  return hex;
}

// The file's path and its lines.
struct LoadedNotes {
  fs::path path;
  NotesFile file;
};
std::expected<LoadedNotes, ToolError> load_notes() {
  auto path = notes_path();
  if (!path) return std::unexpected(path.error());
  auto file = read_file(*path);
  if (!file) return std::unexpected(file.error());
  return LoadedNotes{std::move(*path), std::move(*file)};
}

// Runs `body` on the file as read, under the notes lock, and awaits its result.
template <class F>
boost::asio::awaitable<ToolResult> with_loaded_notes(F body) {
  auto op = under_notes_lock([body = std::move(body)]() mutable -> ToolResult {
    auto loaded = load_notes();
    if (!loaded) return std::unexpected(loaded.error());
    return body(loaded->path, loaded->file);
  });
  ToolResult result = co_await std::move(op);
  co_return result;
}

boost::asio::awaitable<ToolResult> NotesAddTool::call(const Json& params, tools::ToolContext&) {
  auto given = trimmed_string(params, "text");
  if (!given) co_return std::unexpected(ToolError::bad_params("notes.add requires text"));
  if (given->empty()) co_return std::unexpected(ToolError::bad_params("notes.add text is empty"));
  if (given->size() > kMaxTextBytes)
    co_return std::unexpected(
        ToolError::bad_params(fmt::format("notes.add text too long ({} bytes > {})", given->size(), kMaxTextBytes)));
  auto op = with_loaded_notes([body = std::move(*given)](const fs::path& path, NotesFile& file) -> ToolResult {
    const auto notes = file.notes();
    if (!notes.empty()) {
      const Note& last = notes.back();
      if (auto at = parse_ts(last.ts)) {
        const std::int64_t age = std::max<std::int64_t>(0, now_ms() - *at);
        if (age < kDuplicateWindowMs && near_identical(last.text, body)) {
          const std::int64_t secs = std::max<std::int64_t>(1, age / 1000);
          return ToolOutput::success(
              fmt::format("Note saved (deduped near-identical entry from {}s ago).", secs),
              Json{{"ts", last.ts}, {"text", last.text}, {"deduped", true}, {"previous_seconds_ago", secs}});
        }
      }
    }
    // The id first, so that a failing random source leaves no empty file behind.
    auto id = new_id();
    if (!id) return std::unexpected(id.error());
    auto out = platform::files::open_owner_only(path, platform::files::Write::Append);
    if (!out) return std::unexpected(ToolError::external("append notes: " + io_error_text(out.error())));
    Note note{std::move(*id), now_ts(), body};
    auto line = note.serialize();
    if (!line) return std::unexpected(line.error());
    line->push_back('\n');
    // After a last line without its LF the note starts a line of its own, or both would be lost to one bad line.
    if (file.ends_open) line->insert(line->begin(), '\n');
    // A line cut short (a full disk) is taken back whole: no half note stays for the next one to run into.
    std::expected<void, ToolError> written;
    if (auto ec = out->append_whole(*line)) written = std::unexpected(ToolError::external("write notes: " + io_error_text(ec)));
    if (auto ec = out->close(); ec && written)
      written = std::unexpected(ToolError::external("write notes: " + io_error_text(ec)));
    if (!written) return std::unexpected(written.error());
    return ToolOutput::success("Note saved.",
                               Json{{"id", *note.id}, {"ts", note.ts}, {"text", note.text}, {"deduped", false}});
  });
  ToolResult result = co_await std::move(op);
  co_return result;
}

boost::asio::awaitable<ToolResult> NotesListTool::call(const Json& params, tools::ToolContext&) {
  std::size_t max = kListDefault;
  if (params.is_object() && params.contains("max")) {
    const Json& m = params["max"];
    if (m.is_number_unsigned()) max = static_cast<std::size_t>(std::min<std::uint64_t>(m.get<std::uint64_t>(), kListMax));
    else if (m.is_number_integer() && m.get<std::int64_t>() >= 0)
      max = static_cast<std::size_t>(std::min<std::int64_t>(m.get<std::int64_t>(), kListMax));
  }
  auto op = with_loaded_notes([max](const fs::path&, NotesFile& file) -> ToolResult {
    const auto notes = file.notes();
    Json list = Json::array();
    for (std::size_t i = notes.size() - std::min(max, notes.size()); i < notes.size(); ++i)
      list.push_back(note_json(notes[i]));
    const std::size_t count = list.size();
    return ToolOutput::success(fmt::format("{} note{} read.", count, notes_plural(count)),
                               Json{{"notes", std::move(list)}, {"total", notes.size()}});
  });
  ToolResult result = co_await std::move(op);
  co_return result;
}

boost::asio::awaitable<ToolResult> NotesSearchTool::call(const Json& params, tools::ToolContext&) {
  auto query = trimmed_string(params, "query");
  if (!query) co_return std::unexpected(ToolError::bad_params("notes.search requires query"));
  if (query->empty()) co_return std::unexpected(ToolError::bad_params("notes.search query is empty"));
  auto op = with_loaded_notes([q = notes_lower_ascii(*query)](const fs::path&, NotesFile& file) -> ToolResult {
    const auto notes = file.notes();
    Json matches = Json::array();
    for (const auto& n : notes) {
      if (matches.size() == kSearchMax) break;
      if (notes_lower_ascii(n.text).find(q) != std::string::npos) matches.push_back(note_json(n));
    }
    const std::size_t count = matches.size();
    return ToolOutput::success(fmt::format("{} matching note{}.", count, notes_plural(count)),
                               Json{{"matches", std::move(matches)}, {"total_scanned", notes.size()}});
  });
  ToolResult result = co_await std::move(op);
  co_return result;
}

boost::asio::awaitable<ToolResult> NotesEditTool::call(const Json& params, tools::ToolContext&) {
  auto id = trimmed_string(params, "id");
  if (!id || id->empty()) co_return std::unexpected(ToolError::bad_params("notes.edit requires id"));
  auto body = trimmed_string(params, "text");
  if (!body || body->empty()) co_return std::unexpected(ToolError::bad_params("notes.edit requires non-empty text"));
  if (body->size() > kMaxTextBytes)
    co_return std::unexpected(
        ToolError::bad_params(fmt::format("notes.edit text too long ({} bytes > {})", body->size(), kMaxTextBytes)));
  auto op = with_loaded_notes([id = std::move(*id), body = std::move(*body)](const fs::path& path, NotesFile& file) -> ToolResult {
    auto it = std::find_if(file.lines.begin(), file.lines.end(), [&](const auto& l) { return l.note && l.note->id == id; });
    if (it == file.lines.end()) return ToolOutput::failure("", fmt::format("note id {} not found", id));
    std::string previous = std::exchange(it->note->text, body);
    it->note->ts = now_ts();
    if (auto w = write_file(path, file); !w) return std::unexpected(w.error());
    return ToolOutput::success("Note edited.", Json{{"id", id}, {"text", body}, {"previous_body", previous}});
  });
  ToolResult result = co_await std::move(op);
  co_return result;
}

boost::asio::awaitable<ToolResult> NotesDeleteTool::call(const Json& params, tools::ToolContext&) {
  auto id = trimmed_string(params, "id");
  if (!id || id->empty()) co_return std::unexpected(ToolError::bad_params("notes.delete requires id"));
  auto op = with_loaded_notes([id = std::move(*id)](const fs::path& path, NotesFile& file) -> ToolResult {
    auto holds_id = [&](const NotesFile::Line& l) { return l.note && l.note->id == id; };
    auto first = std::find_if(file.lines.begin(), file.lines.end(), holds_id);
    if (first == file.lines.end()) return ToolOutput::failure("", fmt::format("note id {} not found", id));
    const std::string deleted = first->note->text;
    const auto removed = std::erase_if(file.lines, holds_id);
    if (auto w = write_file(path, file); !w) return std::unexpected(w.error());
    return ToolOutput::success("Note deleted.", Json{{"id", id}, {"removed", removed}, {"deleted_body", deleted}});
  });
  ToolResult result = co_await std::move(op);
  co_return result;
}

boost::asio::awaitable<ToolResult> NotesClearTool::call(const Json&, tools::ToolContext&) {
  auto op = under_notes_lock([]() -> ToolResult {
    auto path = notes_path();
    if (!path) return std::unexpected(path.error());
    std::error_code ec;
    const bool exists = fs::exists(fs::status(*path, ec)) && !ec;
    std::size_t count = 0;
    if (exists) {
      auto notes = read_all(*path);
      if (!notes) return std::unexpected(notes.error());
      count = notes->size();
      if (!fs::remove(*path, ec) && ec)
        return std::unexpected(ToolError::external("delete notes: " + io_error_text(ec)));
    }
    return ToolOutput::success(fmt::format("Cleared {} note{}.", count, notes_plural(count)), Json{{"removed", count}});
  });
  ToolResult result = co_await std::move(op);
  co_return result;
}

}  // namespace ostrel::actuator::notes
