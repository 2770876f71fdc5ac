#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace ostrel::testing {

namespace {

namespace fs = std::filesystem;

// Kills every group whose marker is in .groups, unless its id now names a process that started at another time
// than the one recorded (the group ended and the id went to someone else), then removes the run's folder.
constexpr const char* kWatchdog = R"(trap '' HUP INT TERM PIPE
run=$1
read -r _
shopt -s nullglob
for marker in "$run"/.groups/*; do
  group=${marker##*/}
  started=$(<"$marker")
  if [[ -n $started && -r /proc/$group/stat ]]; then
    stat=$(</proc/$group/stat)
    read -r -a fields <<<"${stat##*) }"
    [[ ${fields[19]} == "$started" ]] || continue
  fi
  kill -KILL -- "-$group" 2>/dev/null
done
rm -rf -- "$run" 2>/dev/null || { sleep 1; rm -rf -- "$run"; }
)";

struct Guard {
  fs::path run;
  std::string groups;  // ".../.groups/", ready for a child to append its id between fork and exec
};

const Guard& guard() {
  static const Guard g = [] {
    Guard g;
    std::string folder = (fs::temp_directory_path() / "ostrel-run-XXXXXX").string();
    if (!::mkdtemp(folder.data())) throw std::runtime_error("cannot make the run's folder: " + std::string(std::strerror(errno)));
    g.run = folder;
    fs::create_directory(g.run / ".groups");
    g.groups = (g.run / ".groups").string() + "/";
    int alive[2];
    if (::pipe2(alive, O_CLOEXEC) != 0) throw std::runtime_error("cannot make the watchdog's pipe");
    std::string bash = "/bin/bash", c = "-c", script = kWatchdog, name = "ostrel-test-watchdog", run = g.run.string();
    char* argv[] = {bash.data(), c.data(), script.data(), name.data(), run.data(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setsid();
      ::dup2(alive[0], 0);
      const int null = ::open("/dev/null", O_WRONLY);
      if (null >= 0) {
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::closefrom(3);
      ::execve(argv[0], argv, environ);
      ::_exit(127);
    }
    ::close(alive[0]);
    if (pid < 0) throw std::runtime_error("cannot start the watchdog");
    // The write end stays open, unseen by children (close-on-exec), until this program ends.
    return g;
  }();
  return g;
}

// Between fork and exec: only calls that are safe there.
void enlist_child(const char* groups) {
  char path[4096];
  std::size_t n = std::strlen(groups);
  if (n + 24 > sizeof path) return;
  std::memcpy(path, groups, n);
  char digits[24];
  std::size_t d = 0;
  for (auto v = static_cast<unsigned long>(::getpid()); v > 0 || d == 0; v /= 10) digits[d++] = static_cast<char>('0' + v % 10);
  while (d > 0) path[n++] = digits[--d];
  path[n] = '\0';
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

fs::path marker_of(pid_t pid) { return fs::path(guard().groups) / std::to_string(pid); }

// The start time that tells this group's leader from a later process given the same id.
void record_start(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(") ");
  if (close == std::string::npos) return;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  for (int i = 0; i < 20 && fields >> field; ++i) {
  }
  if (fields) std::ofstream(marker_of(pid)) << field;
}

}  // namespace

fs::path run_folder() { return guard().run; }

std::string program_path() {
  const char* p = std::getenv("OSTREL_BIN");
  return p ? p : "ostrel-windows";
}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const EnvChanges& env) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v)
      vars[k] = *v;
    else
      vars.erase(k);
  }
  std::vector<std::string> env_strings;
  for (const auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& s : args) cargv.push_back(s.data());
  cargv.push_back(nullptr);

  int out_pipe[2], err_pipe[2];
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    closed_ = true;
    return;
  }
  if (pipe2(err_pipe, O_CLOEXEC) != 0) {
    close(out_pipe[0]);
    close(out_pipe[1]);
    closed_ = true;
    return;
  }
  const char* groups = guard().groups.c_str();
  pid_ = fork();
  if (pid_ == 0) {
    // A group of its own, enlisted before the exec: this program's end reaches it, even one that comes first.
    setpgid(0, 0);
    enlist_child(groups);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execve(cargv[0], cargv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (pid_ > 0) {
    setpgid(pid_, pid_);
    record_start(pid_);
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  reader_ = std::thread([this, out = out_pipe[0], err = err_pipe[0]] { read_loop(out, err); });
}

void ChildProcess::read_loop(int out_fd, int err_fd) {
  pollfd fds[3] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
  char buf[65536];
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[2].revents & POLLIN) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      auto got = read(fds[i].fd, buf, sizeof buf);
      if (got <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(got));
      changed_.notify_all();
    }
  }
  for (int i = 0; i < 2; ++i)
    if (fds[i].fd >= 0) close(fds[i].fd);
  std::lock_guard lock(mu_);
  closed_ = true;
  changed_.notify_all();
}

