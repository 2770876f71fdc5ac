#pragma once
// Stand-in window geometry: a virtual screen and the rectangles of the windows a test puts on it.
#include <map>
#include <mutex>

#include "platform/windowing.hpp"

namespace ostrel::platform::sim {

class SimWindowing : public Windowing {
 public:
  VirtualScreen virtual_screen() override;
  std::optional<Rect> window_rect(std::uint64_t hwnd) override;

  // Placeholders until the stand-in window manager: no window can be made, nothing is in front.
  std::expected<void, std::uint32_t> window_resources() override { return std::unexpected(kNotYet); }
  bool register_class(const std::string&, WindowProc) override { return false; }
  std::expected<std::uint64_t, std::uint32_t> create_window(const CreateWindowRequest&) override {
    return std::unexpected(kNotYet);
  }
  bool destroy_window(std::uint64_t) override { return false; }
  std::intptr_t default_window_proc(std::uint64_t, std::uint32_t, std::uint64_t, std::intptr_t) override { return 0; }
  bool show_no_activate(std::uint64_t) override { return false; }
  bool hide(std::uint64_t) override { return false; }
  bool is_visible(std::uint64_t) override { return false; }
  bool set_timer(std::uint64_t, std::uint64_t, std::uint32_t) override { return false; }
  bool kill_timer(std::uint64_t, std::uint64_t) override { return false; }
  bool set_display_affinity(std::uint64_t, std::uint32_t) override { return false; }
  bool enable_blur_behind(std::uint64_t) override { return false; }
  std::optional<Rect> work_area() override { return std::nullopt; }
  std::uint64_t foreground_window() override { return 0; }
  std::uint32_t window_process_id(std::uint64_t) override { return 0; }
  std::uint64_t set_win_event_hook(std::uint32_t, std::uint32_t, WinEventProc, std::uint32_t) override { return 0; }
  bool unhook_win_event(std::uint64_t) override { return false; }

  // One 1920×1080 monitor at the origin until a test says otherwise.
  void set_virtual_screen(VirtualScreen vs);
  void put_window(std::uint64_t hwnd, Rect rect);
  void remove_window(std::uint64_t hwnd);

 private:
  static constexpr std::uint32_t kNotYet = 120;  // ERROR_CALL_NOT_IMPLEMENTED
  std::mutex mu_;
  VirtualScreen screen_{0, 0, 1920, 1080};
  std::map<std::uint64_t, Rect> windows_;
};

}  // namespace ostrel::platform::sim
