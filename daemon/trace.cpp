#include "daemon/trace.hpp"

#include "core/kit/background.hpp"

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/kit/deadline_lock.hpp"
#include "core/kit/utc_time.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "daemon/convo_log.hpp"

namespace ostrel::trace {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::mutex g_tutor_mu;
TutorLookup& tutor_lookup() {
  static TutorLookup lookup;
  return lookup;
}

std::optional<TutorMark> active_tutor() {
  TutorLookup lookup;
  {
    std::lock_guard lock(g_tutor_mu);
    lookup = tutor_lookup();
  }
  if (!lookup) return std::nullopt;
  return lookup();
}


// One lock per file for the writers of this process; the file lock orders them against other processes.
// Never destroyed: a background write may still hold one while the process exits.
kit::DeadlineLock& file_mutex(const fs::path& path) {
  static auto* mu = new std::mutex;
  static auto* locks = new std::map<std::string, std::unique_ptr<kit::DeadlineLock>>;
  std::lock_guard lock(*mu);
  auto& slot = (*locks)[fs::absolute(path).lexically_normal().string()];
  if (!slot) slot = std::make_unique<kit::DeadlineLock>();
  return *slot;
}

std::chrono::milliseconds left_until(std::chrono::steady_clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

// Opens the file for appending with the advisory lock held. A trim elsewhere may have renamed a new file
// over the path while this writer waited for the lock; then the lock is on a file nobody reads, so try again.
std::expected<platform::files::File, std::error_code> open_locked(const fs::path& path,
                                                                  std::chrono::steady_clock::time_point deadline) {
  namespace files = platform::files;
  for (;;) {
    auto file = files::open_owner_only(path, files::Write::Append);
    if (!file) return file;
    auto locked = file->lock(left_until(deadline));
    if (locked == std::errc::not_supported) return file;  // no advisory locks on this file system: write unlocked
    if (locked) return std::unexpected(locked);
    if (file->is_named(path)) return file;
  }
}

json call_object(const TurnToolCall& c) {
  json out{{"name", c.name},
           {"args", c.args},
           {"result", c.result},
           {"latency_ms", c.latency_ms},
           {"verify", c.verify ? json(*c.verify) : json(nullptr)}};
  // The envelope's cut markers send the reader here for the rest.
  if (c.full_data) out["full_data"] = *c.full_data;
  return out;
}

json call_list(const std::vector<TurnToolCall>& calls) {
  json out = json::array();
  for (const auto& c : calls) out.push_back(call_object(c));
  return out;
}

std::optional<fs::path> trace_path() {
  auto profile = platform::profile_from_environment();
  if (!profile) return std::nullopt;
  return *profile / ".ostrel" / "trace.jsonl";
}

// What stands in for a part of a record left out to keep its line within kMaxRecordBytes.
json cut_marker(std::size_t bytes) { return json{{"_cut", true}, {"bytes", bytes}}; }

std::size_t dumped_size(const json& v) { return v.dump().size(); }

// Cuts every string longer than `max` bytes to its first `max` bytes (whole characters).
void cut_long_strings(json& v, std::size_t max) {
  if (v.is_string()) {
    auto& s = v.get_ref<std::string&>();
    if (s.size() > max) s = std::string(text::utf8_prefix(s, max));
  } else if (v.is_structured()) {
    for (auto& item : v) cut_long_strings(item, max);
  }
}

// Replaces the largest of `parts` by markers until the record's line fits; returns its size then.
std::size_t replace_largest(std::vector<json*> parts, std::size_t size) {
  std::vector<std::pair<std::size_t, json*>> sized;
  for (auto* p : parts) sized.emplace_back(dumped_size(*p), p);
  std::ranges::sort(sized, std::greater{}, &std::pair<std::size_t, json*>::first);
  for (auto& [bytes, part] : sized) {
    if (size <= kMaxRecordBytes) break;
    *part = cut_marker(bytes);
    size = size - bytes + dumped_size(*part);
  }
  return size;
}

}  // namespace

json fit_record(json record) {
  const std::size_t whole = dumped_size(record);
  if (whole <= kMaxRecordBytes) return record;
  // Masked before anything is cut, so that no cut leaves a part of a key the mask would not know.
  secrets::mask(record);
  auto calls = record.find("function_calls");
  auto parts_of = [&](const char* key) {
    std::vector<json*> parts;
    if (calls != record.end() && calls->is_array())
      for (auto& c : *calls)
        if (c.is_object() && c.contains(key)) parts.push_back(&c[key]);
    return parts;
  };
  // The whole data of a call goes first: its envelope keeps the part the model saw.
  std::size_t size = replace_largest(parts_of("full_data"), dumped_size(record));
  // Then the long texts the call was given and the turn's own; a result is an envelope, small already, and what
  // undo restores from.
  if (size > kMaxRecordBytes) {
    for (auto* args : parts_of("args")) cut_long_strings(*args, kCutStringBytes);
    for (const char* key : {"transcript", "final_speak"})
      if (auto it = record.find(key); it != record.end()) cut_long_strings(*it, kCutStringBytes);
    size = dumped_size(record);
  }
  if (size > kMaxRecordBytes) size = replace_largest(parts_of("args"), size);
  if (size > kMaxRecordBytes) size = replace_largest(parts_of("result"), size);
  if (size > kMaxRecordBytes && calls != record.end()) *calls = cut_marker(dumped_size(*calls));
  record["truncated_from_bytes"] = whole;
  return record;
}

namespace {

void write_line(json record, std::string_view what, const world_model::WorldModel& world,
                const std::string& transcript) {
  auto log = log::get("ostrel::trace");
  std::string line;
  try {
    line = secrets::mask(fit_record(std::move(record)).dump());
  } catch (const json::exception& e) {
    log->warn("serialize {}failed: {}", what.empty() ? "" : fmt::format("{} ", what), e.what());
    return;
  }
  world_model::record_trace_run(world, secrets::mask(transcript), line, kit::clock()->now_ms());
  auto path = trace_path();
  if (!path) return;
  detail::start_write([path = *path, line = std::move(line), what = std::string(what)] {
    if (auto r = append_line(path, line); !r)
      log::get("ostrel::trace")
          ->warn("write {}to {} failed: {}", what.empty() ? "" : what + " ", path.string(), r.error().message());
  });
}

}  // namespace

void set_tutor_lookup(TutorLookup lookup) {
  std::lock_guard lock(g_tutor_mu);
  tutor_lookup() = std::move(lookup);
}

bool turn_ok(const std::vector<TurnToolCall>& calls) {
  for (const auto& c : calls) {
    if (!c.result.is_object()) return false;
    auto it = c.result.find("ok");
    if (it == c.result.end() || !it->is_boolean() || !it->get<bool>()) return false;
  }
  return true;
}

json turn_record(std::string_view transcript, const std::vector<TurnToolCall>& calls, std::string_view reply,
                 std::string_view stop_reason, const std::optional<TutorMark>& tutor, std::string_view ts) {
  return json{{"final_speak", reply},
              {"function_calls", call_list(calls)},
              {"ok", turn_ok(calls)},
              {"steps", json::array()},
              {"stopped", stop_reason},
              {"transcript", transcript},
              {"ts", ts},
              {"tutor_goal", tutor ? json(tutor->goal) : json(nullptr)},
              {"tutor_session_id", tutor ? json(tutor->session_id) : json(nullptr)}};
}

json cancelled_record(std::string_view transcript, const std::vector<TurnToolCall>& calls, std::string_view ts,
                      std::string_view reason) {
  return json{{"cancel_reason", reason},
              {"function_calls", call_list(calls)},
              {"ok", false},
              {"steps", json::array()},
              {"stopped", "cancelled"},
              {"transcript", transcript},
              {"ts", ts}};
}

void record_turn(const world_model::WorldModel& world, std::string transcript, std::vector<TurnToolCall> calls,
                 std::string reply, std::string stop_reason) {
  bool ok = turn_ok(calls);
  convo_log::format_turn(transcript, calls, reply, ok, stop_reason);
  auto record = turn_record(transcript, calls, reply, stop_reason, active_tutor(), utc_timestamp());
  write_line(record, "", world, transcript);
}

void record_cancelled_turn(const world_model::WorldModel& world, std::string transcript,
                           std::vector<TurnToolCall> calls, std::string_view reason) {
  convo_log::format_turn(transcript, calls, "", false, fmt::format("cancelled: {}", reason));
  write_line(cancelled_record(transcript, calls, utc_timestamp(), reason), "cancel", world, transcript);
}

std::expected<void, std::error_code> append_line(const fs::path& path, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  return append_locked(path, text);
}

std::expected<void, std::error_code> append_locked(const fs::path& path, std::string_view text,
                                                   std::chrono::milliseconds lock_wait) {
  // One deadline for both locks, so that a writer that stopped while holding the file pins nobody.
  const auto deadline = std::chrono::steady_clock::now() + lock_wait;
  std::unique_lock in_process(file_mutex(path), deadline);
  if (!in_process) return std::unexpected(platform::files::lock_timed_out());
  if (path.has_parent_path()) {
    if (auto ec = platform::files::create_private_folders(path.parent_path())) return std::unexpected(ec);
  }
  auto file = open_locked(path, deadline);
  if (!file) return std::unexpected(file.error());
  // A block cut short (a full disk) is taken back whole, so the next one starts on a line of its own.
  if (auto ec = file->append_whole(text)) return std::unexpected(ec);
  if (auto size = file->size(); size && *size > kTrimThreshold) (void)trim_to_tail(path);
  return {};
}

std::expected<void, std::error_code> trim_to_tail(const fs::path& path) {
  // Only the kept tail is read, and the byte before it: the trim runs under the file's lock, which every other
  // writer waits on.
  std::string content;
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  const auto size = static_cast<std::uintmax_t>(in.tellg());
  if (size <= kKeptTail) return {};
  auto read_from = [&](std::uintmax_t at) {
    in.seekg(static_cast<std::streamoff>(at));
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
  };
  if (!read_from(size - kKeptTail - 1)) return std::unexpected(std::make_error_code(std::errc::io_error));
  // Whole lines only: the tail starts after the first line break in it (or right where the byte before it is one).
  // Where the newest line ends (its line feed, or the end of a last line without one).
  auto newest_end = [&] { return content.back() == '\n' ? content.size() - 1 : content.size(); };
  std::size_t start = content.find('\n');
  if (start != std::string::npos && start < newest_end()) {
    ++start;
  } else {
    // The newest line alone is longer than the tail: it stays whole, and only the lines before it go.
    if (!read_from(0)) return std::unexpected(std::make_error_code(std::errc::io_error));
    const std::size_t end = newest_end();
    const std::size_t before = end == 0 ? std::string::npos : content.rfind('\n', end - 1);
    if (before == std::string::npos) return {};
    start = before + 1;
  }
  in.close();

  auto tmp = path;
  tmp.replace_extension("jsonl.tmp");
  {
    namespace files = platform::files;
    auto out = files::open_owner_only(tmp, files::Write::Replace);
    if (!out) return std::unexpected(out.error());
    if (auto ec = out->write_all(std::string_view(content).substr(start))) return std::unexpected(ec);
    if (auto ec = out->close()) return std::unexpected(ec);
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::string utc_timestamp() {
  auto t = kit::utc_time(kit::clock()->now_ms() / 1000);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

kit::Task<void> settle() { return kit::background_writes().settle(); }

namespace detail {

void start_write(std::function<void()> job) {
  // One after another, in the order they were started: the undo and media tools take the last record by its
  // place in the file, so turns that end close together must land in the order they ended. Never destroyed: a
  // write may still run while the process exits.
  static auto* writes = new boost::asio::strand<boost::asio::any_io_executor>(kit::runtime().blocking_executor());
  kit::background_writes().begin();
  boost::asio::post(*writes, [job = std::move(job)] {
    try {
      job();
    } catch (...) {
      // A write never reports to the turn; the job logs its own failures.
    }
    kit::background_writes().end();
  });
}

}  // namespace detail

}  // namespace ostrel::trace
