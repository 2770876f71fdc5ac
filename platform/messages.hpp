#pragma once
// Posted window messages: how any thread hands a command to a window's own thread without waiting for it.
// Thread message queues: what a thread without windows waits on (hotkeys, hook calls, WM_QUIT).
#include <cstdint>
#include <optional>

namespace ostrel::platform {

// WM_USER and the overlay windows' command message: lParam is the address of a heap box holding one command.
inline constexpr std::uint32_t kWmUser = 0x0400;
inline constexpr std::uint32_t kWmCommand = kWmUser + 1;
inline constexpr std::uint32_t kWmQuit = 0x0012;

// A message taken from a thread's queue (MSG).
struct ThreadMessage {
  std::uint64_t hwnd = 0;  // 0 for a message posted to the thread itself
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::uintptr_t lparam = 0;
  bool operator==(const ThreadMessage&) const = default;
};

class Messages {
 public:
  virtual ~Messages() = default;
  // Queues the message for the window's thread and returns at once. True when the message was queued: what
  // lParam owns then belongs to the window. False when the window is gone or its queue is full: the caller
  // still owns it.
  virtual bool post(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::uintptr_t lparam) = 0;

  // --- thread queues ---
  // GetCurrentThreadId.
  virtual std::uint32_t current_thread_id() = 0;
  // GetMessageW for the calling thread, any window, any message: waits for the next message, and returns nothing
  // once it is WM_QUIT. While the thread waits here the system calls its hook procedures on it.
  virtual std::optional<ThreadMessage> get_message() = 0;
  // PostThreadMessageW; false when the thread has no message queue (it never waited for messages, or ended).
  virtual bool post_thread_message(std::uint32_t thread_id, std::uint32_t message, std::uint64_t wparam,
                                   std::uintptr_t lparam) = 0;
  // PeekMessageW with PM_REMOVE for one of the calling thread's windows: its oldest waiting message, or none;
  // never waits, and leaves the thread's other messages queued.
  virtual std::optional<ThreadMessage> peek_message(std::uint64_t hwnd) = 0;
  // TranslateMessage, then DispatchMessageW.
  virtual void translate_dispatch(const ThreadMessage& message) = 0;
  // Ends the thread's message loop: its next get_message returns nothing.
  bool quit_thread(std::uint32_t thread_id, std::uint32_t exit_code = 0) {
    return post_thread_message(thread_id, kWmQuit, exit_code, 0);
  }
};

}  // namespace ostrel::platform
