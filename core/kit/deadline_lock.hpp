#pragma once
// A lock with a deadline on a plain mutex and a condition variable: the steady-clock wait of a timed mutex is a
// system call that the thread checker does not follow, so it reported every later unlock as foreign.
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace ostrel::kit {

class DeadlineLock {
 public:
  bool try_lock_until(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lock(mu_);
    if (!free_.wait_until(lock, deadline, [this] { return !held_; })) return false;
    held_ = true;
    return true;
  }
  bool try_lock_for(std::chrono::steady_clock::duration wait) {
    return try_lock_until(std::chrono::steady_clock::now() + wait);
  }
  void unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    free_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable free_;
  bool held_ = false;
};

}  // namespace ostrel::kit
