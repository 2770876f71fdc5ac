// System-wide hotkeys on the Windows API: RegisterHotKey without a window, so WM_HOTKEY reaches the calling
// thread's queue.
#include <windows.h>

#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace hotkeys_detail {
namespace {

class Win32Hotkeys final : public Hotkeys {
 public:
  std::expected<void, std::uint32_t> register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) override {
    if (::RegisterHotKey(nullptr, id, modifiers, vk)) return {};
    return std::unexpected(static_cast<std::uint32_t>(::GetLastError()));
  }
};

}  // namespace
}  // namespace hotkeys_detail

std::shared_ptr<Hotkeys> make_hotkeys() { return std::make_shared<hotkeys_detail::Win32Hotkeys>(); }

}  // namespace ostrel::platform::win32
