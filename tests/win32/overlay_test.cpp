// Overlay surfaces on GDI: DIB sections as the painting code reads them, GDI text, handles given back, and a
// layered window presented with per-pixel alpha as the screen shows it.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "platform/win32/factories.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;


HDC dc_of(SurfaceId id) { return reinterpret_cast<HDC>(id); }

class OverlayTest : public ::testing::Test {
 protected:
  std::shared_ptr<Overlay> overlay = win32::make_overlay();
  std::shared_ptr<Windowing> windowing = win32::make_windowing();
};

TEST_F(OverlayTest, SurfaceIsATopDownZeroedArgbDib) {
  auto id = overlay->create_surface(40, 30);
  ASSERT_TRUE(id.has_value()) << id.error();
  std::uint32_t* px = overlay->pixels(*id);
  ASSERT_NE(px, nullptr);
  EXPECT_TRUE(std::all_of(px, px + 40 * 30, [](std::uint32_t p) { return p == 0; }));
  DIBSECTION dib{};
  ASSERT_EQ(::GetObjectW(::GetCurrentObject(dc_of(*id), OBJ_BITMAP), sizeof(dib), &dib), sizeof(dib));
  EXPECT_EQ(dib.dsBm.bmWidth, 40);
  EXPECT_EQ(dib.dsBm.bmHeight, 30);
  EXPECT_EQ(dib.dsBm.bmBitsPixel, 32);
  EXPECT_EQ(dib.dsBm.bmBits, px);
  // Row 0 is the top row and a word reads 0xAARRGGBB.
  px[0] = 0xFFFF0000u;
  px[40 * 29 + 39] = 0xFF0000FFu;
  EXPECT_EQ(::GetPixel(dc_of(*id), 0, 0), RGB(255, 0, 0));
  EXPECT_EQ(::GetPixel(dc_of(*id), 39, 29), RGB(0, 0, 255));
  overlay->release_surface(*id);
}

TEST_F(OverlayTest, ReplaceAndReleaseGiveEveryHandleBack) {
  const DWORD gdi_before = ::GetGuiResources(::GetCurrentProcess(), GR_GDIOBJECTS);
  for (int round = 0; round < 50; ++round) {
    auto id = overlay->create_surface(16, 16);
    ASSERT_TRUE(id.has_value());
    const HDC dc = dc_of(*id);
    const HGDIOBJ first = ::GetCurrentObject(dc, OBJ_BITMAP);
    std::uint32_t* before = overlay->pixels(*id);

    auto refused = overlay->replace_bitmap(*id, 0, 10);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error(), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(overlay->pixels(*id), before) << "a failed replacement keeps the old bitmap";
    EXPECT_EQ(::GetCurrentObject(dc, OBJ_BITMAP), first);

    ASSERT_TRUE(overlay->replace_bitmap(*id, 64, 48).has_value());
    const HGDIOBJ second = ::GetCurrentObject(dc, OBJ_BITMAP);
    BITMAP bm{};
    ASSERT_NE(::GetObjectW(second, sizeof(bm), &bm), 0);
    EXPECT_EQ(bm.bmWidth, 64);
    EXPECT_EQ(bm.bmHeight, 48);
    EXPECT_EQ(::GetObjectType(first), 0u) << "the replaced DIB section is deleted";

    auto font = overlay->create_font({.face = "Segoe UI", .pixel_size = 14});
    ASSERT_TRUE(font.has_value());
    EXPECT_EQ(overlay->select_font(*id, *font), 0u) << "the stock font reads as 0";
    overlay->release_surface(*id);
    EXPECT_EQ(overlay->pixels(*id), nullptr);
    EXPECT_EQ(::GetObjectType(second), 0u);
    EXPECT_EQ(::GetObjectType(dc), 0u);
    EXPECT_EQ(::GetObjectType(reinterpret_cast<HGDIOBJ>(*font)), static_cast<DWORD>(OBJ_FONT))
        << "a font left selected stays the caller's";
    overlay->delete_font(*font);
    EXPECT_EQ(::GetObjectType(reinterpret_cast<HGDIOBJ>(*font)), 0u);
  }
  const DWORD gdi_after = ::GetGuiResources(::GetCurrentProcess(), GR_GDIOBJECTS);
  // Wine's GetGuiResources answers 0; the handle checks above stand for it there.
  if (gdi_before != 0) {
    EXPECT_LE(gdi_after, gdi_before + 2);
  }
}

