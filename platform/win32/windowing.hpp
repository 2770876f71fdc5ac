#pragma once
// Windows and monitors on the Windows API. The members are split over two files: windowing.cpp (the desktop's
// geometry, other programs' windows, the foreground and its hook) and own_windows.cpp (the program's own
// windows: classes, procedures, visibility, timers, capture exclusion).
#include "platform/windowing.hpp"

namespace ostrel::platform::win32 {

class Win32Windowing final : public Windowing {
 public:
  VirtualScreen virtual_screen() override;
  std::optional<Rect> window_rect(std::uint64_t) override;
  std::expected<void, std::uint32_t> window_resources() override;
  bool register_class(const std::string&, WindowProc) override;
  std::expected<std::uint64_t, std::uint32_t> create_window(const CreateWindowRequest&) override;
  bool destroy_window(std::uint64_t) override;
  std::intptr_t default_window_proc(std::uint64_t, std::uint32_t, std::uint64_t, std::intptr_t) override;
  bool show_no_activate(std::uint64_t) override;
  bool hide(std::uint64_t) override;
  bool raise_topmost(std::uint64_t) override;
  bool is_visible(std::uint64_t) override;
  bool set_window_pos(std::uint64_t, const Rect&) override;
  bool set_timer(std::uint64_t, std::uint64_t, std::uint32_t) override;
  bool kill_timer(std::uint64_t, std::uint64_t) override;
  bool set_display_affinity(std::uint64_t, std::uint32_t) override;
  bool enable_blur_behind(std::uint64_t) override;
  std::uint64_t monitor_from_point(std::int32_t, std::int32_t) override;
  bool enum_display_monitors(MonitorEnumProc, std::intptr_t) override;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> effective_dpi(std::uint64_t) override;
  std::optional<Rect> work_area() override;
  ScreenSize primary_size() override;
  std::optional<std::string> class_name(std::uint64_t, std::size_t) override;
  std::uint32_t ex_style(std::uint64_t) override;
  bool is_iconic(std::uint64_t) override;
  bool enum_windows(WindowEnumProc, std::intptr_t) override;
  std::uint64_t foreground_window() override;
  std::uint32_t window_process_id(std::uint64_t) override;
  std::uint64_t set_win_event_hook(std::uint32_t, std::uint32_t, WinEventProc, std::uint32_t) override;
  bool unhook_win_event(std::uint64_t) override;
  std::int32_t window_text_length(std::uint64_t) override;
  std::u16string window_text(std::uint64_t, std::size_t) override;
  std::uint32_t window_thread_id(std::uint64_t) override;
  bool show_window(std::uint64_t, std::int32_t) override;
  std::optional<std::int32_t> placement_show_state(std::uint64_t) override;
  std::optional<Rect> restored_rect(std::uint64_t) override;
  bool position_window(std::uint64_t, std::uint64_t, std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                       std::uint32_t) override;
  std::uint64_t monitor_from_window(std::uint64_t) override;
  std::optional<MonitorInfo> monitor_info(std::uint64_t) override;
  std::optional<std::uint32_t> cloaked(std::uint64_t) override;
  bool attach_thread_input(std::uint32_t, std::uint32_t, bool) override;
  bool bring_window_to_top(std::uint64_t) override;
  bool set_foreground_window(std::uint64_t) override;
  bool post_close(std::uint64_t) override;
  std::uint32_t last_error() override;
  using Windowing::enum_windows;
};

}  // namespace ostrel::platform::win32
