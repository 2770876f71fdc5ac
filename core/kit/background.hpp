#pragma once
// Writes that run in the background (trace lines, logs, database rows) and that a short-lived process lets
// finish before it exits.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include "core/kit/async.hpp"

namespace ostrel::kit {

class BackgroundWrites {
 public:
  void begin();
  void end();
  std::size_t in_flight() const;
  // Completes once no write is in flight (at once when none is).
  Task<void> settle();
  // The same for a plain thread (the program's end): true once none is in flight, false at `limit`.
  bool wait_settled(std::chrono::milliseconds limit);

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::size_t count_ = 0;
  std::vector<std::shared_ptr<Notify>> waiters_;
};

BackgroundWrites& background_writes();

// Starts `task` as a tracked background write on a strand of its own, on the runtime unless another executor
// is given.
template <class T>
void spawn_write(Task<T> task, asio::any_io_executor executor = runtime().executor()) {
  background_writes().begin();
  asio::co_spawn(asio::make_strand(std::move(executor)), std::move(task), [](std::exception_ptr e, auto&&...) {
    detail::report_escaped(e);
    background_writes().end();
  });
}

}  // namespace ostrel::kit
