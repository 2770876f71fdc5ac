#pragma once
// Runs a program as a child process and captures what it printed.
#include <sys/types.h>

#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace ostrel::testing {

struct ProcessResult {
  int exit_code = -1;
  int signal = 0;  // the signal that ended it, when one did (exit_code is -1 then)
  bool killed_at_limit = false;  // the signal was the wait's own kill at its limit
  std::string out;
  std::string err;
};

using EnvChanges = std::map<std::string, std::optional<std::string>>;

// Whatever the test program starts here, and the folders it makes, go with it however it ends, SIGKILL included: a
// watchdog in a session of its own waits for the end of a pipe that only this program holds, then kills the
// process group of every child started through ChildProcess (what the child started in turn stays in its group)
// and removes this folder, the run's own, under which TempDir makes its folders.
std::filesystem::path run_folder();

// A child that runs beside the test: what it prints is collected as it comes, so a test can watch a program
// that does not end by itself, then end it. The destructor kills a child that is still running.
class ChildProcess {
 public:
  // Starts `argv` with the current environment changed by `env` (a value of nullopt removes the variable).
  explicit ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env = {});
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string out() const;
  std::string err() const;
  // Waits until standard output holds `text` or the child has closed it; false when it never came.
  bool wait_for_output(const std::string& text, int timeout_ms);
  void signal(int sig);
  // `sig` to the child and to what it started that stayed in its process group.
  void signal_group(int sig);
  // Waits for the end (killing the child after `timeout_ms`, which leaves exit_code -1) and reaps it. Output that
  // programs the child started keep open (Wine's server, a program it opened) is read for a short moment after
  // the child ended, then no longer waited for.
  ProcessResult wait(int timeout_ms);

 private:
  void read_loop(int out_fd, int err_fd);
  pid_t pid_ = -1;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::string out_, err_;
  bool closed_ = false;
  int stop_fd_ = -1;  // readable: the reader stops reading
  std::optional<ProcessResult> result_;
  std::thread reader_;
};

// Runs `argv` to its end. Gives up after `timeout_ms` (the child is killed and exit_code is -1).
ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env = {}, int timeout_ms = 60000);

// Whether the process with this id (as text) is gone: none such, or one that has ended and waits only to be
// reaped by whoever inherited it.
bool process_gone(const std::string& pid);

// The built program, from the OSTREL_BIN variable that the test runner sets.
std::string program_path();

}  // namespace ostrel::testing
