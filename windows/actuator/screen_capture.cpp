#include "windows/actuator/screen_capture.hpp"

#include <cctype>
#include <mutex>

#include <fmt/format.h>

#include "platform/errors.hpp"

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

void set_capture_for_tests(CaptureFn fn) {
  std::lock_guard lock(g_mu);
  scripted() = std::move(fn);
}

}  // namespace ostrel::actuator::screen_capture
