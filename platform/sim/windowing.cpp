#include "platform/sim/windowing.hpp"

namespace ostrel::platform::sim {

VirtualScreen SimWindowing::virtual_screen() {
  std::lock_guard lock(mu_);
  return screen_;
}

std::optional<Rect> SimWindowing::window_rect(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  auto it = windows_.find(hwnd);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

void SimWindowing::set_virtual_screen(VirtualScreen vs) {
  std::lock_guard lock(mu_);
  screen_ = vs;
}

void SimWindowing::put_window(std::uint64_t hwnd, Rect rect) {
  std::lock_guard lock(mu_);
  windows_[hwnd] = rect;
}

void SimWindowing::remove_window(std::uint64_t hwnd) {
  std::lock_guard lock(mu_);
  windows_.erase(hwnd);
}

}  // namespace ostrel::platform::sim
