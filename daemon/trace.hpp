#pragma once
// The turn trace: one JSON line per finished or cancelled turn in `.ostrel/trace.jsonl`, which the undo and
// media tools read back, plus the same line as a trace run in the world model's store.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/kit/async.hpp"
#include "core/world_model/world_model.hpp"

namespace ostrel::trace {

inline constexpr std::uintmax_t kTrimThreshold = 8'388'608;
inline constexpr std::uintmax_t kKeptTail = 4'194'304;
// The longest line a record is written as: within what the trace's readers (undo, the media hint) read back
// of the file, so that the newest record is always whole there. A longer one is cut (fit_record).
inline constexpr std::size_t kMaxRecordBytes = 196'608;
// What a long text of a cut record keeps.
inline constexpr std::size_t kCutStringBytes = 4096;
// How long an append waits for the file's locks (this process's writers and other processes').
inline constexpr std::chrono::milliseconds kLockWait{2000};

// What cut a turn off, as its record's "cancel_reason" says: a new press spoken over its answer, Ctrl+Shift+F9,
// a spoken stop word, a push-to-talk chord, or the connection to the service ending under it.
inline constexpr std::string_view kCutByPress = "barge_in";
inline constexpr std::string_view kCutByKey = "cancel_key";
inline constexpr std::string_view kCutBySpokenStop = "spoken_stop";
inline constexpr std::string_view kCutByChord = "chord";
inline constexpr std::string_view kCutByDisconnect = "disconnected";

// One tool call of a turn, in call order.
struct TurnToolCall {
  std::string name;                   // dotted registry name
  nlohmann::json args;                // the argument text parsed back; null when it was not JSON
  nlohmann::json result;              // the envelope's JSON as the model got it
  std::uint64_t latency_ms = 0;       // how long the dispatch took
  std::optional<std::string> verify;  // the raw verification text; none when the call ended before it
  std::optional<nlohmann::json> full_data;  // the tool's data whole when the envelope carried it cut
};

// The tutoring session active when a turn is written.
struct TutorMark {
  std::string goal;
  std::string session_id;
};
using TutorLookup = std::function<std::optional<TutorMark>()>;
// Installed by the tutoring module; until then no session is ever active.
void set_tutor_lookup(TutorLookup lookup);

// The record of a finished turn and of a cut-off one, as the line holds them (members in key order).
nlohmann::json turn_record(std::string_view transcript, const std::vector<TurnToolCall>& calls,
                           std::string_view reply, std::string_view stop_reason, const std::optional<TutorMark>& tutor,
                           std::string_view ts);
nlohmann::json cancelled_record(std::string_view transcript, const std::vector<TurnToolCall>& calls,
                                std::string_view ts, std::string_view reason = kCutByPress);
// The record as its line is written: one longer than kMaxRecordBytes loses, until it fits, the calls' whole data
// (largest first), then the tail of every text past kCutStringBytes in their arguments, the transcript and the
// reply, then the calls' arguments and results (largest first), each part replaced by {"_cut":true,"bytes":n};
// and it gets "truncated_from_bytes", its size before (a member that sorts after "transcript", so that the line
// still starts as an uncut one does).
nlohmann::json fit_record(nlohmann::json record);
// True when every call's result is an object whose "ok" is the boolean true (and for a turn without calls).
bool turn_ok(const std::vector<TurnToolCall>& calls);

// Write a turn to the trace, the store and the two logs. They return at once: formatting runs in the
// caller's task, file work on the blocking pool. Failures are logged, never returned.
void record_turn(const world_model::WorldModel& world, std::string transcript, std::vector<TurnToolCall> calls,
                 std::string reply, std::string stop_reason);
void record_cancelled_turn(const world_model::WorldModel& world, std::string transcript,
                           std::vector<TurnToolCall> calls, std::string_view reason = kCutByPress);

// Appends the line and a line feed, then trims the file when it has grown past 8 MiB.
std::expected<void, std::error_code> append_line(const std::filesystem::path& path, std::string_view line);

// Appends `text` as one block. Writers of the same file, in this process or another, take turns (a lock in
// the process and an advisory lock on the file), so that no block falls between a trim's read and its
// rename. Trims the file when it has grown past 8 MiB. A new file and its folders are open to the owner
// only. Fails with platform::files::lock_timed_out() when the locks were not had within `lock_wait`.
std::expected<void, std::error_code> append_locked(const std::filesystem::path& path, std::string_view text,
                                                   std::chrono::milliseconds lock_wait = kLockWait);

// Keeps the newest whole lines of a line-oriented file that fit in 4 MiB, or the newest line alone when it is
// longer; goes through `{name}.jsonl.tmp` beside the file.
std::expected<void, std::error_code> trim_to_tail(const std::filesystem::path& path);

// "YYYY-MM-DDTHH:MM:SSZ" of the injectable clock's wall time, whole seconds.
std::string utc_timestamp();

// Completes once every trace and log write started so far has finished (the typed request waits on it
// before the process ends; tests wait on it before reading the files).
kit::Task<void> settle();

namespace detail {
// Runs `job` on the blocking pool as one of the writes that `settle` waits for.
void start_write(std::function<void()> job);
}  // namespace detail

}  // namespace ostrel::trace