TEST_F(OverlayTest, FontsSelectBackAndTakeTheirHeights) {
  auto id = overlay->create_surface(200, 60);
  ASSERT_TRUE(id.has_value());
  auto character = overlay->create_font({.face = "Segoe UI", .pixel_size = 20});
  auto cell = overlay->create_font({.face = "Segoe UI", .pixel_size = 20, .weight = 600, .cell_height = true});
  ASSERT_TRUE(character && cell);

  TEXTMETRICW tm{};
  EXPECT_EQ(overlay->select_font(*id, *character), 0u);
  ASSERT_TRUE(::GetTextMetricsW(dc_of(*id), &tm));
  EXPECT_NEAR(tm.tmHeight - tm.tmInternalLeading, 20, 1) << "a negative height is the character height";
  EXPECT_EQ(overlay->select_font(*id, *cell), *character);
  ASSERT_TRUE(::GetTextMetricsW(dc_of(*id), &tm));
  EXPECT_EQ(tm.tmHeight, 20) << "a positive height is the cell height";
  EXPECT_EQ(overlay->select_font(*id, 0), *cell);
  EXPECT_EQ(overlay->select_font(*id, 0), 0u);

  overlay->release_surface(*id);
  overlay->delete_font(*character);
  overlay->delete_font(*cell);
}

TEST_F(OverlayTest, DrawTextMeasuresAndWritesInkWithAlphaZero) {
  auto id = overlay->create_surface(200, 60);
  ASSERT_TRUE(id.has_value());
  auto font = overlay->create_font({.face = "Segoe UI", .pixel_size = 20});
  ASSERT_TRUE(font.has_value());
  const FontId previous = overlay->select_font(*id, *font);
  overlay->set_transparent_background(*id);
  overlay->set_text_color(*id, colorref(255, 255, 255));
  std::uint32_t* px = overlay->pixels(*id);

  Rect measured{0, 0, 0, 0};
  const std::int32_t height = overlay->draw_text(*id, u"Hello", measured, kDtCalcRect | kDtSingleLine | kDtNoPrefix);
  EXPECT_GT(measured.width(), 10);
  EXPECT_GE(measured.height(), 20);
  EXPECT_EQ(height, measured.height());
  EXPECT_TRUE(std::all_of(px, px + 200 * 60, [](std::uint32_t p) { return p == 0; })) << "measuring draws nothing";

  EXPECT_EQ(overlay->set_character_extra(*id, 4), 0);
  Rect spaced{0, 0, 0, 0};
  overlay->draw_text(*id, u"Hello", spaced, kDtCalcRect | kDtSingleLine | kDtNoPrefix);
  EXPECT_EQ(spaced.width(), measured.width() + 5 * 4) << "the extra goes after every character";
  EXPECT_EQ(overlay->set_character_extra(*id, 0), 4);

  Rect where{10, 10, 10 + measured.width(), 10 + measured.height()};
  overlay->draw_text(*id, u"Hello", where, kDtSingleLine | kDtNoPrefix);
  int ink = 0;
  for (int y = 0; y < 60; ++y) {
    for (int x = 0; x < 200; ++x) {
      const std::uint32_t p = px[y * 200 + x];
      if (p == 0) continue;
      const bool inside = x >= where.left && x < where.right && y >= where.top && y < where.bottom;
      EXPECT_TRUE(inside) << "ink at " << x << "," << y;
      EXPECT_EQ(p >> 24, 0u) << "GDI leaves alpha 0";
      ++ink;
    }
  }
  EXPECT_GT(ink, 20);
  overlay->select_font(*id, previous);
  overlay->delete_font(*font);
  overlay->release_surface(*id);
}

// The screen's pixel as the system's screen device context reads it.
COLORREF screen_pixel(int x, int y) {
  HDC screen = ::GetDC(nullptr);
  const COLORREF c = ::GetPixel(screen, x, y);
  ::ReleaseDC(nullptr, screen);
  return c;
}

bool close_to(COLORREF c, int r, int g, int b) {
  return std::abs(GetRValue(c) - r) <= 3 && std::abs(GetGValue(c) - g) <= 3 && std::abs(GetBValue(c) - b) <= 3;
}