ChildProcess::~ChildProcess() {
  if (!result_ && pid_ > 0) wait(0);
}

std::string ChildProcess::out() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::string ChildProcess::err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool ChildProcess::wait_for_output(const std::string& text, int timeout_ms) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                    [&] { return closed_ || out_.find(text) != std::string::npos; });
  return out_.find(text) != std::string::npos;
}

void ChildProcess::signal(int sig) {
  if (pid_ > 0 && !result_) kill(pid_, sig);
}

void ChildProcess::signal_group(int sig) {
  if (pid_ > 0 && !result_) kill(-pid_, sig);
}

ProcessResult ChildProcess::wait(int timeout_ms) {
  if (result_) return *result_;
  ProcessResult r;
  if (pid_ > 0) {
    using Clock = std::chrono::steady_clock;
    const auto until = Clock::now() + std::chrono::milliseconds(timeout_ms);
    int status = 0;
    bool reaped = false;
    std::unique_lock lock(mu_);
    while (!closed_) {
      if (!reaped && waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped = true;
        // Ended: what it wrote is in the pipes; whoever else holds them gets a moment, no more.
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
        break;
      }
      if (Clock::now() >= until) {
        lock.unlock();
        r.killed_at_limit = true;
        kill(-pid_, SIGKILL);
        lock.lock();
        changed_.wait_for(lock, std::chrono::seconds(5), [&] { return closed_; });
        break;
      }
      changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return closed_; });
    }
    lock.unlock();
    if (stop_fd_ >= 0) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto n = write(stop_fd_, &one, sizeof one);
    }
    if (reader_.joinable()) reader_.join();
    if (!reaped) waitpid(pid_, &status, 0);
    if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
    // What the child started may outlive it (a program it opened); its group stays enlisted until it is empty.
    std::error_code ec;
    if (kill(-pid_, 0) != 0) fs::remove(marker_of(pid_), ec);
  }
  if (stop_fd_ >= 0) {
    close(stop_fd_);
    stop_fd_ = -1;
  }
  std::lock_guard lock(mu_);
  r.out = out_;
  r.err = err_;
  result_ = r;
  return r;
}

ProcessResult run_process(const std::vector<std::string>& argv, const EnvChanges& env, int timeout_ms) {
  ChildProcess child(argv, env);
  return child.wait(timeout_ms);
}

bool process_gone(const std::string& pid) {
  std::string stat;
  try {
    std::ifstream in("/proc/" + pid + "/stat");
    stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  } catch (const std::ios_base::failure&) {
    return true;  // reaped between the open and the read: the read fails with ESRCH
  }
  // The state follows the parenthesised name, which may hold anything.
  const auto after = stat.rfind(") ");
  return stat.empty() || after == std::string::npos || stat.substr(after + 2, 1) == "Z";
}

}  // namespace ostrel::testing
