#pragma once
// Screen captures saved as PNG files under `screens` in the per-user folder.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::actuator {

// A failed platform call as an I/O error: kind other, with the platform error's display text.
struct IoError {
  enum class Kind { Other };
  Kind kind = Kind::Other;
  std::string message;
  bool operator==(const IoError&) const = default;
};

// The Windows error of a failed call: the calling thread's last error code as a result code, or `fixed` when the
// last error is 0 (some calls fail without setting one).
std::uint32_t windows_error(std::uint32_t last_error, std::uint32_t fixed);
// The error's system message followed by its code; never fails.
IoError io_error(std::uint32_t result_code);
// The same with the description of the thread's error-information object, which takes the place of the
// system's message when the failing call left one (trailing white space removed).
IoError io_error(std::uint32_t result_code, const std::optional<std::string>& description);

}  // namespace ostrel::actuator

namespace ostrel::actuator::screen_capture {

struct Capture {
  std::filesystem::path path;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Capture&) const = default;
};

// The area a capture covers, in physical pixels of the virtual screen; width and height at least 1.
struct CaptureRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::int32_t width = 1;
  std::int32_t height = 1;
  bool operator==(const CaptureRect&) const = default;
};

// Whether a top-level window may be captured: visible, not minimised, none of the program's own windows (class
// names beginning "Ostrel"), no tool window; with `size_rule`, also at least 240 x 160 pixels.
bool is_capturable(std::uint64_t hwnd, bool size_rule);

// The EnumWindows callback of the fallback search: stores the first window that passes the filter with the size
// rule into the std::uint64_t that `data` points at, and stops there.
bool first_capturable_proc(std::uint64_t hwnd, std::intptr_t data);

// The foreground window's rectangle, or the first capturable window in Z order when the window in front does not
// count. Errors: "no foreground window", "GetWindowRect failed". Blocking.
std::expected<CaptureRect, std::string> foreground_rect();

// Blocking: the area stretched to out_width x out_height 32-bit pixels by area averaging, rows top-down, bytes
// blue, green, red and a spare one. The error names the step that failed.
std::expected<std::vector<std::uint8_t>, std::string> scaled_area(const CaptureRect& area, std::int32_t out_width,
                                                                  std::int32_t out_height);

// Blocking: the whole screen for "monitor", the foreground window for any other word. Run it on the blocking
// pool.
std::expected<Capture, std::string> capture_png(std::string_view target);

// Replaces what capture_png does (tests script quick, slow and failing captures); an empty function restores
// the default.
using CaptureFn = std::function<std::expected<Capture, std::string>(std::string_view target)>;
void set_capture_for_tests(CaptureFn fn);

}  // namespace ostrel::actuator::screen_capture
