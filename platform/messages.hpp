#pragma once
// Posted window messages: how any thread hands a command to a window's own thread without waiting for it.
#include <cstdint>

namespace ostrel::platform {

// WM_USER and the overlay windows' command message: lParam is the address of a heap box holding one command.
inline constexpr std::uint32_t kWmUser = 0x0400;
inline constexpr std::uint32_t kWmCommand = kWmUser + 1;

class Messages {
 public:
  virtual ~Messages() = default;
  // Queues the message for the window's thread and returns at once. True when the message was queued: what
  // lParam owns then belongs to the window. False when the window is gone or its queue is full: the caller
  // still owns it.
  virtual bool post(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::uintptr_t lparam) = 0;
};

}  // namespace ostrel::platform
