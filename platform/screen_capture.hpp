#pragma once
// Screen capture with GDI bit-block transfers: a rectangle of what the screen shows, overlays that exclude
// themselves from capture left out, at full size or shrunk to a thumbnail.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace ostrel::platform {

class ScreenCapture {
 public:
  virtual ~ScreenCapture() = default;
  // GetDC(screen), CreateCompatibleDC, CreateCompatibleBitmap, BitBlt(SRCCOPY) from (left, top) and GetDIBits
  // as a top-down 32-bit DIB: width × height × 4 bytes, blue, green, red and a fourth byte per pixel. Areas off
  // every monitor read black. The error names the failing step: "GetDC failed", "CreateCompatibleDC failed",
  // "CreateCompatibleBitmap failed", "BitBlt failed" or "GetDIBits returned 0". Every GDI object is released on
  // every path. Blocking.
  virtual std::expected<std::vector<std::uint8_t>, std::string> copy_area(std::int32_t left, std::int32_t top,
                                                                          std::int32_t width, std::int32_t height) = 0;
  // The same area stretched to out_width × out_height: GetDC(screen), CreateCompatibleDC, CreateCompatibleBitmap
  // of the output size selected into it with SetStretchBltMode(HALFTONE), StretchBlt(SRCCOPY) and GetDIBits as
  // a top-down 32-bit DIB of out_width × out_height × 4 bytes. HALFTONE averages the source pixels each output
  // pixel covers, weighted by the share it covers, so only the small bitmap is ever made. The error names the
  // failing step: "GetDC failed", "CreateCompatibleDC failed", "CreateCompatibleBitmap failed", "StretchBlt
  // failed" or "GetDIBits returned 0". Every GDI object is released on every path. Blocking.
  virtual std::expected<std::vector<std::uint8_t>, std::string> scaled_area(std::int32_t left, std::int32_t top,
                                                                            std::int32_t width, std::int32_t height,
                                                                            std::int32_t out_width,
                                                                            std::int32_t out_height) = 0;
};

}  // namespace ostrel::platform
