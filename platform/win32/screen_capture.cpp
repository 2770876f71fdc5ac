// Screen capture with GDI: the screen's device context copied (or stretched) into a bitmap of our own and read
// back as a top-down 32-bit DIB.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <memory>

#include "platform/errors.hpp"
#include "platform/screen_capture.hpp"
#include "platform/win32/factories.hpp"
#include "platform/win32/gdi.hpp"

namespace ostrel::platform::win32::screen_capture_detail {
namespace {

using Pixels = std::expected<std::vector<std::uint8_t>, std::string>;

// The part of an area that lies on the virtual screen, in screen coordinates; empty when none does. Some
// systems (Wine) copy nothing at all from a source that reaches off the screen, so only this part is copied.
RECT on_screen(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) {
  const int x = ::GetSystemMetrics(SM_XVIRTUALSCREEN), y = ::GetSystemMetrics(SM_YVIRTUALSCREEN);
  const RECT screen{x, y, x + ::GetSystemMetrics(SM_CXVIRTUALSCREEN), y + ::GetSystemMetrics(SM_CYVIRTUALSCREEN)};
  const auto end = [](std::int32_t from, std::int32_t size) {
    return static_cast<LONG>(std::min<std::int64_t>(std::int64_t{from} + size, INT32_MAX));
  };
  const RECT area{left, top, end(left, width), end(top, height)};
  RECT visible{};
  if (!::IntersectRect(&visible, &screen, &area)) return RECT{};
  return visible;
}

// The failed call's name, with the system's reason when it left one (the thread's last error, cleared before
// each call): a screen that cannot be read for want of rights reads differently from one out of memory.
std::string failed(const char* call) {
  const DWORD code = ::GetLastError();
  if (code == 0) return std::string(call) + " failed";
  return std::string(call) + " failed: " + describe_error(hresult_from_win32(static_cast<std::uint32_t>(code)));
}

// The GDI objects of one capture, released in reverse order on every path: the bitmap (selected out first), the
// memory context, the screen context.
class CaptureObjects {
 public:
  CaptureObjects() = default;
  CaptureObjects(const CaptureObjects&) = delete;
  CaptureObjects& operator=(const CaptureObjects&) = delete;
  ~CaptureObjects() {
    deselect();
    if (bitmap_ != nullptr) ::DeleteObject(bitmap_);
    if (memory_ != nullptr) ::DeleteDC(memory_);
    if (screen_ != nullptr) ::ReleaseDC(nullptr, screen_);
  }

  // GetDC, CreateCompatibleDC and a compatible bitmap of `width` × `height` selected into the memory context,
  // painted black so that what the copy does not reach (off every monitor) reads black.
  std::expected<void, std::string> prepare(std::int32_t width, std::int32_t height) {
    ::SetLastError(0);
    screen_ = ::GetDC(nullptr);
    if (screen_ == nullptr) return std::unexpected(failed("GetDC"));
    memory_ = ::CreateCompatibleDC(screen_);
    if (memory_ == nullptr) return std::unexpected(failed("CreateCompatibleDC"));
    // GDI makes a 1 × 1 monochrome bitmap for an empty size, which is no capture.
    if (width <= 0 || height <= 0) return std::unexpected(std::string("CreateCompatibleBitmap failed"));
    bitmap_ = ::CreateCompatibleBitmap(screen_, width, height);
    if (bitmap_ == nullptr) return std::unexpected(failed("CreateCompatibleBitmap"));
    previous_ = ::SelectObject(memory_, bitmap_);
    if (previous_ == nullptr || previous_ == HGDI_ERROR) {
      previous_ = nullptr;
      return std::unexpected(failed("CreateCompatibleBitmap"));
    }
    ::PatBlt(memory_, 0, 0, width, height, BLACKNESS);
    return {};
  }

  // The bitmap's pixels as a top-down 32-bit DIB. The bitmap leaves the memory context first: GetDIBits wants
  // a bitmap that no context holds.
  Pixels read(std::int32_t width, std::int32_t height) {
    deselect();
    BITMAPINFO info = top_down_dib(width, height);
    std::vector<std::uint8_t> pixels(static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4, 0);
    ::SetLastError(0);
    if (::GetDIBits(memory_, bitmap_, 0, static_cast<UINT>(height), pixels.data(), &info, DIB_RGB_COLORS) == 0) {
      const DWORD code = ::GetLastError();
      std::string text = "GetDIBits returned 0";
      if (code != 0) text += ": " + describe_error(hresult_from_win32(static_cast<std::uint32_t>(code)));
      return std::unexpected(std::move(text));
    }
    return pixels;
  }

  HDC screen() const { return screen_; }
  HDC memory() const { return memory_; }

 private:
  void deselect() {
    if (previous_ != nullptr) ::SelectObject(memory_, previous_);
    previous_ = nullptr;
  }

  HDC screen_ = nullptr;
  HDC memory_ = nullptr;
  HBITMAP bitmap_ = nullptr;
  HGDIOBJ previous_ = nullptr;
};

class WinScreenCapture final : public ScreenCapture {
 public:
  Pixels copy_area(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height) override {
    CaptureObjects gdi;
    if (auto prepared = gdi.prepare(width, height); !prepared) return std::unexpected(prepared.error());
    // SRCCOPY alone: the program's own overlays keep out of captures by their display affinity.
    const RECT part = on_screen(left, top, width, height);
    ::SetLastError(0);
    if (!::IsRectEmpty(&part) && !::BitBlt(gdi.memory(), part.left - left, part.top - top, part.right - part.left,
                                           part.bottom - part.top, gdi.screen(), part.left, part.top, SRCCOPY))
      return std::unexpected(failed("BitBlt"));
    return gdi.read(width, height);
  }

  Pixels scaled_area(std::int32_t left, std::int32_t top, std::int32_t width, std::int32_t height,
                     std::int32_t out_width, std::int32_t out_height) override {
    CaptureObjects gdi;
    if (auto prepared = gdi.prepare(out_width, out_height); !prepared) return std::unexpected(prepared.error());
    // HALFTONE averages what each output pixel covers; the brush origin must be set again after choosing it.
    ::SetStretchBltMode(gdi.memory(), HALFTONE);
    ::SetBrushOrgEx(gdi.memory(), 0, 0, nullptr);
    // The on-screen part goes to the share of the output it covers.
    if (width <= 0 || height <= 0) return std::unexpected(std::string("StretchBlt failed"));
    const RECT part = on_screen(left, top, width, height);
    if (::IsRectEmpty(&part)) return gdi.read(out_width, out_height);
    const int x0 = ::MulDiv(part.left - left, out_width, width), x1 = ::MulDiv(part.right - left, out_width, width);
    const int y0 = ::MulDiv(part.top - top, out_height, height), y1 = ::MulDiv(part.bottom - top, out_height, height);
    ::SetLastError(0);
    if (x1 > x0 && y1 > y0 &&
        !::StretchBlt(gdi.memory(), x0, y0, x1 - x0, y1 - y0, gdi.screen(), part.left, part.top,
                      part.right - part.left, part.bottom - part.top, SRCCOPY))
      return std::unexpected(failed("StretchBlt"));
    return gdi.read(out_width, out_height);
  }
};

}  // namespace
}  // namespace ostrel::platform::win32::screen_capture_detail

namespace ostrel::platform::win32 {

std::shared_ptr<ScreenCapture> make_screen_capture() {
  return std::make_shared<screen_capture_detail::WinScreenCapture>();
}

}  // namespace ostrel::platform::win32
