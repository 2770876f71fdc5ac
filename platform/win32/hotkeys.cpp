// System-wide hotkeys on the Windows API: RegisterHotKey without a window, so WM_HOTKEY reaches the calling
// thread's queue (made first when the thread has none yet).
#include <windows.h>

#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace hotkeys_detail {
namespace {

class Win32Hotkeys final : public Hotkeys {
 public:
  std::expected<void, std::uint32_t> register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) override {
    // The hotkey is bound to the calling thread's message queue as it stands, so the queue must exist first:
    // Wine binds it to none on a thread that has not touched its queue yet, and its server fails on the chord.
    MSG msg;
    ::PeekMessageW(&msg, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (::RegisterHotKey(nullptr, id, modifiers, vk)) return {};
    return std::unexpected(static_cast<std::uint32_t>(::GetLastError()));
  }
};

}  // namespace
}  // namespace hotkeys_detail

std::shared_ptr<Hotkeys> make_hotkeys() { return std::make_shared<hotkeys_detail::Win32Hotkeys>(); }

}  // namespace ostrel::platform::win32
