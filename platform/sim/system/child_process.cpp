#include "platform/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <array>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

extern char** environ;

namespace ostrel::platform::child {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::string sys_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

std::uint64_t ms_since(Clock::time_point start) {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// Every child started and not yet reaped, each the leader of a process group of its own: what the process's end
// kills. Never destroyed: runs on pool threads may still reap while the process ends.
struct LiveChildren {
  std::mutex mu;
  std::set<pid_t> pids;
};
LiveChildren& live_children() {
  static auto* live = new LiveChildren;
  return *live;
}

// waitpid for one child (0 or WNOHANG): the child is forgotten and reaped under the registry's lock, so that
// killing every child never reaches a process that took over a reaped child's id.
pid_t reap(pid_t pid, int* status, int options) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | (options & WNOHANG)) != 0) {
    if (errno != EINTR) return -1;
  }
  if (info.si_pid == 0) return 0;  // still running
  auto& live = live_children();
  std::lock_guard lock(live.mu);
  live.pids.erase(pid);
  pid_t w = -1;
  while ((w = ::waitpid(pid, status, 0)) < 0 && errno == EINTR) {
  }
  return w;
}

// Reaps a child that is left running, so it does not stay a zombie once it ends.
void reap_later(pid_t pid) {
  std::thread([pid] {
    int status = 0;
    reap(pid, &status, 0);
  }).detach();
}

std::int32_t exit_code_of(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

// Whether a child has ended, seen without reaping it: 1 with its exit code as run() reports it, 0 while it runs,
// -1 when it cannot be waited for (errno says why).
int end_of(pid_t pid, std::int32_t* code) {
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
    if (errno != EINTR) return -1;
  }
  if (info.si_pid == 0) return 0;
  *code = info.si_code == CLD_EXITED ? info.si_status : -info.si_status;
  return 1;
}

// Readable once the process has begun to end; every run watches it beside its own canceller. Never closed:
// runs on pool threads may still poll it while the process ends.
int exit_fd() {
  static const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd;
}

