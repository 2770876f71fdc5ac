#include "core/kit/runtime.hpp"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/require.hpp>
#include <boost/asio/steady_timer.hpp>

namespace ostrel::kit {

struct Runtime::Guard {
  asio::executor_work_guard<asio::io_context::executor_type> work;
};

// Jobs still queued at stop are dropped; jobs already running finish, and stop waits for them.
// The first job starts a thread at once. Later jobs that find every thread busy wait a moment first: most
// blocking jobs are short, and the thread that finishes one takes the next, so a burst of them (the start-up's
// settings, folders and database) runs on the threads there are instead of starting one each. A job still
// waiting when the moment is over gets a thread of its own, so a long job never holds up the others for long.
class BlockingPool {
 public:
  // `timers` runs the grace timer; it must not be the pool's own context, whose threads may all be busy.
  BlockingPool(std::size_t limit, asio::any_io_executor timers);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Counts the job as waiting and starts a thread when the waiting jobs outnumber the idle threads.
  void arriving();
  // The job left the queue and runs on a pool thread; then it finished.
  void started();
  void finished();
  std::size_t threads() const;
  void stop();
  asio::io_context& context() { return io_; }

 private:
  // Under mu_: starts a thread when jobs wait that no idle thread will take.
  void grow_if_short();
  // Under mu_: arms the grace timer unless it is armed already.
  void arm_grace();

  const std::size_t limit_;
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  mutable std::mutex mu_;
  asio::steady_timer grace_;
  bool grace_armed_ = false;
  std::size_t waiting_ = 0;
  std::size_t busy_ = 0;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// The blocking pool's executor: the pool's own io_context executor that tells the pool of every job it
// queues, so that the pool can start a thread for it. Properties pass through to the inner executor.
template <class Inner>
class BlockingExecutor {
 public:
  BlockingExecutor(BlockingPool* pool, Inner inner) noexcept : pool_(pool), inner_(std::move(inner)) {}

  template <class Property>
  auto query(const Property& p) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> BlockingExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return {pool_, asio::require(inner_, p)};
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> BlockingExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return {pool_, asio::prefer(inner_, p)};
  }

  template <class F>
  void execute(F&& f) const {
    // A job that may run at once on the pool thread that hands it over never waits in the queue.
    if (asio::query(inner_, asio::execution::blocking) != asio::execution::blocking.never &&
        inner_.running_in_this_thread()) {
      inner_.execute(std::forward<F>(f));
      return;
    }
    pool_->arriving();
    inner_.execute([pool = pool_, f = std::decay_t<F>(std::forward<F>(f))]() mutable {
      pool->started();
      struct Done {
        BlockingPool* pool;
        ~Done() { pool->finished(); }
      } done{pool};
      std::move(f)();
    });
  }

  friend bool operator==(const BlockingExecutor& a, const BlockingExecutor& b) noexcept {
    return a.pool_ == b.pool_ && a.inner_ == b.inner_;
  }
  friend bool operator!=(const BlockingExecutor& a, const BlockingExecutor& b) noexcept { return !(a == b); }

 private:
  BlockingPool* pool_;
  Inner inner_;
};

// The workers' executor under every task strand: whatever a worker hands to it runs on that worker next (its
// private queue), whether or not the caller asked for a fork, as post and co_spawn do. The strand re-schedules
// itself through it after each batch of handlers; waking another worker for that costs two context switches a
// hop, and the other workers go back to sleep anyway. Threads outside the workers still wake one.
template <class Inner>
class ContinuingExecutor {
 public:
  explicit ContinuingExecutor(Inner inner) noexcept : inner_(std::move(inner)) {}

  template <class Property>
  auto query(const Property& p) const noexcept -> decltype(asio::query(std::declval<const Inner&>(), p)) {
    return asio::query(inner_, p);
  }
  template <class Property>
  auto require(const Property& p) const
      -> ContinuingExecutor<std::decay_t<decltype(asio::require(std::declval<const Inner&>(), p))>> {
    return ContinuingExecutor<std::decay_t<decltype(asio::require(inner_, p))>>(asio::require(inner_, p));
  }
  template <class Property>
  auto prefer(const Property& p) const
      -> ContinuingExecutor<std::decay_t<decltype(asio::prefer(std::declval<const Inner&>(), p))>> {
    return ContinuingExecutor<std::decay_t<decltype(asio::prefer(inner_, p))>>(asio::prefer(inner_, p));
  }

