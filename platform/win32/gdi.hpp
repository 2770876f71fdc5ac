#pragma once
// What the GDI callers of the Windows layer share.
#include <windows.h>

#include <cstdint>

namespace ostrel::platform::win32 {

// The header of a top-down 32 bpp DIB of w × h: rows from the top, blue, green, red and a fourth byte per pixel.
inline BITMAPINFO top_down_dib(std::int32_t width, std::int32_t height) {
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  info.bmiHeader.biWidth = width;
  info.bmiHeader.biHeight = -height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  return info;
}

}  // namespace ostrel::platform::win32
