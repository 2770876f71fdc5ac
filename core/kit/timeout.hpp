#pragma once
// Races an operation against the clock; losing the race cancels the operation.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "core/kit/clock.hpp"

namespace ostrel::kit {

// The operation's result, or nothing when `ms` passed first.
template <class T>
Task<std::optional<detail::Stored<T>>> with_timeout(Task<T> op, std::chrono::milliseconds ms) {
  using namespace asio::experimental::awaitable_operators;
  auto c = clock();
  if constexpr (std::is_void_v<T>) {
    auto r = co_await (std::move(op) || c->sleep(ms));
    if (r.index() == 0) co_return std::monostate{};
    co_return std::nullopt;
  } else {
    auto r = co_await (std::move(op) || c->sleep(ms));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
  }
}

}  // namespace ostrel::kit
