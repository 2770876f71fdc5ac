// What every overlay window shares: the compositing and rounded-rectangle rules to the pixel, the alpha repair
// after text, surfaces, error texts and the rules of boxed commands.
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/hud/overlay.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ostrel::hud::overlay {
namespace {

constexpr Rgb kBarBlue{90, 170, 255};
constexpr Rgb kBlack{0, 0, 0};

struct PixelGrid {
  PixelGrid(std::int32_t w, std::int32_t h, std::uint32_t fill = 0) : px(static_cast<std::size_t>(w) * h, fill), w(w), h(h) {}
  Canvas canvas() { return {px.data(), w, h}; }
  std::uint32_t at(std::int32_t x, std::int32_t y) const { return px[static_cast<std::size_t>(y) * w + x]; }
  std::vector<std::uint32_t> px;
  std::int32_t w, h;
};

TEST(OverlayCompositing, SourceOverOnPremultipliedPixels) {
  struct Case {
    const char* name;
    std::uint32_t before;
    float coverage;
    Rgb color;
    std::uint8_t opacity;
    std::uint32_t after;
  } cases[] = {
      {"full coverage, bar opacity", 0, 1.0f, kBarBlue, 235, 0xEB529CEB},
      {"half coverage: a 2-pixel bar", 0, 0.5f, kBarBlue, 235, 0x75294E75},
      {"half coverage: its shadow", 0, 0.5f, kBlack, 110, 0x37000000},
      {"the bar over its shadow", 0x37000000, 0.5f, kBarBlue, 235, 0x92294E75},
      {"opaque result replaces", 0x80123456, 1.0f, kBarBlue, 255, 0xFF5AAAFF},
      {"coverage above 1 is clamped", 0x80123456, 2.0f, kBarBlue, 200, 0xFF5AAAFF},
      {"alpha below 1 leaves the pixel", 0x80123456, 0.003f, kBarBlue, 255, 0x80123456},
      {"zero coverage", 0x80123456, 0.0f, kBarBlue, 255, 0x80123456},
      {"negative coverage", 0x80123456, -1.0f, kBarBlue, 255, 0x80123456},
      {"NaN coverage", 0x80123456, std::nanf(""), kBarBlue, 255, 0x80123456},
      {"over an opaque pixel", 0xFF102030, 1.0f, Rgb{200, 100, 50}, 128, 0xFF6B4130},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PixelGrid grid(1, 1, c.before);
    composite(grid.canvas(), 0, 0, c.coverage, c.color, c.opacity);
    EXPECT_EQ(grid.at(0, 0), c.after) << std::hex << grid.at(0, 0);
  }
}

TEST(OverlayCompositing, PixelsOutsideTheCanvasAreLeftAlone) {
  PixelGrid grid(2, 2);
  for (auto [x, y] : {std::pair{-1, 0}, {0, -1}, {2, 0}, {0, 2}}) composite(grid.canvas(), x, y, 1.0f, kBarBlue, 255);
  composite(Canvas{}, 0, 0, 1.0f, kBarBlue, 255);
  EXPECT_EQ(grid.px, std::vector<std::uint32_t>(4, 0u));
}

TEST(OverlayRoundedRect, CoverageFollowsTheDistanceToTheInnerRectangle) {
  // Alpha 20 is the corner coverage 1.5 - sqrt(2) of a radius-1 shape at opacity 235.
  const std::uint32_t corner = 0x14070D14;
  struct Probe {
    std::int32_t x, y;
    std::uint32_t px;
  };
  struct Case {
    const char* name;
    platform::Rect rect;
    std::int32_t radius;
    std::vector<Probe> probes;
  } cases[] = {
      {"a 2-pixel bar: half coverage along its sides, faint ends",
       {3, 2, 5, 8}, 1,
       {{3, 2, corner}, {4, 2, corner}, {3, 3, 0x75294E75}, {4, 6, 0x75294E75}, {3, 7, corner}, {2, 4, 0}, {5, 4, 0},
        {3, 1, 0}, {3, 8, 0}}},
      {"the shortest bar is faint everywhere", {3, 4, 5, 6}, 1, {{3, 4, corner}, {4, 5, corner}}},
      {"a radius larger than half the shape is clamped to it", {0, 0, 6, 4}, 10,
       // r = 2: the corner pixel lies 2.83 from the inner rectangle and is skipped, (1, 1) 1.41: coverage 1;
       // (0, 2) and (1, 0) lie sqrt(5) away: coverage 0.26, alpha 62.
       {{0, 0, 0}, {1, 1, 0xEB529CEB}, {0, 2, 0x3E15293E}, {1, 0, 0x3E15293E}}},
      {"radius 4: skipped corner, partial rim, full inside", {0, 0, 10, 10}, 4,
       {{0, 0, 0}, {1, 1, 0x3C15283C}, {0, 4, 0x75294E75}, {5, 5, 0xEB529CEB}, {9, 9, 0}}},
      // The rule as it stands: with radius 0 no pixel lies within r - 0.5, so every one is half covered.
      {"radius 0 covers half", {1, 1, 3, 3}, 0, {{1, 1, 0x75294E75}, {2, 2, 0x75294E75}, {3, 3, 0}}},
      {"an empty rectangle draws nothing", {4, 4, 4, 9}, 1, {{4, 4, 0}, {4, 5, 0}}},
      {"an inverted one neither", {6, 6, 2, 2}, 1, {{4, 4, 0}}},
      {"a shape off the canvas is clipped", {-3, -3, 3, 3}, 1,
       {{0, 0, 0xEB529CEB}, {1, 1, 0xEB529CEB}, {2, 2, corner}, {3, 3, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PixelGrid grid(12, 12);
    fill_rounded_rect(grid.canvas(), c.rect, c.radius, kBarBlue, 235);
    for (const auto& p : c.probes) EXPECT_EQ(grid.at(p.x, p.y), p.px) << p.x << "," << p.y << ": " << std::hex << grid.at(p.x, p.y);
  }
}

TEST(OverlayRoundedRect, RadiusAndDistanceHelpers) {
  EXPECT_EQ(clamp_radius({0, 0, 7, 20}, 16), 3);
  EXPECT_EQ(clamp_radius({0, 0, 40, 5}, 16), 2);
  EXPECT_EQ(clamp_radius({0, 0, 40, 40}, 16), 16);
  EXPECT_EQ(clamp_radius({0, 0, 1, 1}, 1), 0);
  const platform::Rect card{10, 10, 410, 590};
  EXPECT_FLOAT_EQ(inner_distance(card, 16, 200, 300), 0.0f);
  EXPECT_FLOAT_EQ(inner_distance(card, 16, 10, 300), 16.0f);
  EXPECT_FLOAT_EQ(inner_distance(card, 16, 409, 589), std::sqrt(2.0f) * 16.0f);
  EXPECT_FLOAT_EQ(inner_distance(card, 16, 14, 10), 20.0f);  // to (26, 26): 12 across, 16 down
}

TEST(OverlayText, AlphaRepairMakesTheTextRectangleOpaqueAndKeepsColours) {
  PixelGrid grid(4, 3, 0x00112233);
  repair_alpha(grid.canvas(), {-2, 1, 2, 9});
  EXPECT_EQ(grid.px, (std::vector<std::uint32_t>{0x00112233, 0x00112233, 0x00112233, 0x00112233,  //
                                                 0xFF112233, 0xFF112233, 0x00112233, 0x00112233,  //
                                                 0xFF112233, 0xFF112233, 0x00112233, 0x00112233}));
  repair_alpha(Canvas{}, {0, 0, 4, 4});  // no surface: nothing
}

class OverlayConventions : public testing::SimTest {};

TEST_F(OverlayConventions, SurfacesAndErrorTexts) {
  auto surface = make_surface(120, 22);
  ASSERT_TRUE(surface.has_value());
  EXPECT_EQ(surface->width, 120);
  EXPECT_EQ(surface->height, 22);
  ASSERT_NE(surface->pixels, nullptr);
  EXPECT_EQ(surface->span().size(), 120u * 22u);
  EXPECT_EQ(surface->pixels, desktop->overlay->pixels(surface->id));

  desktop->overlay->fail_bitmaps(8u);
  EXPECT_EQ(make_surface(120, 22), std::unexpected(8u));

  EXPECT_EQ(error_text(8), "Not enough memory resources are available to process this command. (0x80070008)");
  EXPECT_EQ(error_text(0x88890004), "0x88890004") << "a code without a message prints alone";
  EXPECT_EQ(work_area(), (platform::Rect{0, 0, 1920, 1040}));
  desktop->windowing->set_work_area(std::nullopt);
  EXPECT_EQ(work_area(), platform::Rect{}) << "a work area that cannot be read gives zero edges";
}

TEST_F(OverlayConventions, WindowsAreHiddenTopMostPopupsOutOfScreenCaptures) {
  std::vector<std::uint32_t> seen;
  WindowSpec spec{"OstrelHudClass", "Ostrel", platform::kWsExTransparent,
                  [&seen](std::uint64_t, std::uint32_t m, std::uint64_t, std::intptr_t) -> std::intptr_t {
                    seen.push_back(m);
                    return 0;
                  },
                  1780, 998, 120, 22};
  auto hwnd = create_window(spec);
  ASSERT_TRUE(hwnd.has_value());
  auto made = desktop->windowing->own_window(*hwnd);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->class_name, "OstrelHudClass");
  EXPECT_EQ(made->title, "Ostrel");
  EXPECT_EQ(made->ex_style, 0x08080000u | 0x80u | 0x08u | 0x20u) << "no-activate, layered, tool window, top-most";
  EXPECT_EQ(made->style, 0x80000000u);
  EXPECT_EQ(made->rect, (platform::Rect{1780, 998, 1900, 1020}));
  EXPECT_FALSE(made->visible);
  EXPECT_TRUE(desktop->windowing->excluded_from_capture(*hwnd));

  // A second window of the class uses the class that exists.
  auto second = create_window(spec);
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *hwnd);

  desktop->windowing->refuse_windows(1400u);
  EXPECT_EQ(create_window(spec), std::unexpected(1400u));
  desktop->windowing->refuse_windows(std::nullopt);
  desktop->windowing->refuse_window_resources(1813u);
  EXPECT_EQ(create_window(spec), std::unexpected(1813u));
  EXPECT_EQ(desktop->windowing->own_windows("OstrelHudClass").size(), 2u) << "no window without its resources";
}

TEST_F(OverlayConventions, TheMessageLoopRunsUntilQuitThenDestroysTheWindow) {
  std::promise<std::uint64_t> made;
  std::promise<std::uint32_t> thread_id;
  std::vector<std::uint32_t> seen;  // touched by the window's thread only, read after it ended
  std::thread window_thread([&] {
    thread_id.set_value(desktop->messages->current_thread_id());
    auto hwnd = create_window({"OstrelLoopTest", "t", 0,
                               [&seen](std::uint64_t, std::uint32_t m, std::uint64_t, std::intptr_t) -> std::intptr_t {
                                 seen.push_back(m);
                                 return 0;
                               },
                               0, 0, 10, 10});
    made.set_value(hwnd.value_or(0));
    run_message_loop(*hwnd);
  });
  const auto hwnd = made.get_future().get();
  const auto id = thread_id.get_future().get();
  ASSERT_NE(hwnd, 0u);
  ASSERT_TRUE(desktop->messages->post(hwnd, platform::kWmUser + 7, 0, 0));
  ASSERT_TRUE(desktop->messages->wait_idle(id));
  EXPECT_TRUE(desktop->windowing->own_window(hwnd).has_value());
  desktop->messages->quit_thread(id);
  window_thread.join();
  EXPECT_EQ(seen, (std::vector<std::uint32_t>{platform::kWmUser + 7, platform::kWmDestroy}));
  EXPECT_FALSE(desktop->windowing->own_window(hwnd).has_value());
}

struct Boxed {
  std::string text;
  std::shared_ptr<int> alive;  // counts the copies that still exist
};

TEST_F(OverlayConventions, ABoxedCommandTravelsWithItsMessageAndIsFreedWhenThePostFails) {
  auto alive = std::make_shared<int>(0);
  std::vector<std::string> got;
  const auto window = desktop->messages->create_message_window([&](const platform::sim::PostedMessage& m) {
    ASSERT_EQ(m.message, platform::kWmCommand);
    EXPECT_EQ(m.wparam, 0u);
    if (auto command = take_boxed<Boxed>(static_cast<std::intptr_t>(m.lparam))) got.push_back(command->text);
  });
  post_boxed(window, Boxed{"first", alive});
  desktop->messages->set_refusing(window, true);
  post_boxed(window, Boxed{"refused", alive});
  post_boxed(0xBAD, Boxed{"nobody's", alive});
  desktop->messages->set_refusing(window, false);
  post_boxed(window, Boxed{"second", alive});
  EXPECT_EQ(got, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(alive.use_count(), 1) << "every box was freed: taken over or refused";
  EXPECT_EQ(desktop->messages->failed_posts(), 2u);

  EXPECT_EQ(take_boxed<Boxed>(0), std::nullopt) << "a null lParam carries nothing";

  platform::install(nullptr);  // no desktop: the post fails and frees its box
  post_boxed(window, Boxed{"nowhere", alive});
  EXPECT_EQ(alive.use_count(), 1);
}

TEST_F(OverlayConventions, CommandsStillQueuedWhenTheWindowIsDestroyedAreFreed) {
  auto alive = std::make_shared<int>(0);
  std::promise<std::uint64_t> made;
  std::promise<std::uint32_t> thread_id;
  std::promise<void> go;
  std::vector<std::string> applied;  // the window thread's own, read after it ended
  std::thread window_thread([&] {
    thread_id.set_value(desktop->messages->current_thread_id());
    auto hwnd = create_window({"OstrelDropTest", "t", 0,
                               [&](std::uint64_t h, std::uint32_t m, std::uint64_t, std::intptr_t l) -> std::intptr_t {
                                 if (m == platform::kWmCommand) {
                                   if (auto c = take_boxed<Boxed>(l)) applied.push_back(c->text);
                                 } else if (m == platform::kWmDestroy) {
                                   drop_pending<Boxed>(h);
                                   // Another thread's post that lands while the window is being destroyed.
                                   post_boxed(h, Boxed{"during its end", alive});
                                 }
                                 return 0;
                               },
                               0, 0, 10, 10});
    made.set_value(hwnd.value_or(0));
    go.get_future().wait();
    run_message_loop(*hwnd);
  });
  const auto hwnd = made.get_future().get();
  const auto id = thread_id.get_future().get();
  ASSERT_NE(hwnd, 0u);
  post_boxed(hwnd, Boxed{"before", alive});
  desktop->messages->quit_thread(id);
  // Queued behind the quit: the loop ends without reading them.
  post_boxed(hwnd, Boxed{"late", alive});
  post_boxed(hwnd, Boxed{"later", alive});
  go.set_value();
  window_thread.join();
  EXPECT_EQ(applied, (std::vector<std::string>{"before"}));
  EXPECT_EQ(alive.use_count(), 1) << "the late boxes, and the one posted during the window's end, were freed";
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(OverlayConventions, RefusedPostsLeakNothing) {
  const auto window = desktop->messages->create_message_window(nullptr);
  desktop->messages->set_refusing(window, true);
  const std::string big(64 * 1024, 'x');
  const auto before = __sanitizer_get_current_allocated_bytes();
  for (int i = 0; i < 50; ++i) post_boxed(window, Boxed{big, nullptr});
  EXPECT_LT(__sanitizer_get_current_allocated_bytes(), before + big.size());
}
#endif

// A picture of the rules at work: a card, a bar and its shadow over a checker of transparency.
TEST(OverlayPictures, RoundedShapes) {
  PixelGrid grid(64, 40);
  fill_rounded_rect(grid.canvas(), {2, 2, 62, 38}, 10, Rgb{244, 239, 230}, 250);
  fill_rounded_rect(grid.canvas(), {12, 12, 14, 28}, 1, kBlack, 110);
  fill_rounded_rect(grid.canvas(), {11, 11, 13, 27}, 1, kBarBlue, 235);
  fill_rounded_rect(grid.canvas(), {20, 14, 56, 26}, 6, Rgb{122, 111, 63}, 180);
  EXPECT_FALSE(testing::write_png("overlay_rounded_shapes", grid.px, grid.w, grid.h).empty());
}

}  // namespace
}  // namespace ostrel::hud::overlay
