// Not on the Windows API yet: the program's own windows.
#include "platform/errors.hpp"
#include "platform/win32/factories.hpp"
#include "platform/win32/windowing.hpp"

namespace ostrel::platform::win32 {

namespace {
constexpr std::uint32_t kOwnWindowsPending = not_available_code(Missing::Windowing);
}  // namespace

std::expected<void, std::uint32_t> Win32Windowing::window_resources() { return std::unexpected(kOwnWindowsPending); }
bool Win32Windowing::register_class(const std::string&, WindowProc) { return false; }
std::expected<std::uint64_t, std::uint32_t> Win32Windowing::create_window(const CreateWindowRequest&) {
    return std::unexpected(kOwnWindowsPending);
  }
bool Win32Windowing::destroy_window(std::uint64_t) { return false; }
std::intptr_t Win32Windowing::default_window_proc(std::uint64_t, std::uint32_t, std::uint64_t, std::intptr_t) { return 0; }
bool Win32Windowing::show_no_activate(std::uint64_t) { return false; }
bool Win32Windowing::hide(std::uint64_t) { return false; }
bool Win32Windowing::raise_topmost(std::uint64_t) { return false; }
bool Win32Windowing::is_visible(std::uint64_t) { return false; }
bool Win32Windowing::set_window_pos(std::uint64_t, const Rect&) { return false; }
bool Win32Windowing::set_timer(std::uint64_t, std::uint64_t, std::uint32_t) { return false; }
bool Win32Windowing::kill_timer(std::uint64_t, std::uint64_t) { return false; }
bool Win32Windowing::set_display_affinity(std::uint64_t, std::uint32_t) { return false; }
bool Win32Windowing::enable_blur_behind(std::uint64_t) { return false; }

}  // namespace ostrel::platform::win32
