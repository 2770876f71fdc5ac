#pragma once
// An asynchronous lock that serves its waiters in the order they came. Unlocking hands the lock straight to the
// oldest waiter, so no later caller can overtake one that is already queued.
#include <algorithm>
#include <deque>
#include <memory>
#include <mutex>

#include "core/kit/async.hpp"

namespace ostrel::kit {

class FifoLock {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(FifoLock* lock) : lock_(lock) {}
    Guard(Guard&& o) noexcept : lock_(std::exchange(o.lock_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      release();
      lock_ = std::exchange(o.lock_, nullptr);
      return *this;
    }
    ~Guard() { release(); }
    void release() {
      if (lock_) std::exchange(lock_, nullptr)->unlock();
    }

   private:
    FifoLock* lock_ = nullptr;
  };

  // Waits for the lock; cancellable (the waiter leaves the queue, or passes on a lock handed to it meanwhile).
  Task<Guard> lock() {
    auto turn = Notify::make();
    {
      std::lock_guard l(mu_);
      if (!held_) {
        held_ = true;
        co_return Guard(this);
      }
      queue_.push_back(turn);
    }
    if (!co_await turn->wait()) {
      bool handed = false;
      {
        std::lock_guard l(mu_);
        auto it = std::find(queue_.begin(), queue_.end(), turn);
        if (it != queue_.end()) {
          queue_.erase(it);
        } else {
          handed = true;
        }
      }
      if (handed) unlock();
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    co_return Guard(this);
  }

  bool held() const {
    std::lock_guard l(mu_);
    return held_;
  }

 private:
  void unlock() {
    std::shared_ptr<Notify> next;
    {
      std::lock_guard l(mu_);
      if (queue_.empty()) {
        held_ = false;
        return;
      }
      next = queue_.front();
      queue_.pop_front();
    }
    next->notify();
  }

  mutable std::mutex mu_;
  bool held_ = false;
  std::deque<std::shared_ptr<Notify>> queue_;
};

}  // namespace ostrel::kit
