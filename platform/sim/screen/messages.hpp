#pragma once
// Stand-in posted messages. Two kinds of window accept posts: windows a test made for itself, which record
// what was posted and hand every message to the test's procedure on the posting thread; and the program's own
// windows (made through SimWindowing), whose posts queue to the thread that created them and reach their
// procedure when that thread dispatches them. Threads get a message queue when they first wait for messages
// (or make a window, hook keys or register hotkeys); the queue, and the thread's windows, go when it ends.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/messages.hpp"
#include "platform/windowing.hpp"

namespace ostrel::platform::sim {

struct PostedMessage {
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::uintptr_t lparam = 0;
  bool operator==(const PostedMessage&) const = default;
};

class SimMessages : public Messages {
 public:
  SimMessages();
  using Procedure = std::function<void(const PostedMessage&)>;

  // A post to a window this desktop does not know, to a destroyed one, to a refusing one or to one whose
  // thread's queue is full (kQueueLimit messages) fails.
  bool post(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::uintptr_t lparam) override;

  // A window of the test's own. `procedure` receives each accepted message on the posting thread, after it was
  // recorded, and takes over what its lParam owns (a null procedure owns nothing: keep to unboxed messages).
  std::uint64_t create_message_window(Procedure procedure);
  // Later posts fail, as to a window that was destroyed.
  void destroy_window(std::uint64_t hwnd);
  // While set, posts to the window (a test's or the program's own) fail, as when its message queue is full.
  void set_refusing(std::uint64_t hwnd, bool refusing);

  // The messages the window accepted, oldest first.
  std::vector<PostedMessage> posted(std::uint64_t hwnd) const;
  // Posts that failed, to any window.
  std::size_t failed_posts() const;

  // --- thread queues ---
  std::uint32_t current_thread_id() override;
  std::optional<ThreadMessage> get_message() override;
  bool post_thread_message(std::uint32_t thread_id, std::uint32_t message, std::uint64_t wparam,
                           std::uintptr_t lparam) override;
  // A message for one of the calling thread's own windows goes to that window's procedure. A message without a
  // window reaches no procedure; it is recorded for the thread.
  void translate_dispatch(const ThreadMessage& message) override;
  std::optional<ThreadMessage> peek_message(std::uint64_t hwnd) override;

  // SendMessage: runs the window's procedure on the window's thread, inside its message wait, and returns its
  // answer; on the window's own thread the procedure runs at once. 0 when the window is gone, or its thread
  // ends before it waits for messages again.
  std::intptr_t send(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam);

  // --- the program's own windows, as SimWindowing makes them ---
  // The window belongs to the calling thread (which gets a queue) and is dispatched to `procedure`.
  void adopt_window(std::uint64_t hwnd, WindowProc procedure);
  // The window is gone: later posts fail and what is queued for it is dropped (boxes in lParam leak with it,
  // as they do on the system).
  void forget_window(std::uint64_t hwnd);
  // The thread that owns the window, while the window and its thread live.
  std::optional<std::uint32_t> window_thread(std::uint64_t hwnd) const;
  // Queues WM_TIMER for the timer unless one for it waits in the queue already, as the system coalesces them.
  // False when the window is gone.
  bool queue_timer(std::uint64_t hwnd, std::uint64_t timer_id);

  // Posted messages a thread's queue holds at most.
  static constexpr std::size_t kQueueLimit = 10000;

  // Gives the calling thread a queue (as its first call of a window function does) and returns its id.
  std::uint32_t ensure_queue();
  // Whether the thread has a queue, that is, it has one and has not ended.
  bool has_queue(std::uint32_t thread_id) const;
  // Runs `call` on the thread inside its get_message wait, as the system calls a hook there, and returns once
  // it has run: true. False when the thread has no queue or ends before it waits again. On the calling
  // thread itself the call runs at once.
  bool call_on_thread(std::uint32_t thread_id, std::function<void()> call);
  // Waits until the thread has taken everything queued for it and waits for messages again: true. False when
  // the thread has no queue, ends first, or `limit` passes.
  bool wait_idle(std::uint32_t thread_id, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Waits until the thread has ended (its queue is gone): false when `limit` passes first.
  bool wait_ended(std::uint32_t thread_id, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // What the thread handed to translate_dispatch, oldest first.
  std::vector<ThreadMessage> dispatched(std::uint32_t thread_id) const;

  struct Threads;

 private:
  // Nothing when the handle names none of the program's own windows; else whether the message was queued for
  // the window's thread (a refused post is counted as failed).
  std::optional<bool> post_to_own_window(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::uintptr_t lparam);
  struct Window {
    Procedure procedure;
    std::vector<PostedMessage> posted;
    bool alive = true;
    bool refusing = false;
  };
  std::recursive_mutex dispatch_mu_;
  mutable std::mutex mu_;
  std::uint64_t next_hwnd_ = 0x5100;
  std::map<std::uint64_t, Window> windows_;
  std::size_t failed_ = 0;
  std::shared_ptr<Threads> threads_;
};

}  // namespace ostrel::platform::sim
