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

#include "core/tools/tool.hpp"
#include "daemon/tools/screen/image_file.hpp"
#include "platform/ocr.hpp"

namespace ostrel::actuator {

// A failed platform call as an I/O error: kind other, with the platform error's display text; or work that
// stopped because its call gave up.
struct IoError {
  enum class Kind { Other, Cancelled };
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

namespace ostrel::actuator::files {
class CallWanted;
}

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
// pool. With the call it works for: once that is no longer wanted, it stops at its next step and leaves no file
// ("screen capture cancelled"). A save that fails leaves none either.
std::expected<Capture, std::string> capture_png(std::string_view target, files::CallWanted* wanted = nullptr);

// The same, also handing back the pixels it saved, so that a caller going on with the picture need not read the
// file back; no pixels when a test's scripted capture stands in for the screen.
struct CaptureWithPixels {
  Capture capture;
  std::optional<image_file::Rgba> pixels;
};
std::expected<CaptureWithPixels, std::string> capture_png_with_pixels(std::string_view target,
                                                                      files::CallWanted* wanted = nullptr);

// The per-user screenshot folder: USERPROFILE\.ostrel\screens, under the temporary folder without USERPROFILE.
std::filesystem::path screens_dir();

// Screenshots kept in the folder; older PNG files are deleted after each capture.
inline constexpr std::size_t kKeptScreenshots = 50;

// One PNG entry of a folder listing: its last-write time (100-nanosecond intervals since 1601-01-01 UTC) and
// its full path.
struct PngEntry {
  std::int64_t last_write = 0;
  std::filesystem::path path;
  bool operator==(const PngEntry&) const = default;
};

// A step-by-step listing of a folder's PNG files in the system's listing order (only the name is tested, so a
// folder named "x.png" is listed too); unreadable entries are skipped. Finished once it returned nothing.
class PngListing {
 public:
  explicit PngListing(const std::filesystem::path& folder);
  std::optional<PngEntry> next();

 private:
  std::optional<std::filesystem::directory_iterator> it_;
};
// Every entry of a listing of `folder` (none when it cannot be listed).
std::vector<PngEntry> list_png_files(const std::filesystem::path& folder);

// The last-write time of a directory entry as the listing reports it, in 100-nanosecond intervals since 1601.
std::int64_t file_time_1601(std::filesystem::file_time_type t);

// Blocking: recognises the text of an image file. The path is made absolute and canonical first; that step's
// error is the file system's.
std::expected<platform::OcrText, std::string> ocr_file(const std::filesystem::path& image);

// screen.shot: {"scope": "foreground" | "monitor"} → data {height, path, scope, width}.
class ScreenShotTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

// screen.ocr: {"path"?} → data {latency_ms, lines, path, text}; reads only pictures inside screens_dir().
class ScreenOcrTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};
// The text screen.ocr returns is cut to this many bytes (plus "…").
inline constexpr std::size_t kOcrTextCap = 8192;

// Replaces what capture_png does (tests script quick, slow and failing captures); an empty function restores
// the default.
using CaptureFn = std::function<std::expected<Capture, std::string>(std::string_view target)>;
void set_capture_for_tests(CaptureFn fn);

}  // namespace ostrel::actuator::screen_capture
