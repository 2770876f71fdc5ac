// SIGINT, SIGTERM and SIGHUP (a closed terminal): the handler only writes the signal's number into a pipe; a thread
// of its own reads it and runs the end, so that the end may take locks, allocate and wait as any thread does.
#include "platform/end_requests.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace ostrel::platform::end_requests {

namespace {

struct Installed {
  std::mutex mu;
  std::function<void()> end;
  std::chrono::milliseconds limit{0};
};

Installed& installed() {
  static auto* i = new Installed();  // the end may come during static destruction
  return *i;
}

int g_pipe[2] = {-1, -1};

void on_signal(int sig) {
  const int saved = errno;
  const char byte = static_cast<char>(sig);
  [[maybe_unused]] auto n = ::write(g_pipe[1], &byte, 1);
  errno = saved;
}

// Runs the end for at most its limit, then ends the process the signal's own way.
[[noreturn]] void end_by(int sig) {
  std::function<void()> end;
  std::chrono::milliseconds limit{0};
  {
    std::lock_guard lock(installed().mu);
    end = installed().end;
    limit = installed().limit;
  }
  if (end) {
    struct Done {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
    };
    auto done = std::make_shared<Done>();
    try {
      std::thread([end = std::move(end), done] {
        end();
        std::lock_guard lock(done->mu);
        done->done = true;
        done->cv.notify_all();
      }).detach();
      std::unique_lock lock(done->mu);
      done->cv.wait_for(lock, limit, [&] { return done->done; });
    } catch (...) {
    }
  }
  ::signal(sig, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, sig);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  ::raise(sig);
  ::_exit(128 + sig);
}

void watch() {
  for (;;) {
    char byte = 0;
    const auto n = ::read(g_pipe[0], &byte, 1);
    if (n == 1) end_by(static_cast<unsigned char>(byte));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
  }
}

}  // namespace

void install(std::function<void()> end, std::chrono::milliseconds limit) {
  {
    std::lock_guard lock(installed().mu);
    installed().end = std::move(end);
    installed().limit = limit;
  }
  static std::once_flag once;
  std::call_once(once, [] {
    if (::pipe2(g_pipe, O_CLOEXEC) != 0) return;
    std::thread(watch).detach();
    struct sigaction sa{};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
      // A signal the program was started to ignore (a job in the shell's background, nohup) stays ignored.
      struct sigaction old{};
      if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

}  // namespace ostrel::platform::end_requests
