#pragma once
// Outside programs run as child processes, and finding a program on the search path. These are real processes
// in every build, so this family is not part of the installed set.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform::child {

// How long the outputs are still read once the child has ended: what it wrote is in the pipes by then, and a
// program it started that keeps them open is not waited for.
inline constexpr std::chrono::milliseconds kDrainAfterExit{250};

struct Request {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program's own name
  std::chrono::milliseconds limit{60000};
  // At the limit (or on cancel) the child and everything it started are killed, and so is what it started that
  // still holds its outputs when it has ended; otherwise they are left to finish on their own and only the wait
  // ends.
  bool kill_on_stop = false;
};

// A child that ran to its end. A child ended by a signal reads as the negated signal number, so no signal death
// passes for a normal exit code (Windows shows such ends as large codes that read negative too).
struct Exited {
  std::int32_t code = 0;
  std::string out;
  std::string err;
};

struct RunError {
  enum class Kind { Start, Wait, TimedOut, Cancelled };
  Kind kind = Kind::Start;
  std::string text;  // the system's message for Start and Wait
  std::uint64_t elapsed_ms = 0;
};

// Lets another thread end a run early (the caller of an abandoned run). Safe to signal from any thread, also
// before or after the run.
class Canceller {
 public:
  Canceller();
  ~Canceller();
  Canceller(const Canceller&) = delete;
  Canceller& operator=(const Canceller&) = delete;
  void cancel();
  // What cancel() signals, for the run to wait on: an event descriptor, or a Windows event HANDLE's value.
  std::intptr_t handle() const { return handle_; }

 private:
  std::intptr_t handle_ = -1;
};

// Starts the program with the null device as standard input and captures standard output and standard error
// whole; blocks the calling thread (the blocking pool) until it ends, the limit passes or `cancel` fires.
std::expected<Exited, RunError> run(const Request& request, const Canceller* cancel = nullptr);

// A child started for a caller that waits on its own event loop rather than on a thread: its standard output and
// error as non-blocking pipe ends, a descriptor that becomes readable once it has ended and one that becomes
// readable once abandon_all_runs was called, all four the caller's to close. Only where the system offers such descriptors; elsewhere start() gives nothing and run()
// on the blocking pool is the way.
struct Started {
  std::int64_t pid = -1;
  int out = -1;
  int err = -1;
  int ended = -1;
  int abandoned = -1;
};
// Starts the child as run() does (the null device as input, a process group of its own). Nothing when this
// system cannot wait for a child on descriptors; Cancelled once abandon_all_runs was called.
std::optional<std::expected<Started, RunError>> start(const Request& request);
// The exit code, as run() reports it, of a started child whose `ended` descriptor became readable.
std::expected<std::int32_t, RunError> collect(std::int64_t pid);
// collect() for a started child that has ended and may have left running what it started, still holding the
// outputs `out` and `err` (handed over here; -1 for none): with `kill` that is killed with it; otherwise those
// outputs are read to their end before the child is reaped, so that the process's end still kills it.
std::expected<std::int32_t, RunError> collect_leaving(std::int64_t pid, bool kill, int out, int err);
// Stops waiting for a started child: with `kill`, it and everything it started are killed; either way it is
// reaped once it ends.
void give_up(std::int64_t pid, bool kill);

// The process is ending: every run waiting now, and every run asked for from now on, ends at once as Cancelled,
// and every child still running is killed with what it started, so that the exit never waits for a child
// nobody will read and no child outlives the program. The normal end and the fatal one both call it; on
// Windows the children also die with the process however it ends.
void abandon_all_runs();
// Whether abandon_all_runs has been called.
bool runs_abandoned();
// Tests only: runs wait for their children again.
void reset_abandoned_runs_for_tests();

// The PATH this process started with, read once.
const std::string& startup_search_path();

// The first folder of `search_path` (separated as PATH is) holding `name` as a program: with each extension
// of PATHEXT on Windows, an executable regular file here.
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view search_path);

// Where npm keeps its command-line script for the Node.js at `node`: beside node on Windows; here the file
// behind the `npm` command found on `search_path`, wherever the Node build put it. Nothing when it is not there.
std::optional<std::filesystem::path> npm_cli_for(const std::filesystem::path& node, std::string_view search_path);

}  // namespace ostrel::platform::child
