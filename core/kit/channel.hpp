#pragma once
// Channels with close semantics: a closed channel still delivers what it holds, then reports closed.
// Bounded channels make senders wait while full; unbounded ones never do. `wait_readable` lets one task
// wait on several inputs and then poll them in its own priority order with `try_recv`.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "core/kit/async.hpp"

namespace ostrel::kit {

// What every receivable input offers to `wait_readable`.
class Readable {
 public:
  virtual ~Readable() = default;
  // True when a receive would not wait: an item is held, or the input is closed.
  virtual bool ready() const = 0;
  // Notifies `n` at the next change that may make the input ready (or at once when it is ready).
  virtual void watch(const std::shared_ptr<Notify>& n) = 0;
};

namespace detail {
// Drops waiters that were woken elsewhere or gave up, so long-lived inputs do not collect them.
inline void prune(std::vector<std::shared_ptr<Notify>>& list) {
  std::erase_if(list, [](const std::shared_ptr<Notify>& n) { return n->fired(); });
}
inline void fire_all(std::vector<std::shared_ptr<Notify>>& list) {
  auto l = std::move(list);
  list.clear();
  for (auto& n : l) n->notify();
}
}  // namespace detail

template <class T>
class Channel : public Readable, public std::enable_shared_from_this<Channel<T>> {
 public:
  // capacity 0 means unbounded.
  explicit Channel(std::size_t capacity) : cap_(capacity) {}
  static std::shared_ptr<Channel> bounded(std::size_t capacity) { return std::make_shared<Channel>(capacity); }
  static std::shared_ptr<Channel> unbounded() { return std::make_shared<Channel>(0); }

  enum class TrySend { Sent, Full, Closed };

  TrySend try_send(T& value) {
    std::lock_guard lock(mu_);
    if (closed_) return TrySend::Closed;
    if (cap_ != 0 && q_.size() >= cap_) return TrySend::Full;
    q_.push_back(std::move(value));
    detail::fire_all(readers_);
    return TrySend::Sent;
  }
  // Non-waiting send; false when the channel is full or closed (the value is then dropped).
  bool offer(T value) { return try_send(value) == TrySend::Sent; }

