// Overlay surfaces on GDI: a memory device context per surface with a top-down 32 bpp DIB section, GDI text drawn
// into it, and UpdateLayeredWindow with per-pixel alpha. A surface's id is its memory device context, a font's id
// its HFONT.
#include <windows.h>

#include <limits>
#include <mutex>
#include <unordered_map>

#include "platform/win32/factories.hpp"
#include "platform/win32/gdi.hpp"
#include "platform/win32/file_support.hpp"

namespace ostrel::platform::win32::overlay_detail {
namespace {

struct Surface {
  HBITMAP dib = nullptr;
  void* bits = nullptr;
  HGDIOBJ first_bitmap = nullptr;  // what the device context held before the first DIB section
  HGDIOBJ first_font = nullptr;    // its stock font, which select_font reports as 0
};

HDC dc_of(SurfaceId surface) { return reinterpret_cast<HDC>(surface); }

std::uint32_t last_error_or(DWORD fallback) {
  const DWORD code = ::GetLastError();
  return code != ERROR_SUCCESS ? code : fallback;
}

// A top-down 32 bpp DIB section of w × h for the device context; its pixels start zeroed.
std::expected<std::pair<HBITMAP, void*>, std::uint32_t> make_dib(HDC dc, std::int32_t width, std::int32_t height) {
  if (width <= 0 || height <= 0) return std::unexpected(static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
  BITMAPINFO info = top_down_dib(width, height);
  void* bits = nullptr;
  ::SetLastError(ERROR_SUCCESS);
  HBITMAP dib = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!dib || !bits) {
    const auto code = last_error_or(ERROR_NOT_ENOUGH_MEMORY);
    if (dib) ::DeleteObject(dib);
    return std::unexpected(code);
  }
  return std::pair{dib, bits};
}

class Win32Overlay final : public Overlay {
 public:
  std::expected<SurfaceId, std::uint32_t> create_surface(std::int32_t width, std::int32_t height) override {
    ::SetLastError(ERROR_SUCCESS);
    HDC screen = ::GetDC(nullptr);
    if (!screen) return std::unexpected(last_error_or(ERROR_DC_NOT_FOUND));
    HDC dc = ::CreateCompatibleDC(screen);
    const auto dc_error = last_error_or(ERROR_NOT_ENOUGH_MEMORY);
    ::ReleaseDC(nullptr, screen);
    if (!dc) return std::unexpected(dc_error);
    auto dib = make_dib(dc, width, height);
    if (!dib) {
      ::DeleteDC(dc);
      return std::unexpected(dib.error());
    }
    Surface s{dib->first, dib->second, ::SelectObject(dc, dib->first), ::GetCurrentObject(dc, OBJ_FONT)};
    std::lock_guard lock(mu_);
    surfaces_[dc] = s;
    return reinterpret_cast<SurfaceId>(dc);
  }