  template <class F>
  void execute(F&& f) const {
    asio::require(inner_, asio::execution::relationship.continuation).execute(std::forward<F>(f));
  }

  friend bool operator==(const ContinuingExecutor& a, const ContinuingExecutor& b) noexcept {
    return a.inner_ == b.inner_;
  }
  friend bool operator!=(const ContinuingExecutor& a, const ContinuingExecutor& b) noexcept { return !(a == b); }

 private:
  Inner inner_;
};

namespace {
// Blocking work (files, SQLite, platform calls, image encoding) is mostly waiting; allow a generous pool.
constexpr std::size_t kBlockingThreadLimit = 16;
// How long a job waits for a busy thread before it gets one of its own: longer than a short job (a settings
// read, a small query) takes, short beside the waits of the long ones (a child program, a slow disk).
constexpr auto kGrowGrace = std::chrono::milliseconds(2);
}  // namespace

BlockingPool::BlockingPool(std::size_t limit, asio::any_io_executor timers)
    : limit_(limit), work_(asio::make_work_guard(io_)), grace_(std::move(timers)) {}

BlockingPool::~BlockingPool() { stop(); }

void BlockingPool::arriving() {
  std::lock_guard lock(mu_);
  ++waiting_;
  if (stopped_ || threads_.size() >= limit_ || waiting_ <= threads_.size() - busy_) return;
  if (threads_.empty()) {
    try {
      threads_.emplace_back([this] { io_.run(); });
    } catch (const std::system_error&) {
      // Without a thread the job could never run, so the caller hears of it.
      --waiting_;
      throw;
    }
    return;
  }
  arm_grace();
}

void BlockingPool::arm_grace() {
  if (grace_armed_) return;
  grace_armed_ = true;
  grace_.expires_after(kGrowGrace);
  grace_.async_wait([this](const boost::system::error_code& ec) {
    std::lock_guard lock(mu_);
    grace_armed_ = false;
    if (ec || stopped_) return;
    grow_if_short();
  });
}

void BlockingPool::grow_if_short() {
  if (threads_.size() >= limit_ || waiting_ <= threads_.size() - busy_) return;
  try {
    threads_.emplace_back([this] { io_.run(); });
  } catch (const std::system_error&) {
    // A running thread takes the job later.
  }
  // Jobs that waited as long and still find no idle thread each get one after another moment.
  if (threads_.size() < limit_ && waiting_ > threads_.size() - busy_) arm_grace();
}

void BlockingPool::started() {
  std::lock_guard lock(mu_);
  --waiting_;
  ++busy_;
}

void BlockingPool::finished() {
  std::lock_guard lock(mu_);
  --busy_;
}

std::size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_.size();
}

void BlockingPool::stop() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    threads.swap(threads_);
    grace_.cancel();
  }
  work_.reset();
  io_.stop();
  for (auto& t : threads) t.join();
}

Runtime::Runtime(std::size_t workers)
    : workers_(workers == 0 ? 1 : workers),
      io_(static_cast<int>(workers_)),
      blocking_(std::make_unique<BlockingPool>(kBlockingThreadLimit, io_.get_executor())),
      guard_(std::make_unique<Guard>(Guard{asio::make_work_guard(io_)})) {
  worker_threads_ = std::make_unique<asio::thread_pool>(workers_);
  for (std::size_t i = 0; i < workers_; ++i) {
    asio::post(*worker_threads_, [this] { io_.run(); });
  }
}

Runtime::~Runtime() { shutdown(); }

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }
asio::any_io_executor Runtime::task_executor() {
  return asio::make_strand(ContinuingExecutor<asio::io_context::executor_type>(io_.get_executor()));
}
std::size_t Runtime::blocking_threads() const { return blocking_->threads(); }

bool Runtime::in_blocking_pool() const {
  return blocking_ && blocking_->context().get_executor().running_in_this_thread();
}

asio::any_io_executor Runtime::blocking_executor() {
  return BlockingExecutor<asio::io_context::executor_type>(blocking_.get(), blocking_->context().get_executor());
}

void Runtime::shutdown() {
  if (stopped_) return;
  stopped_ = true;
  guard_.reset();
  io_.stop();
  worker_threads_->join();
  blocking_->stop();
}

std::size_t worker_count_from_env() {
  if (const char* v = std::getenv(kWorkersEnv); v != nullptr) {
    std::size_t n = 0;
    const char* end = v + std::strlen(v);
    auto [p, ec] = std::from_chars(v, end, n);
    if (ec != std::errc() || p != end || n == 0 || n > kMaxWorkers) return 0;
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
