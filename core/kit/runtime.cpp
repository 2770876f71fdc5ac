#include "core/kit/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace ostrel::kit {

struct Runtime::Guard {
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

namespace {
std::size_t blocking_threads() {
  // Blocking work (files, SQLite, platform calls, image encoding) is mostly waiting; keep a generous pool.
  return 16;
}
}  // namespace

Runtime::Runtime(std::size_t workers)
    : workers_(workers == 0 ? 1 : workers),
      io_(static_cast<int>(workers_)),
      guard_(std::make_unique<Guard>(Guard{asio::make_work_guard(io_)})) {
  worker_threads_ = std::make_unique<asio::thread_pool>(workers_);
  for (std::size_t i = 0; i < workers_; ++i) {
    asio::post(*worker_threads_, [this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }
asio::any_io_executor Runtime::task_executor() { return asio::make_strand(io_.get_executor()); }
asio::any_io_executor Runtime::blocking_executor() {
  // A short run (a usage message, a typed request) should not pay for threads it never uses.
  std::call_once(blocking_started_, [this] {
    blocking_ = std::make_unique<asio::thread_pool>(blocking_threads());
    blocking_started_flag_ = true;
  });
  return blocking_->get_executor();
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  worker_threads_->join();
  // A pool never used is replaced by one without threads, so that late jobs are dropped as by a stopped pool.
  std::call_once(blocking_started_, [this] { blocking_ = std::make_unique<asio::thread_pool>(0); });
  blocking_->stop();
  blocking_->join();
}

std::size_t worker_count_from_env() {
  if (const char* v = std::getenv(kWorkersEnv); v != nullptr) {
    std::size_t n = 0;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, n);
    if (ec != std::errc() || p != end || n == 0) return 0;
    return n;
  }
  auto hw = std::thread::hardware_concurrency();
  return hw == 0 ? 1 : hw;
}

Runtime& runtime() {
  // Stopped at exit but never destroyed: threads of the program's own (the store's writer, device threads) may
  // still hand completions to it while the process ends, and a stopped context takes them safely.
  static Runtime* rt = [] {
    auto n = worker_count_from_env();
    auto* r = new Runtime(n == 0 ? std::size_t{1} : n);
    std::atexit([] { runtime().shutdown(); });
    return r;
  }();
  return *rt;
}

}  // namespace ostrel::kit
