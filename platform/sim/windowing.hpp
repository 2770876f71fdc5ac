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

  // One 1920×1080 monitor at the origin until a test says otherwise.
  void set_virtual_screen(VirtualScreen vs);
  void put_window(std::uint64_t hwnd, Rect rect);
  void remove_window(std::uint64_t hwnd);

 private:
  std::mutex mu_;
  VirtualScreen screen_{0, 0, 1920, 1080};
  std::map<std::uint64_t, Rect> windows_;
};

}  // namespace ostrel::platform::sim
