#include "windows/hud/overlay.hpp"

#include "platform/platform.hpp"

namespace ostrel::hud::overlay {

bool post_raw(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::uintptr_t lparam) {
  auto messages = platform::messages();
  return messages && messages->post(hwnd, message, wparam, lparam);
}

}  // namespace ostrel::hud::overlay
