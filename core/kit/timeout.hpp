#pragma once
// Races an operation against the clock; losing the race cancels the operation.
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include "core/kit/clock.hpp"

namespace ostrel::kit {

namespace detail {
// One timed operation: the operation and the alarm both complete on the caller's strand, so whichever comes
// first decides, and the other is stopped without an exception or a second task.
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
}  // namespace detail

// The operation's result, or nothing when `ms` of the process clock passed first; the operation is then
// cancelled and has ended before this returns. An exception of the operation reaches the caller.
template <class T>
Task<std::optional<detail::Stored<T>>> with_timeout(Task<T> op, std::chrono::milliseconds ms) {
  using S = detail::Stored<T>;
  using Run = detail::TimedRun<S>;
  auto ex = co_await asio::this_coro::executor;
  auto clk = clock();
  auto started = clk->steady_ms();
  auto run = std::make_shared<Run>();
  // Named, not a temporary inside the co_await expression: g++ 12 mishandles such temporaries.
  auto init = [run, ex, ms, clk, started, op = std::move(op)](auto handler) mutable {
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
    // Armed one turn of the strand later: an operation that ended without waiting has its completion queued
    // ahead of this, and then needs no timer at all. The limit still counts from the call.
    asio::post(ex, [run, ex, ms, clk, started] {
      if (run->finished) return;
      auto left = ms - std::chrono::milliseconds(clk->steady_ms() - started);
      run->alarm = clk->start_alarm(ex, left, [run] {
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

}  // namespace ostrel::kit
