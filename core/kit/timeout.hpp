#pragma once
// Races an operation against the clock or a notification; losing the race cancels the operation. Work that
// runs on a strand of its own (a socket's) is never cancelled from here: it is cut instead, see `cut_after`.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <utility>
#include <vector>

#include "core/kit/clock.hpp"

namespace ostrel::kit {

namespace detail {
// One raced operation: the operation and its rival (an alarm, a notification) both complete on the caller's
// strand, so whichever comes first decides, and the other is stopped without an exception or a second task.
template <class S>
struct TimedRun {
  std::mutex mu;  // OnceHandler's rule; never contended, everything here runs on the caller's strand
  OnceHandler<> waiter;
  asio::cancellation_signal stop;
  std::shared_ptr<Alarm> alarm;
  std::exception_ptr error;
  std::optional<S> value;
  bool finished = false;
  bool timed_out = false;
};

// Runs `op` on the caller's strand against the rival that `start_rival(ex, due)` arms one turn of the strand
// later (an operation that ended without waiting has its completion queued ahead of that, and then needs no
// rival at all). Nothing when the rival went off first; the operation is then cancelled and has ended.
template <class T, class StartRival>
Task<std::optional<Stored<T>>> race(Task<T> op, StartRival start_rival) {
  using S = Stored<T>;
  using Run = TimedRun<S>;
  auto ex = co_await asio::this_coro::executor;
  auto run = std::make_shared<Run>();
  // Named, not a temporary inside the co_await expression: g++ 12 mishandles such temporaries.
  auto init = [run, ex, op = std::move(op), start_rival = std::move(start_rival)](auto handler) mutable {
    {
      std::lock_guard lock(run->mu);
      std::weak_ptr<Run> weak = run;
      // The caller giving up is passed on to the operation, which then ends as it would on a timeout.
      run->waiter.arm(std::move(handler), [weak] {
        if (auto r = weak.lock()) r->stop.emit(asio::cancellation_type::terminal);
      });
    }
    asio::co_spawn(ex, std::move(op),
                   asio::bind_cancellation_slot(run->stop.slot(), [run](std::exception_ptr e, auto... v) {
                     std::lock_guard lock(run->mu);
                     run->finished = true;
                     if (run->alarm) run->alarm->cancel();
                     run->alarm.reset();
                     run->error = e;
                     if constexpr (sizeof...(v) == 0) {
                       run->value.emplace();
                     } else {
                       if (!e) run->value.emplace(std::move(v)...);
                     }
                     run->waiter.complete();
                   }));
    asio::post(ex, [run, ex, start_rival = std::move(start_rival)]() mutable {
      if (run->finished) return;
      run->alarm = start_rival(ex, [run] {
        if (run->finished) return;
        run->timed_out = true;
        run->stop.emit(asio::cancellation_type::terminal);
      });
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init), asio::use_awaitable);
  if (run->timed_out) co_return std::nullopt;
  if (run->error) std::rethrow_exception(run->error);
  co_return std::move(run->value);
}

// A notification wait shaped as an alarm, so that it can be a race's rival.
class NotifyRival : public Alarm {
 public:
  explicit NotifyRival(std::shared_ptr<Notify> n) : n_(std::move(n)) {}
  void cancel() override { n_->cancel(); }

 private:
  std::shared_ptr<Notify> n_;
};

template <class S>
struct CutRun {
  std::mutex mu;  // the completion and the alarm both run on the caller's strand; the cut may come from its slot
  OnceHandler<> waiter;
  std::move_only_function<void()> cut;
  std::shared_ptr<Alarm> alarm;
  std::exception_ptr error;
  std::optional<S> value;
  bool finished = false;
  bool was_cut = false;

  // Call with `mu` held.
  void cut_once() {
    if (finished || was_cut) return;
    was_cut = true;
    cut();
  }
};
}  // namespace detail

// The operation's result, or nothing when `ms` of the process clock passed first; the operation is then
// cancelled and has ended before this returns. An exception of the operation reaches the caller.
template <class T>
Task<std::optional<detail::Stored<T>>> with_timeout(Task<T> op, std::chrono::milliseconds ms) {
  auto clk = clock();
  auto started = clk->steady_ms();
  // The limit counts from the call, not from when the alarm is armed.
  auto start_alarm = [clk, started, ms](asio::any_io_executor ex, std::move_only_function<void()> due) {
    auto left = ms - std::chrono::milliseconds(clk->steady_ms() - started);
    return clk->start_alarm(std::move(ex), left, std::move(due));
  };
  return detail::race(std::move(op), std::move(start_alarm));
}

// A time limit whose time can stand still: while a hold lasts (a box waiting for the user's answer), the limit
// does not run, and it goes on with what was left once the last hold ends. Counts from its making; used by one
// `within` at a time, whose strand also takes and ends the holds.
class TimeLimit : public std::enable_shared_from_this<TimeLimit> {
 public:
  explicit TimeLimit(std::chrono::milliseconds ms, std::shared_ptr<Clock> clk = clock())
      : clock_(std::move(clk)), total_(ms), left_(ms), since_ms_(clock_->steady_ms()) {}
  TimeLimit(const TimeLimit&) = delete;
  TimeLimit& operator=(const TimeLimit&) = delete;

