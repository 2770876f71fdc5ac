#pragma once
// A latest-value channel: the sender replaces one value, readers see the newest. Reading never waits; a
// reader that wants to follow changes waits for the next one.
#include <memory>
#include <mutex>
#include <vector>

#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"

namespace ostrel::kit {

template <class T>
class Watch {
 public:
  explicit Watch(T first) : value_(std::move(first)) {}
  static std::shared_ptr<Watch> make(T first) { return std::make_shared<Watch>(std::move(first)); }

  // Replaces the value; false once the watch is closed (the value is dropped).
  bool send(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    value_ = std::move(value);
    ++version_;
    detail::fire_all(readers_);
    return true;
  }
  // The newest value; still readable after the sender closed.
  T latest() const {
    std::lock_guard lock(mu_);
    return value_;
  }
  // Counts the values sent so far, so a reader can tell whether it has seen the newest.
  std::uint64_t version() const {
    std::lock_guard lock(mu_);
    return version_;
  }
  // The sender has gone.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    detail::fire_all(readers_);
  }
  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Waits until the version passes `seen`; false when the watch closed first.
  Task<bool> changed(std::uint64_t seen) {
    for (;;) {
      auto n = Notify::make();
      {
        std::lock_guard lock(mu_);
        if (version_ > seen) co_return true;
        if (closed_) co_return false;
        detail::prune(readers_);
        readers_.push_back(n);
      }
      if (!co_await n->wait()) throw boost::system::system_error(asio::error::operation_aborted);
    }
  }

 private:
  mutable std::mutex mu_;
  T value_;
  std::uint64_t version_ = 0;
  bool closed_ = false;
  std::vector<std::shared_ptr<Notify>> readers_;
};

}  // namespace ostrel::kit
