#include <windows.h>

#include "platform/messages.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace {

ThreadMessage from_msg(const MSG& m) {
  return ThreadMessage{reinterpret_cast<std::uint64_t>(m.hwnd), m.message, static_cast<std::uint64_t>(m.wParam),
                       static_cast<std::uintptr_t>(m.lParam)};
}

MSG to_msg(const ThreadMessage& m) {
  MSG out{};
  out.hwnd = reinterpret_cast<HWND>(m.hwnd);
  out.message = m.message;
  out.wParam = static_cast<WPARAM>(m.wparam);
  out.lParam = static_cast<LPARAM>(m.lparam);
  return out;
}

class Win32Messages final : public Messages {
 public:
  bool post(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::uintptr_t lparam) override {
    return ::PostMessageW(reinterpret_cast<HWND>(hwnd), message, static_cast<WPARAM>(wparam),
                          static_cast<LPARAM>(lparam)) != FALSE;
  }
  std::uint32_t current_thread_id() override { return ::GetCurrentThreadId(); }
  std::optional<ThreadMessage> get_message() override {
    MSG m{};
    // -1 is a failure (never for these arguments); treat it like WM_QUIT so that no loop spins on it.
    if (::GetMessageW(&m, nullptr, 0, 0) <= 0) return std::nullopt;
    return from_msg(m);
  }
  bool post_thread_message(std::uint32_t thread_id, std::uint32_t message, std::uint64_t wparam,
                           std::uintptr_t lparam) override {
    return ::PostThreadMessageW(thread_id, message, static_cast<WPARAM>(wparam), static_cast<LPARAM>(lparam)) !=
           FALSE;
  }
  std::optional<ThreadMessage> peek_message(std::uint64_t hwnd) override {
    MSG m{};
    if (!::PeekMessageW(&m, reinterpret_cast<HWND>(hwnd), 0, 0, PM_REMOVE)) return std::nullopt;
    return from_msg(m);
  }
  void translate_dispatch(const ThreadMessage& message) override {
    const MSG m = to_msg(message);
    ::TranslateMessage(&m);
    ::DispatchMessageW(&m);
  }
};

}  // namespace

std::shared_ptr<Messages> make_messages() { return std::make_shared<Win32Messages>(); }

}  // namespace ostrel::platform::win32