  // Waits while the channel is full; false when the channel is closed (the value is dropped).
  Task<bool> send(T value) {
    for (;;) {
      auto n = Notify::make();
      {
        std::lock_guard lock(mu_);
        if (closed_) co_return false;
        if (cap_ == 0 || q_.size() < cap_) {
          q_.push_back(std::move(value));
          detail::fire_all(readers_);
          co_return true;
        }
        detail::prune(writers_);
        writers_.push_back(n);
      }
      if (!co_await n->wait()) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

  // Non-waiting receive: an item, or nothing when empty or closed (see `closed()`).
  std::optional<T> try_recv() {
    std::lock_guard lock(mu_);
    return pop_locked();
  }

  // Waits for an item; nothing once the channel is closed and drained.
  Task<std::optional<T>> recv() {
    for (;;) {
      auto n = Notify::make();
      {
        std::lock_guard lock(mu_);
        if (auto v = pop_locked()) co_return v;
        if (closed_) co_return std::nullopt;
        detail::prune(readers_);
        readers_.push_back(n);
      }
      if (!co_await n->wait()) {
        throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
  }

  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    detail::fire_all(readers_);
    detail::fire_all(writers_);
  }
  // Closed and drained: nothing more will ever be received.
  bool finished() const {
    std::lock_guard lock(mu_);
    return closed_ && q_.empty();
  }
  bool is_closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return q_.size();
  }
  std::size_t capacity() const { return cap_; }

  bool ready() const override {
    std::lock_guard lock(mu_);
    return closed_ || !q_.empty();
  }
  void watch(const std::shared_ptr<Notify>& n) override {
    std::lock_guard lock(mu_);
    if (closed_ || !q_.empty()) {
      n->notify();
    } else {
      detail::prune(readers_);
      readers_.push_back(n);
    }
  }

 private:
  std::optional<T> pop_locked() {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    detail::fire_all(writers_);
    return v;
  }

  mutable std::mutex mu_;
  std::size_t cap_;
  bool closed_ = false;
  std::deque<T> q_;
  std::vector<std::shared_ptr<Notify>> readers_;
  std::vector<std::shared_ptr<Notify>> writers_;
};

// A channel that carries exactly one value.
template <class T>
class Oneshot {
 public:
  Oneshot() : ch_(Channel<T>::bounded(1)) {}
  // False when a value was sent already or the receiver is gone.
  bool send(T value) {
    bool ok = ch_->offer(std::move(value));
    ch_->close();
    return ok;
  }
  Task<std::optional<T>> recv() { return ch_->recv(); }
  std::optional<T> try_recv() { return ch_->try_recv(); }
  void close() { ch_->close(); }
  std::shared_ptr<Channel<T>> channel() const { return ch_; }

 private:
  std::shared_ptr<Channel<T>> ch_;
};

// A broadcast channel: every subscriber sees every item sent after it subscribed, as long as it keeps up;
// only the last `capacity` items are held, and a subscriber that falls behind skips to the oldest held item.
template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
 public:
  explicit Broadcast(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}
  static std::shared_ptr<Broadcast> make(std::size_t capacity) { return std::make_shared<Broadcast>(capacity); }

  class Receiver : public Readable {
   public:
    Receiver(std::shared_ptr<Broadcast> b, std::uint64_t next) : b_(std::move(b)), next_(next) {}
    // An item, or nothing when none is waiting (see `finished`). `skipped` counts items lost by lagging.
    std::optional<T> try_recv(std::uint64_t* skipped = nullptr) {
      std::lock_guard lock(b_->mu_);
      return take_locked(skipped);
    }
    Task<std::optional<T>> recv(std::uint64_t* skipped = nullptr) {
      for (;;) {
        auto n = Notify::make();
        {
          std::lock_guard lock(b_->mu_);
          if (auto v = take_locked(skipped)) co_return v;
          if (b_->closed_) co_return std::nullopt;
          detail::prune(b_->readers_);
          b_->readers_.push_back(n);
        }
        if (!co_await n->wait()) throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    bool finished() const {
      std::lock_guard lock(b_->mu_);
      return b_->closed_ && next_ >= b_->base_ + b_->items_.size();
    }
    bool ready() const override {
      std::lock_guard lock(b_->mu_);
      return b_->closed_ || next_ < b_->base_ + b_->items_.size();
    }
    void watch(const std::shared_ptr<Notify>& n) override {
      std::lock_guard lock(b_->mu_);
      if (b_->closed_ || next_ < b_->base_ + b_->items_.size()) {
        n->notify();
      } else {
        detail::prune(b_->readers_);
        b_->readers_.push_back(n);
      }
    }

   private:
    std::optional<T> take_locked(std::uint64_t* skipped) {
      if (next_ < b_->base_) {
        if (skipped) *skipped += b_->base_ - next_;
        next_ = b_->base_;
      }
      if (next_ >= b_->base_ + b_->items_.size()) return std::nullopt;
      return b_->items_[static_cast<std::size_t>(next_++ - b_->base_)];
    }
    std::shared_ptr<Broadcast> b_;
    std::uint64_t next_;
  };

  std::shared_ptr<Receiver> subscribe() {
    std::lock_guard lock(mu_);
    return std::make_shared<Receiver>(this->shared_from_this(), base_ + items_.size());
  }
  // Never waits; false once closed.
  bool send(T value) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    items_.push_back(std::move(value));
    if (items_.size() > cap_) {
      items_.pop_front();
      ++base_;
    }
    detail::fire_all(readers_);
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    detail::fire_all(readers_);
  }
  // Receive waits held for a later send, abandoned ones included until the next wait prunes them.
  std::size_t waiters() const {
    std::lock_guard lock(mu_);
    return readers_.size();
  }

 private:
  friend class Receiver;
  mutable std::mutex mu_;
  std::size_t cap_;
  bool closed_ = false;
  std::uint64_t base_ = 0;
  std::deque<T> items_;
  std::vector<std::shared_ptr<Notify>> readers_;
};

// Waits until at least one input is ready (holds an item or is closed). Cancellable; nothing is consumed,
// so the caller polls the inputs afterwards in whatever priority order it serves them.
Task<void> wait_readable_list(std::vector<Readable*> inputs);

template <class... R>
Task<void> wait_readable(R*... inputs) {
  return wait_readable_list(std::vector<Readable*>{static_cast<Readable*>(inputs)...});
}

}  // namespace ostrel::kit
