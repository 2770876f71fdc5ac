#pragma once
// The injectable clock: wall time, monotonic time and sleeping. Tests install a manual clock so that no
// test waits out a real timing constant.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>
#include <memory>

#include "core/kit/async.hpp"

namespace ostrel::kit {

// A pending call started by Clock::start_alarm.
class Alarm {
 public:
  virtual ~Alarm() = default;
  // Stops the alarm if it has not gone off; call it on the executor the alarm was started with.
  virtual void cancel() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since the Unix epoch.
  virtual std::int64_t now_ms() = 0;
  // Monotonic milliseconds from an arbitrary origin.
  virtual std::int64_t steady_ms() = 0;
  // Completes after `ms` milliseconds of this clock; cancellable.
  virtual Task<void> sleep(std::chrono::milliseconds ms) = 0;
  // Runs `due` on `ex` once `ms` milliseconds of this clock have passed, unless cancelled first. Unlike an
  // abandoned `sleep`, a cancelled alarm throws nothing, which keeps racing work against the clock cheap.
  virtual std::shared_ptr<Alarm> start_alarm(asio::any_io_executor ex, std::chrono::milliseconds ms,
                                             std::move_only_function<void()> due) = 0;
  // Blocks the calling thread (one of the program's own threads, never a runtime worker) for `ms` of this clock.
  virtual void sleep_thread(std::chrono::milliseconds ms);
};

std::shared_ptr<Clock> system_clock();

// A clock that moves only when told to. Sleepers wake when `advance` passes their deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(std::int64_t start_ms = 1'700'000'000'000);
  std::int64_t now_ms() override;
  std::int64_t steady_ms() override;
  Task<void> sleep(std::chrono::milliseconds ms) override;
  std::shared_ptr<Alarm> start_alarm(asio::any_io_executor ex, std::chrono::milliseconds ms,
                                     std::move_only_function<void()> due) override;
  // Returns once `advance` has passed the deadline; counted among the sleepers meanwhile.
  void sleep_thread(std::chrono::milliseconds ms) override;
  void advance(std::chrono::milliseconds ms);
  void set_now_ms(std::int64_t ms);
  // Number of sleepers that have not woken yet (lets a test wait until a task has started sleeping).
  std::size_t sleepers() const;
  // The same, counting only those due within `ms` from now: a test's own short waits, apart from long
  // background alarms that another part of the process may arm at any moment.
  std::size_t sleepers_within(std::chrono::milliseconds ms) const;
  // Whether a sleeper is due exactly `left` from now: tells a test which timer is armed, where a write's own
  // limit may be pending beside it.
  bool has_sleeper(std::chrono::milliseconds left) const;

 private:
  struct Sleeper {
    std::int64_t deadline;
    std::shared_ptr<Notify> n;
  };
  // Registers a sleeper; nothing when `ms` has passed already.
  std::shared_ptr<Notify> add_sleeper(std::chrono::milliseconds ms);
  mutable std::mutex mu_;
  std::int64_t wall_;
  std::int64_t steady_ = 0;
  std::vector<Sleeper> sleepers_;
  std::condition_variable thread_wake_;
  std::vector<std::int64_t> thread_deadlines_;
};

// The process-wide clock (the system clock unless a test installed another).
std::shared_ptr<Clock> clock();
void set_clock(std::shared_ptr<Clock> c);

inline std::int64_t now_ms() { return clock()->now_ms(); }
inline Task<void> sleep_ms(std::int64_t ms) { return clock()->sleep(std::chrono::milliseconds(ms)); }

}  // namespace ostrel::kit
