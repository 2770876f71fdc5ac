#pragma once
// Software-drawn overlay windows: 32-bit top-down surfaces with per-pixel alpha (a memory device context with a
// DIB section selected), GDI text drawn into them, and their presentation on a layered window.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "platform/windowing.hpp"

namespace ostrel::platform {

// DrawTextW format flags.
inline constexpr std::uint32_t kDtLeft = 0x0000;
inline constexpr std::uint32_t kDtCenter = 0x0001;
inline constexpr std::uint32_t kDtVCenter = 0x0004;
inline constexpr std::uint32_t kDtWordBreak = 0x0010;
inline constexpr std::uint32_t kDtSingleLine = 0x0020;
inline constexpr std::uint32_t kDtNoClip = 0x0100;
inline constexpr std::uint32_t kDtCalcRect = 0x0400;
inline constexpr std::uint32_t kDtNoPrefix = 0x0800;
inline constexpr std::uint32_t kDtEndEllipsis = 0x8000;

// A COLORREF: 0x00BBGGRR.
inline constexpr std::uint32_t colorref(std::uint8_t r, std::uint8_t g, std::uint8_t b) {
  return static_cast<std::uint32_t>(r) | (static_cast<std::uint32_t>(g) << 8) | (static_cast<std::uint32_t>(b) << 16);
}

// CreateFontW with a negative height (a character height of `pixel_size`), every other field 0.
struct FontRequest {
  std::string face;  // at most 31 characters
  std::int32_t pixel_size = 0;
  std::int32_t weight = 400;
  bool italic = false;
  // A positive height instead: `pixel_size` is the cell height (character height plus internal leading).
  bool cell_height = false;
};

// UpdateLayeredWindow's arguments besides the window and the surface.
struct Presentation {
  std::optional<std::int32_t> x = std::nullopt;  // destination point; none keeps the window where it is
  std::optional<std::int32_t> y = std::nullopt;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint8_t constant_alpha = 255;
};

using SurfaceId = std::uint64_t;
using FontId = std::uint64_t;

class Overlay {
 public:
  virtual ~Overlay() = default;
  // A memory device context compatible with the screen with a top-down 32 bpp DIB section of w × h selected
  // into it (the previous bitmap kept). The Win32 error code when either cannot be made.
  virtual std::expected<SurfaceId, std::uint32_t> create_surface(std::int32_t width, std::int32_t height) = 0;
  // A new DIB section of w × h for the surface's device context; on success it is selected and the old one
  // released. On failure the old one stays.
  virtual std::expected<void, std::uint32_t> replace_bitmap(SurfaceId surface, std::int32_t width,
                                                            std::int32_t height) = 0;
  // The selected DIB section's pixels: width × height words 0xAARRGGBB, row 0 at the top. Valid until the
  // bitmap is replaced or the surface released.
  virtual std::uint32_t* pixels(SurfaceId surface) = 0;
  // Selects the previous bitmap back, deletes the DIB section and the device context.
  virtual void release_surface(SurfaceId surface) = 0;

  // --- GDI text on a surface's device context ---
  virtual std::expected<FontId, std::uint32_t> create_font(const FontRequest& request) = 0;
  // SelectObject; returns the previously selected font (0 for the stock font).
  virtual FontId select_font(SurfaceId surface, FontId font) = 0;
  // DeleteObject of a font that no device context holds selected any more.
  virtual void delete_font(FontId font) = 0;
  // SetBkMode(TRANSPARENT).
  virtual void set_transparent_background(SurfaceId surface) = 0;
  // SetTextColor with a COLORREF.
  virtual void set_text_color(SurfaceId surface, std::uint32_t color) = 0;
  // SetTextCharacterExtra; returns the previous extra.
  virtual std::int32_t set_character_extra(SurfaceId surface, std::int32_t extra) = 0;
  // DrawTextW: the text's height; with kDtCalcRect nothing is drawn and `rect` gets the text's extent. Like GDI,
  // the pixels it writes get alpha 0.
  virtual std::int32_t draw_text(SurfaceId surface, std::u16string_view text, Rect& rect, std::uint32_t format) = 0;

  // UpdateLayeredWindow with the blend source-over, per-pixel alpha; false when the system refuses it.
  virtual bool present(std::uint64_t hwnd, SurfaceId surface, const Presentation& how) = 0;
};

}  // namespace ostrel::platform
