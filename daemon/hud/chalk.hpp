#pragma once
// The drawing overlay's front door: the marks callers hand in, the commands that travel to the overlay window,
// ids and beats, clears that count what they removed, snapshots, and the one-time start of `ostrel-chalk`.
// Every operation is a plain blocking call that any thread or task may make; none waits for drawing, and only
// the very first command of the process waits until the overlay window exists.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "daemon/hud/chalk_model.hpp"

namespace ostrel::hud::chalk {

struct ClearSelector {
  struct All { bool operator==(const All&) const = default; };
  struct Id { std::uint64_t id = 0; bool operator==(const Id&) const = default; };
  struct Beat { std::uint64_t beat = 0; bool operator==(const Beat&) const = default; };
  std::variant<All, Id, Beat> value;
  bool operator==(const ClearSelector&) const = default;
};

// An image of every mark on an opaque background, B, G, R, A bytes per pixel, premultiplied, rows top down.
struct ChalkSnapshot {
  std::vector<std::uint8_t> pixels;
  std::int32_t width = 0;   // 1..4096
  std::int32_t height = 0;  // 1..4096
  std::int32_t left = 0;    // the virtual-screen position of the top-left pixel
  std::int32_t top = 0;
};

// A one-message channel that works between plain threads: the receiver waits with a deadline, and a sender
// dropped without sending wakes it with nothing.
template <class T>
class OneMessage {
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<T> value;
    bool closed = false;
    std::function<void()> on_closed;  // an asynchronous receiver's wake-up, called once outside the lock
  };

 public:
  class Sender {
   public:
    explicit Sender(std::shared_ptr<State> s) : s_(std::move(s)) {}
    Sender(Sender&&) noexcept = default;
    Sender& operator=(Sender&& o) noexcept {
      if (this != &o) {
        close();
        s_ = std::move(o.s_);
      }
      return *this;
    }
    ~Sender() { close(); }
    // False when a message went already.
    bool send(T value) {
      if (!s_) return false;
      std::function<void()> wake;
      {
        std::lock_guard lock(s_->mu);
        if (s_->closed) return false;
        s_->value = std::move(value);
        s_->closed = true;
        s_->cv.notify_all();
        wake = std::exchange(s_->on_closed, nullptr);
      }
      if (wake) wake();
      return true;
    }

   private:
    void close() {
      if (!s_) return;
      std::function<void()> wake;
      {
        std::lock_guard lock(s_->mu);
        s_->closed = true;
        s_->cv.notify_all();
        wake = std::exchange(s_->on_closed, nullptr);
      }
      if (wake) wake();
      s_.reset();
    }
    std::shared_ptr<State> s_;
  };

  class Receiver {
   public:
    explicit Receiver(std::shared_ptr<State> s) : s_(std::move(s)) {}
    // The message, or none once the sender is gone without one.
    std::optional<T> wait() {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return s_->closed; });
      return std::exchange(s_->value, std::nullopt);
    }
    // Calls `wake` once the message is there or the sender is gone (at once when that happened already), on
    // whichever thread gets there; for a receiver that must not block. Then take() reads the message.
    void on_closed(std::function<void()> wake) {
      {
        std::lock_guard lock(s_->mu);
        if (!s_->closed) {
          s_->on_closed = std::move(wake);
          return;
        }
      }
      wake();
    }
    // The message, or none when there is none (yet).
    std::optional<T> take() {
      std::lock_guard lock(s_->mu);
      return std::exchange(s_->value, std::nullopt);
    }
    // As wait, or none when `limit` passes first.
    std::optional<T> wait_for(std::chrono::milliseconds limit) {
      std::unique_lock lock(s_->mu);
      s_->cv.wait_for(lock, limit, [&] { return s_->closed; });
      return std::exchange(s_->value, std::nullopt);
    }

   private:
    std::shared_ptr<State> s_;
  };

  static std::pair<Sender, Receiver> make() {
    auto s = std::make_shared<State>();
    return {Sender(s), Receiver(s)};
  }
};

using SnapshotReply = OneMessage<std::optional<ChalkSnapshot>>;

// The message that travels to the overlay window.
struct ChalkCommand {
  struct Add {
    ChalkMark mark;  // its beat is set
    std::uint64_t id = 0;
  };
  struct Clear {
    ClearSelector selector;
  };
  struct Snapshot {
    SnapshotReply::Sender reply;  // dropping the command without a reply closes it
  };
  std::variant<Add, Clear, Snapshot> value;
};

// NEXT_MARK_ID: the next mark's id; ids start at 1 and are never reused.
extern std::atomic<std::uint64_t>& NEXT_MARK_ID;
// CURRENT_BEAT: the beat of marks added without one; starts at 1 and only grows.
extern std::atomic<std::uint64_t>& CURRENT_BEAT;

// MARK_BEATS: every mark added and not cleared through this module, id → beat, overlay or no overlay.
struct MarkBeats {
  std::mutex mu;
  std::map<std::uint64_t, std::uint64_t> beats;
};
MarkBeats& mark_beats();

// CHALK_OVERLAY: whether the overlay started and, if so, its window.
struct OverlayHandle {
  bool started = false;
  std::uint64_t hwnd = 0;
  std::uint32_t thread = 0;  // the overlay thread's message queue
};

// Adds a mark (its beat fixed from CURRENT_BEAT when it has none) and returns its id before it is drawn.
std::uint64_t add_mark(ChalkMark mark);
// Forgets the selected marks and tells the overlay; the number of recorded marks it removed.
std::size_t clear_marks(const ClearSelector& selector);
// Forgets every mark and tells the overlay, even when none is recorded.
void clear_all();
// Hands the command to the overlay window, starting the overlay on the first command of the process; dropped
// when the overlay is off.
void post(ChalkCommand command);
// Starts `ostrel-chalk` and waits, without a limit, for its start report.
OverlayHandle start_overlay();
// The overlay as the first command left it; none before the first command.
std::optional<OverlayHandle> overlay_handle();
// An image of every mark, or none when there are none, the overlay is off, or `limit` passes first.
std::optional<ChalkSnapshot> request_snapshot(std::chrono::milliseconds limit = std::chrono::seconds(2));

// Tests only: ids, beats and the overlay as in a fresh process. A running overlay thread is told to end; its
// thread's queue is returned so that the test can wait for it to be gone.
std::optional<std::uint32_t> reset_for_tests();

}  // namespace ostrel::hud::chalk
