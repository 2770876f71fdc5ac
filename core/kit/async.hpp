#pragma once
// Small asynchronous building blocks shared by every subsystem: a one-shot notification that can be
// completed from any thread, running a function on the blocking pool, and driving a task to completion.
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/kit/panic.hpp"
#include "core/kit/runtime.hpp"

namespace ostrel::kit {

template <class T>
using Task = asio::awaitable<T>;
using error_code = boost::system::error_code;

namespace detail {

// Completes a type-erased handler once, from any thread, on the handler's own executor (the waiting task's
// strand). The waiter's cancellation slot belongs to that strand, and the caller may be the slot's own cancel
// handler: the slot is therefore cleared there, in the posted completion, never from the completing thread.
template <class... Args>
class OnceHandler {
 public:
  // Stores the handler and hooks its cancellation slot to `on_cancel`, which must take the owner's lock.
  template <class Handler, class OnCancel>
  void arm(Handler h, OnCancel on_cancel) {
    ex_ = asio::get_associated_executor(h, runtime().executor());
    slot_ = asio::get_associated_cancellation_slot(h);
    if (slot_.is_connected()) {
      slot_.assign([on_cancel = std::move(on_cancel)](asio::cancellation_type) mutable { on_cancel(); });
    }
    fn_ = [h = std::move(h)](Args... a) mutable { std::move(h)(std::move(a)...); };
  }
  bool armed() const { return static_cast<bool>(fn_); }

  // Must be called with the owner's lock held; the handler runs later, outside the lock.
  void complete(Args... args) {
    if (!fn_) return;
    asio::post(ex_, [fn = std::move(fn_), slot = std::exchange(slot_, {}), ... a = std::move(args)]() mutable {
      if (slot.is_connected()) slot.clear();
      fn(std::move(a)...);
    });
    fn_ = nullptr;
  }

 private:
  asio::any_io_executor ex_;
  asio::cancellation_slot slot_;
  std::move_only_function<void(Args...)> fn_;
};

}  // namespace detail

// A one-shot notification with at most one waiter. Waiting is cancellable (the waiter then sees
// operation_aborted); notifying before the wait makes the wait complete at once.
class Notify : public std::enable_shared_from_this<Notify> {
 public:
  static std::shared_ptr<Notify> make() { return std::make_shared<Notify>(); }

  void notify() {
    std::lock_guard lock(mu_);
    fired_ = true;
    waiter_.complete(error_code{});
  }
  // Abandons the wait: a pending one ends with operation_aborted, and the notification counts as done with.
  void cancel() {
    std::lock_guard lock(mu_);
    fired_ = true;
    waiter_.complete(asio::error::operation_aborted);
  }
  bool fired() const {
    std::lock_guard lock(mu_);
    return fired_;
  }

  template <class Token = asio::use_awaitable_t<>>
  auto async_wait(Token&& token = {}) {
    return asio::async_initiate<Token, void(error_code)>(
        [self = shared_from_this()](auto handler) {
          std::lock_guard lock(self->mu_);
          std::weak_ptr<Notify> weak = self;
          self->waiter_.arm(std::move(handler), [weak] {
            if (auto s = weak.lock()) s->cancel();
          });
          if (self->fired_) self->waiter_.complete(error_code{});
        },
        token);
  }

  // Awaits the notification; returns false when the wait was cancelled.
  Task<bool> wait() {
    auto token = asio::as_tuple(asio::use_awaitable);
    std::tuple<error_code> r = co_await async_wait(token);
    co_return !std::get<0>(r);
  }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
  detail::OnceHandler<error_code> waiter_;
};

namespace detail {
template <class R>
using Stored = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
}

// Runs `f` on the blocking pool and resumes the caller on its own executor with the result.
// Cancelling the await abandons the job: it finishes on its own and its result is discarded.
template <class F, class R = std::invoke_result_t<F&>>
Task<R> blocking(F f) {
  using S = detail::Stored<R>;
  struct State {
    std::mutex mu;
    detail::OnceHandler<std::exception_ptr, std::optional<S>> h;
  };
  auto state = std::make_shared<State>();
  auto token = asio::as_tuple(asio::use_awaitable);
  // Named, not a temporary inside the co_await expression: g++ 12 mishandles such temporaries.
  auto init = [state, f = std::move(f)](auto handler) mutable {
        {
          std::lock_guard lock(state->mu);
          std::weak_ptr<State> weak = state;
          state->h.arm(std::move(handler), [weak] {
            if (auto s = weak.lock()) {
              std::lock_guard l(s->mu);
              s->h.complete(std::make_exception_ptr(boost::system::system_error(asio::error::operation_aborted)),
                            std::nullopt);
            }
          });
        }
        asio::post(runtime().blocking_executor(), [state, f = std::move(f)]() mutable {
          std::exception_ptr err;
          std::optional<S> out;
          try {
            if constexpr (std::is_void_v<R>) {
              f();
              out.emplace();
            } else {
              out.emplace(f());
            }
          } catch (...) {
            err = std::current_exception();
          }
          std::lock_guard lock(state->mu);
          state->h.complete(err, std::move(out));
        });
      };
  std::tuple<std::exception_ptr, std::optional<S>> result =
      co_await asio::async_initiate<decltype(token), void(std::exception_ptr, std::optional<S>)>(std::move(init), token);
  if (std::get<0>(result)) std::rethrow_exception(std::get<0>(result));
  if constexpr (!std::is_void_v<R>) co_return std::move(*std::get<1>(result));
}

namespace detail {
// An exception that escapes a spawned task is an internal error of that task alone.
inline void report_escaped(std::exception_ptr e) {
  if (!e) return;
  try {
    std::rethrow_exception(e);
  } catch (const Panic&) {
    // Already reported where it was raised.
  } catch (const std::exception& ex) {
    report_panic({ex.what(), "<spawned task>"});
  } catch (...) {
    report_panic({"<non-string panic payload>", "<spawned task>"});
  }
}
}  // namespace detail

// Starts a task on its own strand of the runtime and lets it run on its own.
template <class T>
void spawn(Task<T> task) {
  asio::co_spawn(runtime().task_executor(), std::move(task), [](std::exception_ptr e, auto&&...) {
    detail::report_escaped(e);
  });
}

// Blocks the calling thread (never a runtime worker) until the task has finished, and returns its result.
template <class T>
T run_sync(Task<T> task) {
  std::promise<detail::Stored<T>> p;
  auto fut = p.get_future();
  asio::co_spawn(runtime().task_executor(), std::move(task), [&p](std::exception_ptr e, auto... v) {
    if (e) {
      p.set_exception(e);
    } else if constexpr (sizeof...(v) == 0) {
      p.set_value(std::monostate{});
    } else {
      p.set_value(std::move(v)...);
    }
  });
  if constexpr (std::is_void_v<T>) {
    fut.get();
  } else {
    return fut.get();
  }
}

}  // namespace ostrel::kit
