#pragma once
// Stand-in overlay surfaces: real pixel buffers, FreeType text, presentation recorded per window.
#include "platform/overlay.hpp"

namespace ostrel::platform::sim {

class SimOverlay : public Overlay {
 public:
  // Placeholders until the stand-in draws: no surface or font can be made.
  std::expected<SurfaceId, std::uint32_t> create_surface(std::int32_t, std::int32_t) override {
    return std::unexpected(8u);
  }
  std::expected<void, std::uint32_t> replace_bitmap(SurfaceId, std::int32_t, std::int32_t) override {
    return std::unexpected(8u);
  }
  std::uint32_t* pixels(SurfaceId) override { return nullptr; }
  void release_surface(SurfaceId) override {}
  std::expected<FontId, std::uint32_t> create_font(const FontRequest&) override { return std::unexpected(8u); }
  FontId select_font(SurfaceId, FontId) override { return 0; }
  void set_transparent_background(SurfaceId) override {}
  void set_text_color(SurfaceId, std::uint32_t) override {}
  std::int32_t set_character_extra(SurfaceId, std::int32_t) override { return 0; }
  std::int32_t draw_text(SurfaceId, std::u16string_view, Rect&, std::uint32_t) override { return 0; }
  bool present(std::uint64_t, SurfaceId, const Presentation&) override { return false; }
};

}  // namespace ostrel::platform::sim
