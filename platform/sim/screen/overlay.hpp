#pragma once
// Stand-in overlay surfaces: real pixel buffers, GDI-like text drawn with FreeType and the DejaVu fonts, and
// presentation recorded per window so that tests can read the last frame a window showed.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/overlay.hpp"

namespace ostrel::platform::sim {

// One DrawTextW call that drew something (calculate-only calls are not kept).
struct DrawnText {
  std::u16string text;
  Rect rect;
  std::uint32_t format = 0;
  std::uint32_t color = 0;  // COLORREF
  std::string face;         // the requested face of the selected font
  std::int32_t pixel_size = 0;
  bool operator==(const DrawnText&) const = default;
};

// What one UpdateLayeredWindow handed to a window.
struct PresentedFrame {
  std::vector<std::uint32_t> pixels;  // width × height words 0xAARRGGBB, premultiplied, row 0 at the top
  std::int32_t width = 0;
  std::int32_t height = 0;
  // Where the window stands: the destination point when one was given, else the window's own place (none
  // without a window manager).
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::uint8_t constant_alpha = 255;
  // The texts drawn on the surface since its previous presentation.
  std::vector<DrawnText> texts;
  std::uint32_t at(std::int32_t px, std::int32_t py) const {
    return pixels[static_cast<std::size_t>(py) * static_cast<std::size_t>(width) + static_cast<std::size_t>(px)];
  }
};

// One presentation as a list entry: where the window was put, its size and its constant alpha.
struct Presented {
  std::optional<std::int32_t> x;  // as PresentedFrame's
  std::optional<std::int32_t> y;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint8_t constant_alpha = 255;
  bool operator==(const Presented&) const = default;
};

class SimOverlay : public Overlay {
 public:
  SimOverlay();
  ~SimOverlay() override;
  SimOverlay(const SimOverlay&) = delete;
  SimOverlay& operator=(const SimOverlay&) = delete;

  std::expected<SurfaceId, std::uint32_t> create_surface(std::int32_t width, std::int32_t height) override;
  std::expected<void, std::uint32_t> replace_bitmap(SurfaceId surface, std::int32_t width,
                                                    std::int32_t height) override;
  std::uint32_t* pixels(SurfaceId surface) override;
  void release_surface(SurfaceId surface) override;
  std::expected<FontId, std::uint32_t> create_font(const FontRequest& request) override;
  FontId select_font(SurfaceId surface, FontId font) override;
  void delete_font(FontId font) override;
  // Fonts made and not yet deleted.
  std::size_t live_fonts() const;
  void set_transparent_background(SurfaceId surface) override;
  void set_text_color(SurfaceId surface, std::uint32_t color) override;
  std::int32_t set_character_extra(SurfaceId surface, std::int32_t extra) override;
  std::int32_t draw_text(SurfaceId surface, std::u16string_view text, Rect& rect, std::uint32_t format) override;
  bool present(std::uint64_t hwnd, SurfaceId surface, const Presentation& how) override;

  // --- scripting ---
  // While set, every new DIB section (create_surface, replace_bitmap) fails with this Win32 code.
  void fail_bitmaps(std::optional<std::uint32_t> code);
  // While set, create_font fails with this Win32 code.
  void fail_fonts(std::optional<std::uint32_t> code);
  // While set, presentation fails, as UpdateLayeredWindow does when the system refuses it.
  void refuse_presents(bool refusing);
  // Places the window as a presentation asks (its size, and the destination point when one is given) and
  // returns where it then stands; none for a handle that names no window, which makes presentation fail as
  // UpdateLayeredWindow does. The desktop points it at its window manager.
  using WindowPlacer = std::function<std::optional<Rect>(std::uint64_t hwnd, const Presentation& how)>;
  void set_window_placer(WindowPlacer placer);

  // --- inspection ---
  std::optional<PresentedFrame> last_frame(std::uint64_t hwnd) const;
  // Every successful presentation to the window, oldest first (kept after the window is gone).
  std::vector<Presented> presentations(std::uint64_t hwnd) const;
  // Successful presentations to the window.
  std::size_t presents(std::uint64_t hwnd) const;
  // Surfaces made and not yet released.
  std::size_t live_surfaces() const;
  // The font file a font was made from (the DejaVu face standing in for the requested one).
  std::string font_file(FontId font) const;

  struct Fonts;

 private:
  struct Surface;
  std::expected<std::vector<std::uint32_t>, std::uint32_t> new_bitmap(std::int32_t width, std::int32_t height);

  mutable std::mutex mu_;
  std::map<SurfaceId, std::unique_ptr<Surface>> surfaces_;
  SurfaceId next_surface_ = 0x0D10'0000;
  std::optional<std::uint32_t> bitmap_failure_;
  std::optional<std::uint32_t> font_failure_;
  bool refusing_ = false;
  WindowPlacer placer_;
  std::map<std::uint64_t, PresentedFrame> frames_;
  std::map<std::uint64_t, std::size_t> present_counts_;
  std::map<std::uint64_t, std::vector<Presented>> presented_;
  // FreeType state: its own lock, since glyph fallbacks are shared between threads.
  std::unique_ptr<Fonts> fonts_;
};

}  // namespace ostrel::platform::sim
