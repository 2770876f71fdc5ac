#pragma once
// The process-wide asynchronous runtime: worker threads for tasks and a separate pool for blocking work.
#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

namespace ostrel::kit {

namespace asio = boost::asio;

// Name of the environment override for the worker count.
inline constexpr const char* kWorkersEnv = "OSTREL_WORKER_THREADS";

// Threads for blocking work, started as work arrives, up to a limit: the first job starts a thread at once; a
// later job that finds every thread busy waits a moment (2 ms, timed on the workers) for one to come free, and
// only when it still waits does it start one of its own. A burst of short jobs thus runs on the threads there
// are, and a long job holds up the others for no more than that moment.
class BlockingPool;

class Runtime {
 public:
  explicit Runtime(std::size_t workers);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor();
  // A new strand on the workers: each task gets its own, so that its awaitable operators, cancellation slots
  // and waits are only ever touched by one thread at a time.
  asio::any_io_executor task_executor();
  // The blocking pool; its threads start as its jobs arrive (see BlockingPool).
  asio::any_io_executor blocking_executor();
  std::size_t workers() const { return workers_; }
  bool blocking_pool_started() const { return blocking_threads() > 0; }
  // How many blocking-pool threads run now (none after shutdown).
  std::size_t blocking_threads() const;
  // Whether the calling thread is one of the blocking pool's.
  bool in_blocking_pool() const;
  // Stops the workers; blocking jobs already running finish on their own.
  void shutdown();

 private:
  std::size_t workers_;
  asio::io_context io_;
  std::unique_ptr<asio::thread_pool> worker_threads_;
  std::unique_ptr<BlockingPool> blocking_;
  bool stopped_ = false;
  struct Guard;
  std::unique_ptr<Guard> guard_;
};

// The most workers an override may ask for: far above any processor count the program meets, well below the
// thread count at which the system refuses to start one more.
inline constexpr std::size_t kMaxWorkers = 256;

// Worker count: the environment override when it is a decimal count from 1 to kMaxWorkers, else the processor
// count, at least 1. Returns 0 when the override is set but not such a count, which the caller refuses.
std::size_t worker_count_from_env();

// The process-wide runtime, created on first use with worker_count_from_env() workers (at least 1).
Runtime& runtime();

}  // namespace ostrel::kit
