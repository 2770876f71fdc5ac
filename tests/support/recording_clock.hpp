#pragma once
// A manual clock whose thread sleeps return at once, each moving the clock on and noting what the test asks to
// see at that moment (how many keys were injected so far, say).
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "core/kit/clock.hpp"

namespace ostrel::testing {

class RecordingClock : public kit::ManualClock {
 public:
  explicit RecordingClock(std::function<std::size_t()> probe = {}) : probe_(std::move(probe)) {}
  void sleep_thread(std::chrono::milliseconds ms) override {
    {
      std::lock_guard lock(mu_);
      sleeps_.emplace_back(ms.count(), probe_ ? probe_() : 0);
    }
    advance(ms);
  }
  // Each sleep in order: its length in milliseconds and the probe's answer when it began.
  std::vector<std::pair<long, std::size_t>> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  std::function<std::size_t()> probe_;
  mutable std::mutex mu_;
  std::vector<std::pair<long, std::size_t>> sleeps_;
};

// A manual clock on which every sleep, of a task or of a thread, returns at once and moves the clock on: a
// seconds-long wait of the program costs a test nothing.
class PassingClock : public kit::ManualClock {
 public:
  kit::Task<void> sleep(std::chrono::milliseconds ms) override {
    advance(ms);
    co_return;
  }
  void sleep_thread(std::chrono::milliseconds ms) override { advance(ms); }
};

// Installs the clock for the object's lifetime.
class ScopedClock {
 public:
  explicit ScopedClock(std::shared_ptr<kit::Clock> clock) { kit::set_clock(std::move(clock)); }
  ~ScopedClock() { kit::set_clock(kit::system_clock()); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

}  // namespace ostrel::testing
