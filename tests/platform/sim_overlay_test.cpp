// The stand-in overlay: pixel buffers, GDI-like text drawn with FreeType, and the frames windows were shown.
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/sim/desktop.hpp"
#include "tests/support/png.hpp"

namespace ostrel::platform::sim {
namespace {

// Every pixel of the surface that differs from `background`, as a bounding box (empty when none).
Rect changed_box(const std::uint32_t* px, std::int32_t w, std::int32_t h, std::uint32_t background) {
  Rect box{w, h, 0, 0};
  for (std::int32_t y = 0; y < h; ++y)
    for (std::int32_t x = 0; x < w; ++x)
      if (px[y * w + x] != background) {
        box.left = std::min(box.left, x);
        box.top = std::min(box.top, y);
        box.right = std::max(box.right, x + 1);
        box.bottom = std::max(box.bottom, y + 1);
      }
  return box.left < box.right ? box : Rect{};
}

class SimOverlayText : public ::testing::Test {
 protected:
  SurfaceId surface(std::int32_t w, std::int32_t h, std::uint32_t fill) {
    auto id = overlay.create_surface(w, h);
    EXPECT_TRUE(id.has_value());
    std::fill_n(overlay.pixels(*id), static_cast<std::size_t>(w) * h, fill);
    return *id;
  }
  FontId font(const char* face, std::int32_t size, std::int32_t weight = 400, bool italic = false) {
    auto f = overlay.create_font(FontRequest{face, size, weight, italic});
    EXPECT_TRUE(f.has_value()) << "font " << face;
    return f.value_or(0);
  }
  // A transparent surface ready for white text in the font.
  SurfaceId white_ink(std::int32_t w, std::int32_t h, const char* face, std::int32_t size) {
    SurfaceId s = surface(w, h, 0);
    overlay.select_font(s, font(face, size));
    overlay.set_transparent_background(s);
    overlay.set_text_color(s, 0x00FFFFFF);
    return s;
  }
  std::int32_t text_width(SurfaceId s, std::u16string_view text, std::uint32_t flags = kDtSingleLine) {
    Rect r{0, 0, 10000, 10000};
    overlay.draw_text(s, text, r, flags | kDtCalcRect);
    return r.width();
  }
  SimOverlay overlay;
};

TEST_F(SimOverlayText, SurfacesAreZeroedBuffersAndFailWithTheScriptedCode) {
  auto id = overlay.create_surface(7, 3);
  ASSERT_TRUE(id.has_value());
  const std::uint32_t* px = overlay.pixels(*id);
  ASSERT_NE(px, nullptr);
  EXPECT_TRUE(std::all_of(px, px + 21, [](std::uint32_t p) { return p == 0; }));

  overlay.fail_bitmaps(8u);
  EXPECT_EQ(overlay.create_surface(7, 3), std::unexpected(8u));
  EXPECT_EQ(overlay.replace_bitmap(*id, 9, 9), std::unexpected(8u));
  EXPECT_EQ(overlay.pixels(*id), px) << "a failed replacement keeps the old bitmap";
  overlay.fail_bitmaps(std::nullopt);
  EXPECT_EQ(overlay.create_surface(0, 5), std::unexpected(87u)) << "an empty bitmap is an invalid parameter";

  ASSERT_TRUE(overlay.replace_bitmap(*id, 9, 4).has_value());
  EXPECT_NE(overlay.pixels(*id), nullptr);
  EXPECT_EQ(overlay.live_surfaces(), 1u);
  overlay.release_surface(*id);
  EXPECT_EQ(overlay.pixels(*id), nullptr);
  EXPECT_EQ(overlay.live_surfaces(), 0u);

  overlay.fail_fonts(5u);
  EXPECT_EQ(overlay.create_font(FontRequest{"Segoe UI", 12, 400, false}), std::unexpected(5u));
}

TEST_F(SimOverlayText, SystemFacesStandInAsDejaVu) {
  struct Case {
    const char* face;
    std::int32_t weight;
    bool italic;
    const char* file;
  } cases[] = {
      {"Segoe UI Variable", 400, false, "DejaVuSans.ttf"},
      {"Segoe UI Variable", 600, false, "DejaVuSans-Bold.ttf"},
      {"Segoe UI", 599, true, "DejaVuSans-Oblique.ttf"},
      {"Cambria", 400, false, "DejaVuSerif.ttf"},
      {"Cambria", 400, true, "DejaVuSerif-Italic.ttf"},
      {"Cambria", 700, true, "DejaVuSerif-BoldItalic.ttf"},
      {"Cascadia Mono", 600, false, "DejaVuSansMono-Bold.ttf"},
      {"Cascadia Mono", 400, true, "DejaVuSansMono-Oblique.ttf"},
      {"Wingdings", 400, false, "DejaVuSans.ttf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.face);
    FontId f = font(c.face, 12, c.weight, c.italic);
    EXPECT_TRUE(overlay.font_file(f).ends_with(std::string("/") + c.file)) << overlay.font_file(f);
  }
}

// GDI leaves the alpha of every pixel it writes at 0, blends the colour with what was there and clips to the
// rectangle; a transparent background leaves the pixels between the strokes alone.
TEST_F(SimOverlayText, TextBlendsTheColourZeroesAlphaAndStaysInItsRectangle) {
  const std::uint32_t background = 0xFF102030;
  SurfaceId s = surface(160, 40, background);
  overlay.select_font(s, font("Segoe UI Variable", 14, 600));
  overlay.set_transparent_background(s);
  overlay.set_text_color(s, 0x00FFFFFF);
  Rect rect{10, 5, 60, 35};
  const std::int32_t h = overlay.draw_text(s, u"Tamrivo Sidecar", rect, kDtSingleLine | kDtNoPrefix);
  EXPECT_GT(h, 14);
  const std::uint32_t* px = overlay.pixels(s);
  const Rect box = changed_box(px, 160, 40, background);
  EXPECT_GE(box.left, 10);
  EXPECT_GE(box.top, 5);
  EXPECT_EQ(box.right, 60) << "the text is wider than its rectangle and cut at its right edge";
  EXPECT_LE(box.bottom, 35);
  bool full_ink = false;
  for (std::int32_t y = 0; y < 40; ++y)
    for (std::int32_t x = 0; x < 160; ++x) {
      const std::uint32_t p = px[y * 160 + x];
      if (p == background) continue;
      EXPECT_EQ(p >> 24, 0u) << x << "," << y;
      // White over the background: every channel moves up from it by the same coverage.
      EXPECT_GE((p >> 16) & 0xFF, 0x10u);
      EXPECT_GE(p & 0xFF, 0x30u);
      full_ink = full_ink || p == 0x00FFFFFF;
    }
  EXPECT_TRUE(full_ink) << "the stems are fully covered";
  testing::write_png("sim_overlay_text", {px, 160 * 40}, 160, 40);
}

TEST_F(SimOverlayText, NoClipDrawsPastTheRectangleButNotPastTheBitmap) {
  SurfaceId s = white_ink(60, 40, "Segoe UI", 14);
  Rect rect{10, 5, 20, 30};
  overlay.draw_text(s, u"Tamrivo Tamrivo", rect, kDtSingleLine | kDtNoClip | kDtNoPrefix);
  const Rect box = changed_box(overlay.pixels(s), 60, 40, 0);
  EXPECT_GE(box.left, 8);  // a glyph's ink may start a pixel left of its pen
  EXPECT_EQ(box.right, 60) << "the text runs on to the bitmap's edge";
}

TEST_F(SimOverlayText, OpaqueBackgroundFillsTheTextCells) {
  SurfaceId s = surface(80, 30, 0);
  overlay.select_font(s, font("Segoe UI", 12));
  Rect rect{0, 0, 80, 30};
  overlay.draw_text(s, u"ab", rect, kDtSingleLine);
  EXPECT_EQ(overlay.pixels(s)[1 * 80 + 1], 0x00FFFFFFu) << "white behind the glyphs, alpha 0";
}

TEST_F(SimOverlayText, MeasuresWrapsCutsAndSpacesAsDrawTextDoes) {
  SurfaceId s = surface(400, 200, 0);
  overlay.select_font(s, font("Segoe UI Variable", 12));
  overlay.set_transparent_background(s);
  Rect one{0, 0, 10000, 10000};
  const std::int32_t line = overlay.draw_text(s, u"x", one, kDtSingleLine | kDtCalcRect);
  EXPECT_EQ(one.bottom, line);
  EXPECT_GE(line, 13);
  EXPECT_LE(line, 16);

  const std::int32_t hello = text_width(s, u"hello");
  const std::int32_t both = text_width(s, u"hello world");
  EXPECT_GT(both, hello);

  // Word break: a line ends before the word that does not fit; line feeds always break.
  Rect narrow{5, 7, 5 + both - 1, 10000};
  EXPECT_EQ(overlay.draw_text(s, u"hello world", narrow, kDtWordBreak | kDtNoPrefix | kDtCalcRect), 2 * line);
  EXPECT_EQ(narrow, (Rect{5, 7, 5 + text_width(s, u"world"), 7 + 2 * line}))
      << "the extent is the widest line, here the second";
  Rect wide{0, 0, both, 10000};
  EXPECT_EQ(overlay.draw_text(s, u"hello world", wide, kDtWordBreak | kDtCalcRect), line);
  Rect feeds{0, 0, 1000, 10000};
  EXPECT_EQ(overlay.draw_text(s, u"a\nb\r\n\nc", feeds, kDtWordBreak | kDtCalcRect), 4 * line);
  Rect single{0, 0, 1000, 10000};
  EXPECT_EQ(overlay.draw_text(s, u"a\nb", single, kDtSingleLine | kDtCalcRect), line);
  Rect word{0, 0, 10, 10000};
  EXPECT_EQ(overlay.draw_text(s, u"unbreakable", word, kDtWordBreak | kDtCalcRect), line);
  EXPECT_EQ(word.right, text_width(s, u"unbreakable")) << "a word wider than the rectangle widens the extent";

  // Letter spacing adds to every character; prefixes go unless asked to stay.
  EXPECT_EQ(overlay.set_character_extra(s, 3), 0);
  EXPECT_EQ(text_width(s, u"hello"), hello + 5 * 3);
  EXPECT_EQ(overlay.set_character_extra(s, 0), 3);
  EXPECT_EQ(text_width(s, u"&hello"), hello);
  EXPECT_GT(text_width(s, u"&hello", kDtSingleLine | kDtNoPrefix), hello) << "with no-prefix it is a character";
  EXPECT_EQ(text_width(s, u"a&&b"), text_width(s, u"a&b", kDtSingleLine | kDtNoPrefix));

  // End ellipsis: the text is cut so that it and "..." fit.
  const std::int32_t dots = text_width(s, u"...");
  Rect cut{0, 0, hello, 10000};
  overlay.draw_text(s, u"hello world", cut, kDtSingleLine | kDtEndEllipsis | kDtCalcRect);
  EXPECT_LE(cut.width(), hello);
  EXPECT_GE(cut.width(), dots);

  Rect empty{3, 4, 50, 60};
  EXPECT_EQ(overlay.draw_text(s, u"", empty, kDtWordBreak | kDtCalcRect), 0);
  EXPECT_EQ(empty, (Rect{3, 4, 3, 4}));
}

TEST_F(SimOverlayText, VerticalCentringPlacesTheLineInTheMiddle) {
  SurfaceId s = white_ink(100, 60, "Cambria", 14);
  Rect measure{0, 0, 100, 100};
  const std::int32_t line = overlay.draw_text(s, u"x", measure, kDtSingleLine | kDtCalcRect);
  Rect rect{0, 10, 100, 50};
  EXPECT_EQ(overlay.draw_text(s, u"Hg", rect, kDtSingleLine | kDtVCenter), (40 - line) / 2 + line)
      << "the offset from the top to the bottom of the line";
  const Rect box = changed_box(overlay.pixels(s), 100, 60, 0);
  EXPECT_GE(box.top, 10 + (40 - line) / 2);
  EXPECT_LE(box.bottom, 10 + (40 - line) / 2 + line);
}

TEST_F(SimOverlayText, MissingCharactersComeFromTheOtherDejaVuFaces) {
  SurfaceId s = surface(60, 30, 0);
  overlay.select_font(s, font("Cambria", 14, 600));
  overlay.set_transparent_background(s);
  overlay.set_text_color(s, 0x00FFFFFF);
  for (const char16_t* glyph : {u"\u25C6", u"\u2750", u"\u21BB", u"\u00D7", u"\u2713", u"\u2192"}) {
    std::fill_n(overlay.pixels(s), 60 * 30, 0u);
    Rect r{0, 0, 60, 30};
    overlay.draw_text(s, glyph, r, kDtSingleLine);
    EXPECT_NE(changed_box(overlay.pixels(s), 60, 30, 0), Rect{}) << "U+" << std::hex << int(glyph[0]);
  }
}

// Presentation goes to windows of the program's own; these belong to the test's thread.
class SimOverlayPresent : public ::testing::Test {
 protected:
  SimOverlayPresent() {
    desktop.windowing->register_class("OstrelPresentTest", [](auto, auto, auto, auto) -> std::intptr_t { return 0; });
  }
  std::uint64_t window(Rect r) {
    CreateWindowRequest request{"OstrelPresentTest", "t", kWsExLayered, kWsPopup, r.left, r.top, r.width(), r.height()};
    return desktop.windowing->create_window(request).value_or(0);
  }
  Desktop desktop;
  SimOverlay& overlay = *desktop.overlay;
};

TEST_F(SimOverlayPresent, KeepsACopyOfEachWindowsLastFrameWithItsPlace) {
  const auto hud = window(Rect{1660, 1016, 1780, 1038});
  auto s = overlay.create_surface(4, 2);
  ASSERT_TRUE(s.has_value());
  std::uint32_t* px = overlay.pixels(*s);
  px[0] = 0xFF0000FF;
  px[7] = 0x80404040;
  EXPECT_EQ(overlay.last_frame(hud), std::nullopt);
  ASSERT_TRUE(overlay.present(hud, *s, Presentation{.width = 4, .height = 2}));
  px[0] = 0;  // later drawing does not change what was shown

  auto frame = overlay.last_frame(hud);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->width, 4);
  EXPECT_EQ(frame->height, 2);
  EXPECT_EQ(frame->at(0, 0), 0xFF0000FFu);
  EXPECT_EQ(frame->at(3, 1), 0x80404040u);
  EXPECT_EQ(frame->x, 1660);
  EXPECT_EQ(frame->y, 1016);
  EXPECT_EQ(frame->constant_alpha, 255);
  EXPECT_EQ(desktop.windowing->window_rect(hud), (Rect{1660, 1016, 1664, 1018})) << "and its size";

  // A sprite's destination point and fade alpha, and a part of the surface.
  ASSERT_TRUE(overlay.present(hud, *s, Presentation{.x = -5, .y = 9, .width = 2, .height = 1, .constant_alpha = 40}));
  frame = overlay.last_frame(hud);
  EXPECT_EQ(frame->pixels, (std::vector<std::uint32_t>{0, 0}));
  EXPECT_EQ(frame->x, -5);
  EXPECT_EQ(frame->y, 9);
  EXPECT_EQ(frame->constant_alpha, 40);
  EXPECT_EQ(desktop.windowing->window_rect(hud), (Rect{-5, 9, -3, 10})) << "the window took the picture's place";
  EXPECT_EQ(overlay.presents(hud), 2u);
}

TEST_F(SimOverlayPresent, RefusedPresentationsLeaveTheLastFrame) {
  const auto own = window(Rect{0, 0, 4, 2});
  desktop.windowing->put_window(0x79, Rect{0, 0, 4, 2});
  auto s = overlay.create_surface(4, 2);
  ASSERT_TRUE(overlay.present(own, *s, Presentation{.width = 4, .height = 2}));
  overlay.pixels(*s)[0] = 0xFFFFFFFF;
  EXPECT_FALSE(overlay.present(0x79, *s, Presentation{.width = 4, .height = 2})) << "another program's window";
  EXPECT_FALSE(overlay.present(own, *s, Presentation{.width = 5, .height = 2})) << "larger than the bitmap";
  EXPECT_FALSE(overlay.present(own, *s + 1, Presentation{.width = 4, .height = 2})) << "no such surface";
  overlay.refuse_presents(true);
  EXPECT_FALSE(overlay.present(own, *s, Presentation{.width = 4, .height = 2}));
  EXPECT_EQ(overlay.last_frame(own)->at(0, 0), 0u);
  EXPECT_EQ(overlay.presents(own), 1u);
  EXPECT_FALSE(overlay.present(0xDEAD, *s, Presentation{.width = 4, .height = 2})) << "no window at all";
  EXPECT_EQ(overlay.last_frame(0x79), std::nullopt);
}

TEST_F(SimOverlayPresent, AFrameCarriesTheTextsDrawnSinceThePreviousOne) {
  const auto panel = window(Rect{0, 0, 200, 40});
  auto s = overlay.create_surface(200, 40);
  auto f = overlay.create_font(FontRequest{"Cascadia Mono", 10, 400, false});
  overlay.select_font(*s, *f);
  overlay.set_text_color(*s, 0x00141A1A);
  Rect measured{0, 0, 200, 40};
  overlay.draw_text(*s, u"not drawn", measured, kDtCalcRect);
  Rect r{32, 10, 84, 24};
  overlay.draw_text(*s, u"tamrivo \u2192", r, kDtSingleLine | kDtNoPrefix);
  ASSERT_TRUE(overlay.present(panel, *s, Presentation{.width = 200, .height = 40}));
  EXPECT_EQ(overlay.last_frame(panel)->texts,
            (std::vector<DrawnText>{{u"tamrivo \u2192", r, kDtSingleLine | kDtNoPrefix, 0x00141A1A, "Cascadia Mono", 10}}));
  ASSERT_TRUE(overlay.present(panel, *s, Presentation{.width = 200, .height = 40}));
  EXPECT_TRUE(overlay.last_frame(panel)->texts.empty());
}

// The pictures are straight RGBA: a premultiplied pixel comes back with its colour divided by its alpha.
TEST(PicturesForPeople, PremultipliedPixelsAreWrittenStraight) {
  const std::vector<std::uint32_t> px{0xFF5AAAFF, 0x75294E75, 0x00000000, 0x37000000};
  const auto path = testing::write_png("png_round_trip", px, 2, 2);
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.parent_path(), testing::pictures_dir());
  const auto back = testing::read_png(path);
  ASSERT_EQ(back.width, 2);
  ASSERT_EQ(back.height, 2);
  EXPECT_EQ(back.pixels, (std::vector<std::uint32_t>{0xFF5AAAFF, 0x7559AAFF, 0x00000000, 0x37000000}));
}

}  // namespace
}  // namespace ostrel::platform::sim
