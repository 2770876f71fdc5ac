// Not on the Windows API yet: the desktop's geometry, other programs' windows and the foreground.
#include "platform/errors.hpp"
#include "platform/win32/factories.hpp"
#include "platform/win32/windowing.hpp"

namespace ostrel::platform::win32 {

namespace {
constexpr std::uint32_t kPending = not_available_code(Missing::Windowing);
}  // namespace

VirtualScreen Win32Windowing::virtual_screen() { return {}; }
std::optional<Rect> Win32Windowing::window_rect(std::uint64_t) { return std::nullopt; }
std::uint64_t Win32Windowing::monitor_from_point(std::int32_t, std::int32_t) { return 0; }
bool Win32Windowing::enum_display_monitors(MonitorEnumProc, std::intptr_t) { return false; }
std::optional<std::pair<std::uint32_t, std::uint32_t>> Win32Windowing::effective_dpi(std::uint64_t) { return std::nullopt; }
std::optional<Rect> Win32Windowing::work_area() { return std::nullopt; }
ScreenSize Win32Windowing::primary_size() { return {}; }
std::optional<std::string> Win32Windowing::class_name(std::uint64_t, std::size_t) { return std::nullopt; }
std::uint32_t Win32Windowing::ex_style(std::uint64_t) { return 0; }
bool Win32Windowing::is_iconic(std::uint64_t) { return false; }
bool Win32Windowing::enum_windows(WindowEnumProc, std::intptr_t) { return false; }
std::uint64_t Win32Windowing::foreground_window() { return 0; }
std::uint32_t Win32Windowing::window_process_id(std::uint64_t) { return 0; }
std::uint64_t Win32Windowing::set_win_event_hook(std::uint32_t, std::uint32_t, WinEventProc, std::uint32_t) { return 0; }
bool Win32Windowing::unhook_win_event(std::uint64_t) { return false; }
std::int32_t Win32Windowing::window_text_length(std::uint64_t) { return 0; }
std::u16string Win32Windowing::window_text(std::uint64_t, std::size_t) { return {}; }
std::uint32_t Win32Windowing::window_thread_id(std::uint64_t) { return 0; }
bool Win32Windowing::show_window(std::uint64_t, std::int32_t) { return false; }
std::optional<std::int32_t> Win32Windowing::placement_show_state(std::uint64_t) { return std::nullopt; }
std::optional<Rect> Win32Windowing::restored_rect(std::uint64_t) { return std::nullopt; }
bool Win32Windowing::position_window(std::uint64_t, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                       std::uint32_t) {
    return false;
  }
std::uint64_t Win32Windowing::monitor_from_window(std::uint64_t) { return 0; }
std::optional<MonitorInfo> Win32Windowing::monitor_info(std::uint64_t) { return std::nullopt; }
std::optional<std::uint32_t> Win32Windowing::cloaked(std::uint64_t) { return std::nullopt; }
bool Win32Windowing::attach_thread_input(std::uint32_t, std::uint32_t, bool) { return false; }
bool Win32Windowing::bring_window_to_top(std::uint64_t) { return false; }
bool Win32Windowing::set_foreground_window(std::uint64_t) { return false; }
bool Win32Windowing::post_close(std::uint64_t) { return false; }
std::uint32_t Win32Windowing::last_error() { return kPending; }

std::shared_ptr<Windowing> make_windowing() { return std::make_shared<Win32Windowing>(); }

}  // namespace ostrel::platform::win32
