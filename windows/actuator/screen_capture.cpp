#include "windows/actuator/screen_capture.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "platform/errors.hpp"
#include "platform/platform.hpp"

namespace ostrel::actuator {

std::uint32_t windows_error(std::uint32_t last_error, std::uint32_t fixed) {
  return last_error == 0 ? fixed : platform::hresult_from_win32(last_error);
}

IoError io_error(std::uint32_t result_code) { return IoError{IoError::Kind::Other, platform::describe_error(result_code)}; }

IoError io_error(std::uint32_t result_code, const std::optional<std::string>& description) {
  if (!description) return io_error(result_code);
  std::string text = *description;
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back()))) text.pop_back();
  if (text.empty()) return io_error(result_code);
  return IoError{IoError::Kind::Other, fmt::format("{} (0x{:08X})", text, result_code)};
}

}  // namespace ostrel::actuator

namespace ostrel::actuator::screen_capture {

namespace {
std::mutex g_mu;
CaptureFn& scripted() {
  static auto* fn = new CaptureFn();
  return *fn;
}
}  // namespace

bool is_capturable(std::uint64_t hwnd, bool size_rule) {
  auto w = platform::windowing();
  if (!w->is_visible(hwnd) || w->is_iconic(hwnd)) return false;
  // The program's own windows (overlays, the side panel) are never what the user means by the window in front.
  if (auto name = w->class_name(hwnd, 64); name && name->starts_with("Ostrel")) return false;
  if ((w->ex_style(hwnd) & platform::kWsExToolWindow) != 0) return false;
  if (!size_rule) return true;
  auto rect = w->window_rect(hwnd);
  return rect && rect->width() >= 240 && rect->height() >= 160;
}

bool first_capturable_proc(std::uint64_t hwnd, std::intptr_t data) {
  if (!is_capturable(hwnd, true)) return true;
  *reinterpret_cast<std::uint64_t*>(data) = hwnd;
  return false;
}

std::expected<CaptureRect, std::string> foreground_rect() {
  auto w = platform::windowing();
  std::uint64_t chosen = w->foreground_window();
  if (chosen == 0 || !is_capturable(chosen, false)) {
    chosen = 0;
    w->enum_windows(first_capturable_proc, reinterpret_cast<std::intptr_t>(&chosen));
    if (chosen == 0) return std::unexpected(std::string("no foreground window"));
  }
  auto rect = w->window_rect(chosen);
  if (!rect) return std::unexpected(std::string("GetWindowRect failed"));
  return CaptureRect{rect->left, rect->top, std::max(rect->width(), 1), std::max(rect->height(), 1)};
}

std::expected<Capture, std::string> capture_png(std::string_view target) {
  CaptureFn fn;
  {
    std::lock_guard lock(g_mu);
    fn = scripted();
  }
  if (fn) return fn(target);
  // The capture tools arrive with the screen tools; until then there is nothing to capture with.
  return std::unexpected(std::string("screen capture is not available in this build"));
}

std::expected<std::vector<std::uint8_t>, std::string> scaled_area(const CaptureRect&, std::int32_t, std::int32_t) {
  return std::unexpected(std::string("screen capture is not available in this build"));
}

void set_capture_for_tests(CaptureFn fn) {
  std::lock_guard lock(g_mu);
  scripted() = std::move(fn);
}

}  // namespace ostrel::actuator::screen_capture