  std::expected<void, std::uint32_t> replace_bitmap(SurfaceId surface, std::int32_t width,
                                                    std::int32_t height) override {
    std::lock_guard lock(mu_);
    auto it = surfaces_.find(dc_of(surface));
    if (it == surfaces_.end()) return std::unexpected(static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
    auto dib = make_dib(it->first, width, height);
    if (!dib) return std::unexpected(dib.error());
    ::SelectObject(it->first, dib->first);
    ::DeleteObject(it->second.dib);
    it->second.dib = dib->first;
    it->second.bits = dib->second;
    return {};
  }

  std::uint32_t* pixels(SurfaceId surface) override {
    std::lock_guard lock(mu_);
    auto it = surfaces_.find(dc_of(surface));
    return it == surfaces_.end() ? nullptr : static_cast<std::uint32_t*>(it->second.bits);
  }

  void release_surface(SurfaceId surface) override {
    std::lock_guard lock(mu_);
    auto it = surfaces_.find(dc_of(surface));
    if (it == surfaces_.end()) return;
    HDC dc = it->first;
    // A font the caller left selected is the caller's to delete; the device context must not hold it.
    ::SelectObject(dc, it->second.first_font);
    ::SelectObject(dc, it->second.first_bitmap);
    ::DeleteObject(it->second.dib);
    ::DeleteDC(dc);
    surfaces_.erase(it);
  }

  std::expected<FontId, std::uint32_t> create_font(const FontRequest& request) override {
    std::wstring face = *wide(request.face, Utf::Lossy);
    if (face.size() > LF_FACESIZE - 1) face.resize(LF_FACESIZE - 1);
    const int height = request.cell_height ? request.pixel_size : -request.pixel_size;
    ::SetLastError(ERROR_SUCCESS);
    HFONT font = ::CreateFontW(height, 0, 0, 0, request.weight, request.italic ? TRUE : FALSE, FALSE, FALSE, 0, 0, 0,
                               0, 0, face.c_str());
    if (!font) return std::unexpected(last_error_or(ERROR_INVALID_PARAMETER));
    return reinterpret_cast<FontId>(font);
  }

  FontId select_font(SurfaceId surface, FontId font) override {
    HGDIOBJ first = nullptr;
    {
      std::lock_guard lock(mu_);
      auto it = surfaces_.find(dc_of(surface));
      if (it == surfaces_.end()) return 0;
      first = it->second.first_font;
    }
    HGDIOBJ previous = ::SelectObject(dc_of(surface), font != 0 ? reinterpret_cast<HGDIOBJ>(font) : first);
    if (!previous || previous == HGDI_ERROR || previous == first) return 0;
    return reinterpret_cast<FontId>(previous);
  }

  void delete_font(FontId font) override {
    if (font != 0) ::DeleteObject(reinterpret_cast<HGDIOBJ>(font));
  }

  void set_transparent_background(SurfaceId surface) override { ::SetBkMode(dc_of(surface), TRANSPARENT); }

  void set_text_color(SurfaceId surface, std::uint32_t color) override {
    ::SetTextColor(dc_of(surface), static_cast<COLORREF>(color));
  }

  std::int32_t set_character_extra(SurfaceId surface, std::int32_t extra) override {
    const int previous = ::SetTextCharacterExtra(dc_of(surface), extra);
    return previous == static_cast<int>(0x80000000) ? 0 : previous;
  }

  std::int32_t draw_text(SurfaceId surface, std::u16string_view text, Rect& rect, std::uint32_t format) override {
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return 0;
    RECT r{rect.left, rect.top, rect.right, rect.bottom};
    const int height = ::DrawTextW(dc_of(surface), reinterpret_cast<const wchar_t*>(text.data()),
                                   static_cast<int>(text.size()), &r, format);
    // The caller reads the DIB's pixels next, behind GDI's back.
    if ((format & DT_CALCRECT) == 0) ::GdiFlush();
    rect = Rect{r.left, r.top, r.right, r.bottom};
    return height;
  }

  bool present(std::uint64_t hwnd, SurfaceId surface, const Presentation& how) override {
    ::GdiFlush();
    SIZE size{how.width, how.height};
    POINT source{0, 0};
    BLENDFUNCTION blend{AC_SRC_OVER, 0, how.constant_alpha, AC_SRC_ALPHA};
    const bool placed = how.x.has_value() && how.y.has_value();
    POINT destination{how.x.value_or(0), how.y.value_or(0)};
    // A destination point comes with the screen's device context, as the system expects them together.
    HDC screen = placed ? ::GetDC(nullptr) : nullptr;
    const BOOL ok = ::UpdateLayeredWindow(reinterpret_cast<HWND>(hwnd), screen, placed ? &destination : nullptr,
                                          &size, dc_of(surface), &source, 0, &blend, ULW_ALPHA);
    if (screen) ::ReleaseDC(nullptr, screen);
    return ok != FALSE;
  }

 private:
  std::mutex mu_;
  std::unordered_map<HDC, Surface> surfaces_;
};

}  // namespace
}  // namespace ostrel::platform::win32::overlay_detail

namespace ostrel::platform::win32 {

std::shared_ptr<Overlay> make_overlay() { return std::make_shared<overlay_detail::Win32Overlay>(); }

}  // namespace ostrel::platform::win32
