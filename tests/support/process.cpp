#include "tests/support/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>

extern char** environ;

namespace ostrel::testing {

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
  pid_ = fork();
  if (pid_ == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    execve(cargv[0], cargv.data(), envp.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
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
        kill(pid_, SIGKILL);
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
  std::ifstream in("/proc/" + pid + "/stat");
  const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The state follows the parenthesised name, which may hold anything.
  const auto after = stat.rfind(") ");
  return stat.empty() || after == std::string::npos || stat.substr(after + 2, 1) == "Z";
}

}  // namespace ostrel::testing