  std::chrono::milliseconds total() const { return total_; }

  // Stops the limit's time until it is destroyed.
  class Hold {
   public:
    explicit Hold(std::shared_ptr<TimeLimit> limit) : limit_(std::move(limit)) {
      if (limit_) limit_->pause();
    }
    ~Hold() {
      if (limit_) limit_->resume();
    }
    Hold(Hold&& other) noexcept : limit_(std::move(other.limit_)) {}
    Hold& operator=(Hold&&) = delete;
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;

   private:
    std::shared_ptr<TimeLimit> limit_;
  };
  [[nodiscard]] Hold hold() { return Hold(shared_from_this()); }

  // The call's effect is under way: from now on the limit never goes off. False, and nothing changed, when it
  // has gone off already, so that a call is either cut before its effect or answers with it. Any thread.
  bool settle() {
    std::lock_guard lock(mu_);
    if (fired_) return false;
    settled_ = true;
    return true;
  }

  // Goes off now, as if its time had run out (the user stopped the call): the call is cut the way its time cuts
  // it, once no hold lasts, and a box that holds it closes as declined. Cut between races, the next one goes off
  // at once. Nothing once the call's effect is under way or the limit has gone off. Any thread.
  void cut() {
    std::lock_guard lock(mu_);
    if (settled_ || fired_ || cut_) return;
    cut_ = true;
    cut_flag_->store(true);
    if (!due_) return;
    // The alarm belongs to the race's strand.
    asio::post(ex_, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      std::lock_guard l(self->mu_);
      if (!self->due_ || self->holds_ > 0) return;
      self->stop_locked();
      self->start_locked();
    });
  }
  // The limit went off because it was cut, not because its time ran out.
  bool was_cut() const {
    std::lock_guard lock(mu_);
    return cut_;
  }
  // Set once the limit is cut: a box shown under the limit watches it.
  std::shared_ptr<const std::atomic<bool>> cut_flag() const { return cut_flag_; }

  // The race's rival: `due` runs on `ex` once the time left has run while no hold lasted.
  std::shared_ptr<Alarm> arm(asio::any_io_executor ex, std::move_only_function<void()> due) {
    std::lock_guard lock(mu_);
    ex_ = std::move(ex);
    due_ = std::make_shared<std::move_only_function<void()>>(std::move(due));
    if (holds_ == 0) start_locked();
    return std::make_shared<Rival>(weak_from_this());
  }

 private:
  class Rival : public Alarm {
   public:
    explicit Rival(std::weak_ptr<TimeLimit> limit) : limit_(std::move(limit)) {}
    void cancel() override {
      if (auto l = limit_.lock()) l->disarm();
    }

   private:
    std::weak_ptr<TimeLimit> limit_;
  };

  // Call with `mu_` held. Each alarm carries its generation: one stopped after it went off does nothing.
  void start_locked() {
    if (!due_) return;
    const auto left = cut_ ? std::chrono::milliseconds(0)
                           : std::max(left_ - std::chrono::milliseconds(clock_->steady_ms() - since_ms_),
                                      std::chrono::milliseconds(0));
    const auto generation = ++generation_;
    std::weak_ptr<TimeLimit> weak = weak_from_this();
    alarm_ = clock_->start_alarm(ex_, left, [weak, generation] {
      auto self = weak.lock();
      if (!self) return;
      std::shared_ptr<std::move_only_function<void()>> due;
      {
        std::lock_guard lock(self->mu_);
        if (generation != self->generation_ || self->holds_ > 0 || !self->due_ || self->settled_) return;
        due = std::exchange(self->due_, nullptr);
        self->fired_ = true;
        self->alarm_.reset();
      }
      (*due)();
    });
  }
  void stop_locked() {
    ++generation_;
    if (alarm_) std::exchange(alarm_, nullptr)->cancel();
  }
  void pause() {
    std::lock_guard lock(mu_);
    if (holds_++ > 0) return;
    left_ -= std::chrono::milliseconds(clock_->steady_ms() - since_ms_);
    if (left_ < std::chrono::milliseconds(0)) left_ = std::chrono::milliseconds(0);
    stop_locked();
  }
  void resume() {
    std::lock_guard lock(mu_);
    if (--holds_ > 0) return;
    since_ms_ = clock_->steady_ms();
    start_locked();
  }
  void disarm() {
    std::lock_guard lock(mu_);
    due_.reset();
    stop_locked();
  }