// Polls the screen until the pixel shows the colour: the X server draws after the call returns.
bool shows(int x, int y, int r, int g, int b) {
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < until) {
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) ::DispatchMessageW(&m);
    if (close_to(screen_pixel(x, y), r, g, b)) return true;
    ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
  }
  return false;
}

TEST_F(OverlayTest, LayeredWindowShowsTheSurfaceOverWhatIsBelow) {
  // A known background: a plain blue window under the overlay.
  const std::string bg_class = "OstrelTestBackground";
  windowing->register_class(bg_class, [](std::uint64_t h, std::uint32_t m, std::uint64_t w, std::intptr_t l) {
    if (m == WM_ERASEBKGND) {
      RECT r;
      ::GetClientRect(reinterpret_cast<HWND>(h), &r);
      HBRUSH blue = ::CreateSolidBrush(RGB(0, 0, 255));
      ::FillRect(reinterpret_cast<HDC>(w), &r, blue);
      ::DeleteObject(blue);
      return std::intptr_t{1};
    }
    return static_cast<std::intptr_t>(::DefWindowProcW(reinterpret_cast<HWND>(h), m, w, l));
  });
  auto background = windowing->create_window(
      {.class_name = bg_class, .title = "background", .ex_style = kWsExTopmost | kWsExToolWindow, .x = 180,
       .y = 130, .width = 200, .height = 150});
  ASSERT_TRUE(background.has_value());
  windowing->show_no_activate(*background);
  ASSERT_TRUE(shows(190, 140, 0, 0, 255)) << "the background never showed";

  const std::string class_name = "OstrelTestLayered";
  windowing->register_class(class_name, [this](std::uint64_t h, std::uint32_t m, std::uint64_t w, std::intptr_t l) {
    return windowing->default_window_proc(h, m, w, l);
  });
  auto hwnd = windowing->create_window({.class_name = class_name,
                                        .title = "layered",
                                        .ex_style = kWsExLayered | kWsExTransparent | kWsExTopmost |
                                                    kWsExNoActivate | kWsExToolWindow,
                                        .x = 200,
                                        .y = 150,
                                        .width = 64,
                                        .height = 48});
  ASSERT_TRUE(hwnd.has_value());
  auto id = overlay->create_surface(64, 48);
  ASSERT_TRUE(id.has_value());
  std::uint32_t* px = overlay->pixels(*id);
  // Left half opaque red; right half green at alpha 128, premultiplied; the bottom rows fully transparent.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 64; ++x) px[y * 64 + x] = x < 32 ? 0xFFFF0000u : 0x80008000u;

  ASSERT_TRUE(overlay->present(*hwnd, *id, {.width = 64, .height = 48}));
  windowing->show_no_activate(*hwnd);
  EXPECT_TRUE(shows(210, 160, 255, 0, 0)) << "opaque pixels";
  // Windows blends source-over; Wine on an X server without a compositing manager has nothing to blend with and
  // shows the premultiplied colour as it is (transparent pixels are still cut out).
  const bool blends = !win32_test::under_wine();
  EXPECT_TRUE(blends ? shows(250, 160, 0, 128, 127) : shows(250, 160, 0, 128, 0))
      << "half-covering pixels over blue, seen: " << std::hex << screen_pixel(250, 160);
  EXPECT_TRUE(shows(210, 195, 0, 0, 255)) << "transparent pixels show what is below";

  // A destination point moves the window with the picture, at a constant alpha.
  ASSERT_TRUE(overlay->present(*hwnd, *id, {.x = 260, .y = 170, .width = 64, .height = 48}));
  RECT r{};
  ::GetWindowRect(reinterpret_cast<HWND>(*hwnd), &r);
  EXPECT_EQ((Rect{r.left, r.top, r.right, r.bottom}), (Rect{260, 170, 324, 218}));
  EXPECT_TRUE(shows(270, 180, 255, 0, 0));
  EXPECT_TRUE(shows(210, 160, 0, 0, 255)) << "the old place shows the background again";

  // A window that is not layered refuses the picture.
  EXPECT_FALSE(overlay->present(*background, *id, {.width = 64, .height = 48}));

  windowing->destroy_window(*hwnd);
  windowing->destroy_window(*background);
  overlay->release_surface(*id);
}

}  // namespace
}  // namespace ostrel::platform
