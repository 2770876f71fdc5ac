#include "windows/trace.hpp"

#include "core/kit/background.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "platform/folders.hpp"
#include "windows/convo_log.hpp"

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
std::mutex& file_mutex(const fs::path& path) {
  static std::mutex mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(mu);
  auto& slot = locks[fs::absolute(path).lexically_normal().string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

std::error_code last_error() { return {errno, std::generic_category()}; }

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Opens the file for appending with the advisory lock held. A trim elsewhere may have renamed a new file
// over the path while this writer waited for the lock; then the lock is on a file nobody reads, so try again.
std::expected<std::unique_ptr<Fd>, std::error_code> open_locked(const fs::path& path) {
  for (;;) {
    int raw = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (raw < 0) return std::unexpected(last_error());
    auto fd = std::make_unique<Fd>(raw);
    int rc;
    do rc = ::flock(fd->get(), LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return fd;  // no advisory locks on this file system: write unlocked
    struct stat held{}, named{};
    if (::fstat(fd->get(), &held) != 0 || ::stat(path.c_str(), &named) != 0) return fd;
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino) return fd;
  }
}

json call_object(const TurnToolCall& c) {
  return json{{"name", c.name},
              {"args", c.args},
              {"result", c.result},
              {"latency_ms", c.latency_ms},
              {"verify", c.verify ? json(*c.verify) : json(nullptr)}};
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

void write_line(const json& record, std::string_view what, const world_model::WorldModel& world,
                const std::string& transcript) {
  auto log = log::get("ostrel::trace");
  std::string line;
  try {
    line = secrets::mask(record.dump());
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

json cancelled_record(std::string_view transcript, const std::vector<TurnToolCall>& calls, std::string_view ts) {
  return json{{"cancel_reason", "barge_in"},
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
                           std::vector<TurnToolCall> calls) {
  convo_log::format_turn(transcript, calls, "", false, "cancelled: barge_in");
  write_line(cancelled_record(transcript, calls, utc_timestamp()), "cancel", world, transcript);
}

std::expected<void, std::error_code> append_line(const fs::path& path, std::string_view line) {
  std::string text;
  text.reserve(line.size() + 1);
  text.append(line);
  text.push_back('\n');
  return append_locked(path, text);
}

std::expected<void, std::error_code> append_locked(const fs::path& path, std::string_view text) {
  std::lock_guard in_process(file_mutex(path));
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return std::unexpected(ec);
  }
  auto fd = open_locked(path);
  if (!fd) return std::unexpected(fd.error());
  for (std::size_t done = 0; done < text.size();) {
    auto n = ::write((*fd)->get(), text.data() + done, text.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    done += static_cast<std::size_t>(n);
  }
  struct stat st{};
  if (::fstat((*fd)->get(), &st) == 0 && static_cast<std::uintmax_t>(st.st_size) > kTrimThreshold)
    (void)trim_to_tail(path);
  return {};
}

std::expected<void, std::error_code> trim_to_tail(const fs::path& path) {
  std::string content;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::error_code(errno ? errno : ENOENT, std::generic_category()));
    content.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  if (content.size() <= kKeptTail) return {};
  std::size_t start = content.size() - kKeptTail;
  if (auto nl = content.find('\n', start); nl != std::string::npos) start = nl + 1;

  auto tmp = path;
  tmp.replace_extension("jsonl.tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::error_code(errno ? errno : EACCES, std::generic_category()));
    out.write(content.data() + start, static_cast<std::streamsize>(content.size() - start));
    out.flush();
    if (!out) return std::unexpected(std::make_error_code(std::errc::io_error));
  }
  std::error_code ec;
  fs::rename(tmp, path, ec);
  if (ec) return std::unexpected(ec);
  return {};
}

std::string utc_timestamp() {
  auto ms = kit::clock()->now_ms();
  std::time_t secs = ms < 0 ? 0 : static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

kit::Task<void> settle() { return kit::background_writes().settle(); }

namespace detail {

void start_write(std::function<void()> job) {
  kit::background_writes().begin();
  boost::asio::post(kit::runtime().blocking_executor(), [job = std::move(job)] {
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
