// Not on the Windows API yet: every call answers that the facility is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace {

class UnavailableOverlay final : public Overlay {
  static constexpr std::uint32_t kCode = not_available_code(Missing::Overlay);

 public:
  std::expected<SurfaceId, std::uint32_t> create_surface(std::int32_t, std::int32_t) override {
    return std::unexpected(kCode);
  }
  std::expected<void, std::uint32_t> replace_bitmap(SurfaceId, std::int32_t, std::int32_t) override {
    return std::unexpected(kCode);
  }
  std::uint32_t* pixels(SurfaceId) override { return nullptr; }
  void release_surface(SurfaceId) override {}
  std::expected<FontId, std::uint32_t> create_font(const FontRequest&) override { return std::unexpected(kCode); }
  FontId select_font(SurfaceId, FontId) override { return 0; }
  void delete_font(FontId) override {}
  void set_transparent_background(SurfaceId) override {}
  void set_text_color(SurfaceId, std::uint32_t) override {}
  std::int32_t set_character_extra(SurfaceId, std::int32_t) override { return 0; }
  std::int32_t draw_text(SurfaceId, std::u16string_view, Rect&, std::uint32_t) override { return 0; }
  bool present(std::uint64_t, SurfaceId, const Presentation&) override { return false; }
};

}  // namespace

std::shared_ptr<Overlay> make_overlay() { return std::make_shared<UnavailableOverlay>(); }

}  // namespace ostrel::platform::win32