bool readable(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// A child that has ended while what it started still holds its outputs: those are read and thrown away until
// they close, and only then is the child reaped, so that its process group stays its own and the process's end
// still kills what is left of it.
void reap_after_outputs(pid_t pid, int out, int err) {
  std::thread([pid, out, err] {
    char buf[4096];
    pollfd fds[3] = {{out, POLLIN, 0}, {err, POLLIN, 0}, {exit_fd(), POLLIN, 0}};
    while ((fds[0].fd >= 0 || fds[1].fd >= 0) && !readable(exit_fd())) {
      if (::poll(fds, 3, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      for (int i = 0; i < 2; ++i) {
        if (fds[i].fd < 0 || fds[i].revents == 0) continue;
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got == 0 || (got < 0 && errno != EINTR)) {
          ::close(fds[i].fd);
          fds[i].fd = -1;
        }
      }
    }
    for (int i = 0; i < 2; ++i)
      if (fds[i].fd >= 0) ::close(fds[i].fd);
    // The process is ending: what is left goes now, whether or not its end has reached this group yet.
    if (readable(exit_fd())) ::kill(-pid, SIGKILL);
    int status = 0;
    reap(pid, &status, 0);
  }).detach();
}

// A spawn refused because the process is ending reads as the run being cancelled.
RunError start_failure(int err, std::uint64_t elapsed_ms) {
  if (err == ECANCELED) return RunError{RunError::Kind::Cancelled, {}, elapsed_ms};
  return RunError{RunError::Kind::Start, sys_text(err), elapsed_ms};
}

struct Pipes {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  ~Pipes() {
    for (int fd : {out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
  }
};

// Starts the child with the null device as input and the pipes' write ends as its output and error, in a process
// group of its own so that a kill reaches what it started as well. The write ends are closed here.
std::expected<pid_t, int> spawn_piped(const Request& request, Pipes& pipes) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipes.out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipes.err[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::vector<std::string> args;
  args.push_back(request.program.string());
  args.insert(args.end(), request.args.begin(), request.args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ECANCELED;
  {
    // Under the registry's lock, after the end notice is checked: a child started here is either killed by the
    // process's end or never started.
    auto& live = live_children();
    std::lock_guard lock(live.mu);
    if (!readable(exit_fd())) {
      rc = ::posix_spawn(&pid, request.program.c_str(), &actions, &attr, argv.data(), environ);
      if (rc == 0) live.pids.insert(pid);
    }
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(pipes.out[1]);
  ::close(pipes.err[1]);
  pipes.out[1] = pipes.err[1] = -1;
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace

void abandon_all_runs() {
  const std::uint64_t one = 1;
  if (exit_fd() >= 0) [[maybe_unused]] auto n = ::write(exit_fd(), &one, sizeof one);
  auto& live = live_children();
  std::lock_guard lock(live.mu);
  for (pid_t pid : live.pids) ::kill(-pid, SIGKILL);
}

bool runs_abandoned() { return readable(exit_fd()); }

void reset_abandoned_runs_for_tests() {
  std::uint64_t count = 0;
  if (exit_fd() >= 0) [[maybe_unused]] auto n = ::read(exit_fd(), &count, sizeof count);
}

Canceller::Canceller() : handle_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
Canceller::~Canceller() {
  if (handle_ >= 0) ::close(static_cast<int>(handle_));
}
void Canceller::cancel() {
  const std::uint64_t one = 1;
  if (handle_ >= 0) [[maybe_unused]] auto n = ::write(static_cast<int>(handle_), &one, sizeof one);
}

std::expected<Exited, RunError> run(const Request& request, const Canceller* cancel) {
  const auto start = Clock::now();
  if (readable(exit_fd())) return std::unexpected(RunError{RunError::Kind::Cancelled, {}, 0});
  Pipes pipes;
  if (::pipe2(pipes.out, O_CLOEXEC) != 0 || ::pipe2(pipes.err, O_CLOEXEC) != 0)
    return std::unexpected(RunError{RunError::Kind::Start, sys_text(errno), 0});

  const auto spawned = spawn_piped(request, pipes);
  if (!spawned) return std::unexpected(start_failure(spawned.error(), ms_since(start)));
  const pid_t pid = *spawned;

  // Readable once the child has ended, so that its end is seen while a program it started still holds the
  // outputs; without process descriptors the end is looked for between short waits.
  struct EndWatch {
    int fd;
    ~EndWatch() {
      if (fd >= 0) ::close(fd);
    }
  } ended{static_cast<int>(::syscall(SYS_pidfd_open, pid, 0))};
  if (ended.fd >= 0) ::fcntl(ended.fd, F_SETFD, FD_CLOEXEC);
  constexpr int kEndLookMs = 50;

  Exited done;
  bool out_open = true, err_open = true;
  std::optional<RunError::Kind> stopped;
  // Once the child has ended, what it wrote is in the pipes already: they are read for a short while more, and
  // what it started is not waited for.
  std::optional<Clock::time_point> drain_until;
  char buf[65536];
  while (out_open || err_open) {
    const auto now = Clock::now();
    if (drain_until && now >= *drain_until) break;
    const auto elapsed = std::chrono::milliseconds(ms_since(start));
    if (!drain_until && elapsed >= request.limit) {
      stopped = RunError::Kind::TimedOut;
      break;
    }
    auto wait = drain_until ? std::chrono::duration_cast<std::chrono::milliseconds>(*drain_until - now) + std::chrono::milliseconds(1)
                            : request.limit - elapsed;
    if (!drain_until && ended.fd < 0) wait = std::min(wait, std::chrono::milliseconds(kEndLookMs));
    pollfd fds[5] = {{pipes.out[0], POLLIN, 0},
                     {pipes.err[0], POLLIN, 0},
                     {cancel ? static_cast<int>(cancel->handle()) : -1, POLLIN, 0},
                     {exit_fd(), POLLIN, 0},
                     {drain_until ? -1 : ended.fd, POLLIN, 0}};
    if (!out_open) fds[0].fd = -1;
    if (!err_open) fds[1].fd = -1;
    const int n = ::poll(fds, 5, static_cast<int>(wait.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      ::kill(-pid, SIGKILL);
      reap_later(pid);
      return std::unexpected(RunError{RunError::Kind::Wait, sys_text(e), ms_since(start)});
    }
    if (fds[2].revents != 0 || fds[3].revents != 0) {
      stopped = RunError::Kind::Cancelled;
      break;
    }
    std::int32_t ignored = 0;
    if (!drain_until && (fds[4].revents != 0 || (ended.fd < 0 && end_of(pid, &ignored) > 0)))
      drain_until = Clock::now() + kDrainAfterExit;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].revents == 0) continue;
      const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (i == 0 ? done.out : done.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        (i == 0 ? out_open : err_open) = false;
      }
    }
  }
  if (stopped) {
    if (request.kill_on_stop) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      reap(pid, &status, 0);
    } else {
      reap_later(pid);
    }
    return std::unexpected(RunError{*stopped, {}, ms_since(start)});
  }
  // The child has ended, or it closed its outputs and goes on: the rest of the wait keeps the limit. Its end is
  // seen without reaping it, so that its id still names its process group below.
  std::int32_t code = 0;
  for (;;) {
    const int state = end_of(pid, &code);
    if (state > 0) break;
    if (state < 0) return std::unexpected(RunError{RunError::Kind::Wait, sys_text(errno), ms_since(start)});
    const bool cancelled = (cancel && readable(static_cast<int>(cancel->handle()))) || readable(exit_fd());
    if (cancelled || std::chrono::milliseconds(ms_since(start)) >= request.limit) {
      if (request.kill_on_stop) {
        ::kill(-pid, SIGKILL);
        int status = 0;
        reap(pid, &status, 0);
      } else {
        reap_later(pid);
      }
      return std::unexpected(RunError{cancelled ? RunError::Kind::Cancelled : RunError::Kind::TimedOut, {},
                                      ms_since(start)});
    }
    ::usleep(2000);
  }
  // What the child started and left running goes with it when the run kills on stop; otherwise what still holds
  // its outputs is read to the end before the child is reaped, so that the process's end still kills it.
  if (request.kill_on_stop) {
    ::kill(-pid, SIGKILL);
    int status = 0;
    reap(pid, &status, 0);
  } else if (out_open || err_open) {
    reap_after_outputs(pid, out_open ? std::exchange(pipes.out[0], -1) : -1,
                       err_open ? std::exchange(pipes.err[0], -1) : -1);
  } else {
    int status = 0;
    reap(pid, &status, 0);
  }
  // The process's end is noted before it kills the children: a child it killed after its outputs closed is a
  // cancelled run, not one that ended.
  if (readable(exit_fd())) return std::unexpected(RunError{RunError::Kind::Cancelled, {}, ms_since(start)});
  done.code = code;
  return done;
}

std::optional<std::expected<Started, RunError>> start(const Request& request) {
  if (readable(exit_fd())) return std::unexpected(RunError{RunError::Kind::Cancelled, {}, 0});
  Pipes pipes;
  if (::pipe2(pipes.out, O_CLOEXEC) != 0 || ::pipe2(pipes.err, O_CLOEXEC) != 0)
    return std::unexpected(RunError{RunError::Kind::Start, sys_text(errno), 0});
  const auto spawned = spawn_piped(request, pipes);
  if (!spawned) return std::unexpected(start_failure(spawned.error(), 0));
  const pid_t pid = *spawned;
  // Not reaped yet, so the descriptor names this child even if it has ended already.
  const int ended = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (ended < 0) {
    // A kernel without process descriptors: wait for this child the blocking way.
    const int e = errno;
    ::kill(-pid, SIGKILL);
    int status = 0;
    reap(pid, &status, 0);
    if (e == ENOSYS) return std::nullopt;
    return std::unexpected(RunError{RunError::Kind::Start, sys_text(e), 0});
  }
  ::fcntl(ended, F_SETFD, FD_CLOEXEC);
  // A copy shares the process's end notice and can be closed with the run.
  const int abandoned = ::fcntl(exit_fd(), F_DUPFD_CLOEXEC, 0);
  if (abandoned < 0) {
    const int e = errno;
    ::close(ended);
    give_up(pid, true);
    return std::unexpected(RunError{RunError::Kind::Start, sys_text(e), 0});
  }
  for (int fd : {pipes.out[0], pipes.err[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Started started{pid, pipes.out[0], pipes.err[0], ended, abandoned};
  pipes.out[0] = pipes.err[0] = -1;
  return started;
}

std::expected<std::int32_t, RunError> collect(std::int64_t pid) {
  int status = 0;
  for (;;) {
    const pid_t w = reap(static_cast<pid_t>(pid), &status, 0);
    if (w == static_cast<pid_t>(pid)) return exit_code_of(status);
    if (w < 0 && errno != EINTR) return std::unexpected(RunError{RunError::Kind::Wait, sys_text(errno), 0});
  }
}

std::expected<std::int32_t, RunError> collect_leaving(std::int64_t id, bool kill, int out, int err) {
  const auto pid = static_cast<pid_t>(id);
  std::int32_t code = 0;
  int state = 0;
  // The child has ended already: this returns at once.
  while ((state = end_of(pid, &code)) == 0) ::usleep(2000);
  if (state < 0) {
    const int e = errno;
    for (int fd : {out, err})
      if (fd >= 0) ::close(fd);
    return std::unexpected(RunError{RunError::Kind::Wait, sys_text(e), 0});
  }
  if (kill) {
    for (int fd : {out, err})
      if (fd >= 0) ::close(fd);
    // While the ended child still holds its id, so the kill reaches no stranger.
    ::kill(-pid, SIGKILL);
    int status = 0;
    reap(pid, &status, 0);
  } else if (out >= 0 || err >= 0) {
    reap_after_outputs(pid, out, err);
  } else {
    int status = 0;
    reap(pid, &status, 0);
  }
  return code;
}

void give_up(std::int64_t pid, bool kill) {
  if (kill) {
    ::kill(-static_cast<pid_t>(pid), SIGKILL);
    int status = 0;
    reap(static_cast<pid_t>(pid), &status, 0);
    return;
  }
  reap_later(static_cast<pid_t>(pid));
}

const std::string& startup_search_path() {
  static const std::string path = [] {
    const char* p = std::getenv("PATH");
    return std::string(p ? p : "");
  }();
  return path;
}

std::optional<fs::path> find_program(std::string_view name, std::string_view search_path) {
  if (name.empty() || name.find('/') != std::string_view::npos) return std::nullopt;
  std::size_t from = 0;
  while (from <= search_path.size()) {
    auto colon = search_path.find(':', from);
    if (colon == std::string_view::npos) colon = search_path.size();
    const std::string_view dir = search_path.substr(from, colon - from);
    from = colon + 1;
    // An empty entry is no folder here: the current folder is never searched.
    if (dir.empty()) continue;
    fs::path candidate = fs::path(dir) / name;
    struct stat st{};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> npm_cli_for(const fs::path&, std::string_view search_path) {
  auto npm = find_program("npm", search_path);
  if (!npm) return std::nullopt;
  std::error_code ec;
  fs::path target = fs::canonical(*npm, ec);
  if (ec || target.filename() != "npm-cli.js") return std::nullopt;
  return target;
}

}  // namespace ostrel::platform::child