  mutable std::mutex mu_;  // the race's strand takes every call but `settle` and `cut`; hardly contended
  std::shared_ptr<Clock> clock_;
  std::chrono::milliseconds total_;
  std::chrono::milliseconds left_;  // as of since_ms_
  std::int64_t since_ms_;           // when the time last started running
  int holds_ = 0;
  std::uint64_t generation_ = 0;
  bool fired_ = false;
  bool settled_ = false;
  bool cut_ = false;
  std::shared_ptr<std::atomic<bool>> cut_flag_ = std::make_shared<std::atomic<bool>>(false);
  asio::any_io_executor ex_;
  std::shared_ptr<std::move_only_function<void()>> due_;
  std::shared_ptr<Alarm> alarm_;
};

// The user's stop for the tool calls of one answer: each call ties its limit to it, and a stop cuts them as
// their own time would. Any thread.
class StopSwitch {
 public:
  // A limit tied after the stop is cut at once.
  void tie(const std::shared_ptr<TimeLimit>& limit) {
    {
      std::lock_guard lock(mu_);
      if (!stopped_) {
        limits_.push_back(limit);
        return;
      }
    }
    limit->cut();
  }
  void stop() {
    std::vector<std::weak_ptr<TimeLimit>> limits;
    {
      std::lock_guard lock(mu_);
      stopped_ = true;
      limits.swap(limits_);
    }
    for (auto& weak : limits)
      if (auto limit = weak.lock()) limit->cut();
  }
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  mutable std::mutex mu_;
  bool stopped_ = false;
  std::vector<std::weak_ptr<TimeLimit>> limits_;
};

// The operation's result, or nothing when `limit` ran out first (its holds not counted); the operation is then
// cancelled and has ended before this returns. An exception of the operation reaches the caller.
template <class T>
Task<std::optional<detail::Stored<T>>> within(Task<T> op, std::shared_ptr<TimeLimit> limit) {
  auto start_alarm = [limit](asio::any_io_executor ex, std::move_only_function<void()> due) {
    return limit->arm(std::move(ex), std::move(due));
  };
  return detail::race(std::move(op), std::move(start_alarm));
}

// The operation's result, or nothing when `stop` was notified first (or is already); the operation is then
// cancelled and has ended before this returns. `stop` is used up by the call: it is cancelled when the
// operation wins.
template <class T>
Task<std::optional<detail::Stored<T>>> unless_notified(Task<T> op, std::shared_ptr<Notify> stop) {
  auto start_wait = [stop](asio::any_io_executor ex, std::move_only_function<void()> due) -> std::shared_ptr<Alarm> {
    stop->async_wait(asio::bind_executor(ex, [due = std::move(due)](error_code ec) mutable {
      if (!ec) due();
    }));
    return std::make_shared<detail::NotifyRival>(stop);
  };
  return detail::race(std::move(op), std::move(start_wait));
}

// What an operation run by `cut_after` gave, and whether it was cut on its way.
template <class S>
struct CutOutcome {
  S value;
  bool cut = false;
};

// For work that must not be cancelled from the caller's strand, as it runs on a strand of its own (a
// socket's): the operation always runs to its end. When `ms` of the process clock pass first, or the caller
// gives up, `cut` runs once on the caller's strand and must make the operation end soon (by closing its socket,
// say); the wait goes on until it has. An exception of the operation reaches the caller.
template <class T>
Task<CutOutcome<detail::Stored<T>>> cut_after(Task<T> op, std::chrono::milliseconds ms,
                                              std::move_only_function<void()> cut) {
  using S = detail::Stored<T>;
  using Run = detail::CutRun<S>;
  auto ex = co_await asio::this_coro::executor;
  auto clk = clock();
  auto run = std::make_shared<Run>();
  run->cut = std::move(cut);
  // Named, not a temporary inside the co_await expression: g++ 12 mishandles such temporaries.
  auto init = [run, ex, ms, clk, op = std::move(op)](auto handler) mutable {
    std::lock_guard lock(run->mu);
    std::weak_ptr<Run> weak = run;
    run->waiter.arm(std::move(handler), [weak] {
      if (auto r = weak.lock()) {
        std::lock_guard l(r->mu);
        r->cut_once();
      }
    });
    // No cancellation slot is bound: nothing reaches the operation's strand but the cut.
    asio::co_spawn(ex, std::move(op), [run](std::exception_ptr e, auto... v) {
      std::lock_guard lock(run->mu);
      run->finished = true;
      if (run->alarm) run->alarm->cancel();
      run->alarm.reset();
      run->error = e;
      if constexpr (sizeof...(v) == 0) {
        run->value.emplace();
      } else {
        if (!e) run->value.emplace(std::move(v)...);
      }
      run->waiter.complete();
    });
    // The operation starts one turn of the strand later, so its completion cannot come before this.
    run->alarm = clk->start_alarm(ex, ms, [run] {
      std::lock_guard l(run->mu);
      run->cut_once();
    });
  };
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(init), asio::use_awaitable);
  if (run->error) std::rethrow_exception(run->error);
  co_return CutOutcome<S>{std::move(*run->value), run->was_cut};
}

}  // namespace ostrel::kit
