// Pointer sprites: colours, the canvas layout and picture, each phase's frames, and whole sprites on their own
// threads stepped frame by frame on a manual clock: ids, dismissals, counts while fading, the bounded wait.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/hud/pointer.hpp"

namespace ostrel::hud::pointer {
namespace {

using testing::eventually;

constexpr SpriteStyle kStyle{};  // size 28, the default fill and rim

TEST(SpriteColor, ParsesHashRrggbbAndRejectsTheRest) {
  struct Case {
    const char* text;
    std::optional<Rgb> want;
  };
  const Case cases[] = {
      {" #1a1814 ", Rgb{26, 24, 20}}, {"##1A1814", Rgb{26, 24, 20}}, {"1A1814", Rgb{26, 24, 20}},
      {"#F4EFE6", Rgb{244, 239, 230}}, {"#1A181", std::nullopt},      {"#1A18145", std::nullopt},
      {"#GG0000", std::nullopt},       {"#1A 814", std::nullopt},     {"#-11814", std::nullopt},
      {"", std::nullopt},              {"   ", std::nullopt},          {"#", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_color(c.text), c.want) << '"' << c.text << '"';
}

TEST(SpriteRegistryTest, SetRemoveAndReplace) {
  SpriteRegistry registry;
  auto first = std::make_shared<std::atomic<bool>>(false);
  registry.add(4, first);
  registry.remove(5);  // not there: nothing changes
  EXPECT_EQ(registry.size(), 1u);
  EXPECT_TRUE(registry.set(4));
  EXPECT_TRUE(registry.set(4));  // set twice stays set
  EXPECT_TRUE(first->load());
  EXPECT_FALSE(registry.set(5));
  auto second = std::make_shared<std::atomic<bool>>(false);
  registry.add(4, second);  // the same id replaces the entry
  EXPECT_EQ(registry.set_all(), 1u);
  EXPECT_TRUE(second->load());
  registry.remove(4);
  EXPECT_EQ(registry.set_all(), 0u);
}

TEST(SpriteLayoutTest, CellChipAndTheSideOfTheLabel) {
  const platform::VirtualScreen screen{0, 0, 1920, 1080};
  struct Case {
    const char* name;
    std::size_t chars;
    std::uint32_t size;
    Point to;
    SpriteLayout want;
  };
  const Case cases[] = {
      {"no label", 0, 28, {1910, 5}, {52, 52, 26, 26, 0, 0, 0, 0}},
      {"label right", 4, 28, {500, 500}, {122, 52, 26, 26, 62, 12, 60, 28}},
      // 30 px left of R: the right-hand canvas would end 66 px beyond it.
      {"label left near the right edge", 4, 28, {1890, 500}, {122, 52, 96, 26, 0, 12, 60, 28}},
      {"left would start left of L: stays right", 4, 28, {95, 500}, {122, 52, 26, 26, 62, 12, 60, 28}},
      {"just fits on the right", 4, 28, {1824, 500}, {122, 52, 26, 26, 62, 12, 60, 28}},
      {"60 characters or more", 75, 28, {500, 500}, {682, 52, 26, 26, 62, 12, 620, 28}},
      {"small cell, chip sets the height", 1, 12, {500, 500}, {76, 36, 18, 18, 46, 4, 30, 28}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SpriteLayout::for_sprite(c.chars, c.size, c.to, screen), c.want) << c.name;
  // Only the horizontal edges matter; an origin left of 0 moves L.
  EXPECT_EQ(SpriteLayout::for_sprite(4, 28, {-1810, 9000}, {-1920, 0, 1920, 1080}).hotspot_x, 26);
  EXPECT_EQ(SpriteLayout::for_sprite(4, 28, {-30, 9000}, {-1920, 0, 1920, 1080}).hotspot_x, 96);
}

TEST(SpriteLayoutTest, LabelsCountCharactersNotBytes) {
  EXPECT_EQ(label_chars(""), 0u);
  EXPECT_EQ(label_chars("Save"), 4u);
  EXPECT_EQ(label_chars("h\xC3\xA9llo"), 5u);
  EXPECT_EQ(label_chars("\xF0\x9F\x98\x80\xF0\x9F\x98\x80"), 2u);  // outside the Basic Multilingual Plane
  EXPECT_EQ(label_chars("a\xFF" "b"), 3u);                         // a stray byte is one character
}

TEST(SpriteCanvas, OutlineDistance) {
  const PointF square[] = {{0, 0}, {10, 0}, {10, 10}, {0, 10}};
  EXPECT_FLOAT_EQ(outline_distance({5, 5}, square), 5.0f);
  EXPECT_FLOAT_EQ(outline_distance({13, 14}, square), 5.0f);
  EXPECT_FLOAT_EQ(outline_distance({10, 0}, square), 0.0f);
  const PointF dot[] = {{2, 2}, {2, 2}, {2, 2}};  // every edge too short: the point itself
  EXPECT_FLOAT_EQ(outline_distance({5, 6}, dot), 5.0f);
}

class SpriteTest : public testing::SimTest {
 protected:
  SpriteTest() {
    desktop->windowing->set_virtual_screen({0, 0, 1920, 1080});
    kit::set_clock(clock);
  }
  ~SpriteTest() override {
    // No sprite thread may outlive this desktop.
    (void)dismiss_all();
    EXPECT_TRUE(eventually([&] {
      if (SPRITE_THREADS.prune() == 0) return true;
      clock->advance(std::chrono::milliseconds(kFrameMs));
      return false;
    }));
    kit::set_clock(kit::system_clock());
  }

  // Until every one of `sleeping` threads has gone to sleep again. Nothing due first: only an advance makes a
  // sleeper due, so the count read after it is of threads that are really asleep.
  bool asleep(std::size_t sleeping) {
    return !clock->has_sleeper(std::chrono::milliseconds(0)) && clock->sleepers() == sleeping;
  }
  void settle(std::size_t sleeping = 1) {
    ASSERT_TRUE(eventually([&] { return asleep(sleeping); }))
        << "sleepers " << clock->sleepers() << " at " << clock->steady_ms() << " ms";
  }
  // Lets every one of `sleeping` threads reach its sleep, then moves the clock one frame on.
  void step(std::size_t sleeping = 1) {
    settle(sleeping);
    clock->advance(std::chrono::milliseconds(kFrameMs));
  }

  std::uint64_t sprite_window(std::size_t index = 0) {
    std::vector<std::uint64_t> windows;
    EXPECT_TRUE(eventually([&] {
      windows = desktop->windowing->own_windows("OstrelPointerSprite");
      return windows.size() > index;
    }));
    return windows.size() > index ? windows[index] : 0;
  }

  // Where a tip at `f` puts the window, as the stand-in records a presentation.
  static platform::sim::Presented placed(const SpriteFrame& f, const SpriteLayout& l) {
    return {f.at.x - l.hotspot_x, f.at.y - l.hotspot_y, l.width, l.height, f.alpha};
  }

  OverlaySurface surface_for(const SpriteLayout& l) {
    auto s = overlay::make_surface(l.width, l.height);
    EXPECT_TRUE(s.has_value());
    return s.value_or(OverlaySurface{});
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
};

std::uint32_t px(const OverlaySurface& s, std::int32_t x, std::int32_t y) {
  return s.pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(s.width) + static_cast<std::size_t>(x)];
}

TEST_F(SpriteTest, CanvasArrowRimBodyAndShadow) {
  const SpriteStyle style{.size_px = 28, .fill = {200, 30, 40}, .outline = {250, 250, 250}};
  const auto layout = SpriteLayout::for_sprite(0, 28, {400, 400});
  const auto s = surface_for(layout);
  draw_canvas(s, layout, style, "");
  testing::write_png("pointer_sprite_no_label", s.span(), s.width, s.height);

  // Just right of and below the tip: inside, within the rim, nearly the rim colour.
  const std::uint32_t rim = px(s, 26, 27);
  EXPECT_EQ(rim >> 24, 255u);
  EXPECT_GT((rim >> 8) & 0xFF, 200u);
  // 6 right of and 9 below the tip: deep inside, the body colour.
  EXPECT_EQ(px(s, 32, 35), 0xFFC81E28u);
  // Left of the tip, far from the arrow and its shadow: untouched.
  EXPECT_EQ(px(s, 5, 5), 0u);
  // Where only the shadow shows it is black and at most 0.32 opaque; it shows below the lower tail.
  std::size_t shadow = 0;
  for (std::uint32_t w : s.span()) {
    if (w == 0 || (w & 0x00FFFFFF) != 0) continue;
    ++shadow;
    EXPECT_LE(w >> 24, 82u);
  }
  EXPECT_GT(shadow, 20u);
  EXPECT_EQ(px(s, 39, 50) & 0x00FFFFFF, 0u);
  EXPECT_GT(px(s, 39, 50) >> 24, 0u);
  // Premultiplied everywhere.
  for (std::uint32_t w : s.span())
    ASSERT_TRUE(((w >> 16) & 0xFF) <= (w >> 24) && ((w >> 8) & 0xFF) <= (w >> 24) && (w & 0xFF) <= (w >> 24));
  platform::overlay()->release_surface(s.id);
}

TEST_F(SpriteTest, CanvasChipAndLabelOnEitherSide) {
  for (const auto& [name, to] : {std::pair{"pointer_sprite_label_right", Point{500, 500}},
                                 std::pair{"pointer_sprite_label_left", Point{1890, 500}}}) {
    SCOPED_TRACE(name);
    const std::string label = "Save & quit";
    const auto layout = SpriteLayout::for_sprite(label_chars(label), 28, to);
    const auto s = surface_for(layout);
    draw_canvas(s, layout, kStyle, label);
    testing::write_png(name, s.span(), s.width, s.height);

    // The chip above the text, inside its border: the chip colour at 245/255, premultiplied.
    EXPECT_EQ(px(s, layout.chip_left + layout.chip_width / 2, layout.chip_top + 3), 0xF5EAE6DDu);
    // Its border at the top edge: opaque enough, darker than the chip.
    const std::uint32_t border = px(s, layout.chip_left + layout.chip_width / 2, layout.chip_top);
    EXPECT_GT(border >> 24, 200u);
    EXPECT_LT((border >> 16) & 0xFF, 234u);
    // The ink of the text is dark and opaque; outside the text rectangle there is none.
    std::int32_t ink = 0;
    for (std::int32_t y = 0; y < s.height; ++y)
      for (std::int32_t x = layout.chip_left; x < layout.chip_left + layout.chip_width; ++x) {
        const std::uint32_t w = px(s, x, y);
        if ((w >> 24) != 255 || (w & 0xFF) >= 150) continue;
        ++ink;
        EXPECT_TRUE(x >= layout.chip_left + 10 && x < layout.chip_left + layout.chip_width - 10 &&
                    y >= layout.chip_top + 6 && y < layout.chip_top + 22) << x << "," << y;
      }
    EXPECT_GT(ink, 40);
    // The arrow sits on the other side of the chip.
    const std::uint32_t body = px(s, layout.hotspot_x + 6, layout.hotspot_y + 9);
    EXPECT_EQ(body, 0xFF1A1814u);
    platform::overlay()->release_surface(s.id);
  }
}

TEST(SpriteFrames, FadeInFlightOvershootParkAndFadeOut) {
  EXPECT_EQ(fade_in_frame({7, 9}, 1), (SpriteFrame{{7, 9}, 21}));
  EXPECT_EQ(fade_in_frame({7, 9}, 6), (SpriteFrame{{7, 9}, 127}));
  EXPECT_EQ(fade_in_frame({7, 9}, 12), (SpriteFrame{{7, 9}, 255}));

  // 800 px to the right: control point 80 px above the middle, the top of the arc 40 px above the line.
  EXPECT_EQ(flight_frame({100, 500}, {900, 500}, 13), (SpriteFrame{{500, 460}, 255}));
  EXPECT_EQ(flight_frame({100, 500}, {900, 500}, 26), (SpriteFrame{{900, 500}, 255}));
  // 200 px: 40 px control, 20 px rise. Leftwards bows upwards too; down bows left, up bows right.
  EXPECT_EQ(flight_frame({100, 500}, {300, 500}, 13).at, (Point{200, 480}));
  EXPECT_EQ(flight_frame({300, 500}, {100, 500}, 13).at, (Point{200, 480}));
  EXPECT_EQ(flight_frame({500, 100}, {500, 300}, 13).at, (Point{480, 200}));
  EXPECT_EQ(flight_frame({500, 300}, {500, 100}, 13).at, (Point{520, 200}));
  for (int k = 1; k <= kFlightFrames; ++k) {
    // Starting on the target: the distance counts as 1 px and the direction is zero.
    EXPECT_EQ(flight_frame({40, 40}, {40, 40}, k).at, (Point{40, 40}));
    EXPECT_EQ(overshoot_frame({40, 40}, {40, 40}, k).at, (Point{40, 40}));
  }

  // Up to 14 px past the target in the direction of flight, and back onto it.
  EXPECT_EQ(overshoot_frame({100, 500}, {900, 500}, 1).at, (Point{904, 500}));
  EXPECT_EQ(overshoot_frame({100, 500}, {900, 500}, 6).at, (Point{914, 500}));
  EXPECT_EQ(overshoot_frame({100, 500}, {900, 500}, 11).at, (Point{900, 500}));
  EXPECT_EQ(overshoot_frame({900, 500}, {900, 100}, 6).at, (Point{900, 86}));

  // The bob: ±1.5 px rounded away from zero, 1.2 cycles a second, x fixed.
  EXPECT_EQ(park_frame({300, 200}, 0.0), (SpriteFrame{{300, 200}, 255}));
  EXPECT_EQ(park_frame({300, 200}, 1.0 / 4.8).at, (Point{300, 202}));
  EXPECT_EQ(park_frame({300, 200}, 3.0 / 4.8).at, (Point{300, 199}));  // 198.5, rounded half up
  EXPECT_EQ(park_frame({300, 200}, 1.0 / 1.2).at, (Point{300, 200}));
  for (int ms = 0; ms < 2000; ms += 16) {
    const auto at = park_frame({300, 200}, ms / 1000.0).at;
    EXPECT_EQ(at.x, 300);
    EXPECT_TRUE(at.y >= 199 && at.y <= 202) << ms;
  }

  EXPECT_EQ(fade_out_frame({1, 2}, 1), (SpriteFrame{{1, 2}, 240}));
  EXPECT_EQ(fade_out_frame({1, 2}, 9), (SpriteFrame{{1, 2}, 127}));
  EXPECT_EQ(fade_out_frame({1, 2}, 18), (SpriteFrame{{1, 2}, 0}));
}

TEST_F(SpriteTest, AFlightFrameByFrameFromSpawnToRetirement) {
  log::Capture logs;
  const Point from{100, 500}, to{900, 500};
  const std::uint64_t id = spawn_sprite(from.x, from.y, to.x, to.y, "Save", kStyle);
  const auto layout = SpriteLayout::for_sprite(4, 28, to);
  const std::uint64_t hwnd = sprite_window();
  settle();
  const auto window = desktop->windowing->own_window(hwnd);
  ASSERT_TRUE(window.has_value());
  EXPECT_TRUE(window->visible);
  EXPECT_EQ(window->title, "OstrelPointerSprite");
  EXPECT_EQ(window->rect.left, from.x - layout.hotspot_x);
  EXPECT_EQ(window->display_affinity, platform::kWdaExcludeFromCapture);
  EXPECT_EQ(window->ex_style & platform::kWsExTransparent, platform::kWsExTransparent);
  EXPECT_EQ(window->raises, 1);  // back on top with every frame
  EXPECT_TRUE(logs.contains(fmt::format(
      "INFO ostrel::hud::pointer: sprite spawned at (100,500) for glide to (900,500) label_chars=4 canvas=122x52 "
      "dwell_ms=0 parked=true session_id=Some({}) fill=#1A1814",
      id)));

  // 49 frames to the park, then four park frames.
  for (int i = 0; i < 49 + 4; ++i) step();
  settle();
  ASSERT_EQ(desktop->overlay->presentations(hwnd).size(), 49u + 4 + 1);
  EXPECT_TRUE(dismiss(id));
  for (int i = 0; i < 1 + kFadeOutFrames; ++i) step();
  ASSERT_TRUE(eventually([&] { return SPRITE_THREADS.prune() == 0; }));

  std::vector<platform::sim::Presented> want;
  for (int k = 1; k <= kFadeInFrames; ++k) want.push_back(placed(fade_in_frame(from, k), layout));
  for (int k = 1; k <= kFlightFrames; ++k) want.push_back(placed(flight_frame(from, to, k), layout));
  for (int k = 1; k <= kOvershootFrames; ++k) want.push_back(placed(overshoot_frame(from, to, k), layout));
  for (int j = 0; j < 5; ++j) want.push_back(placed(park_frame(to, 0.016 * j), layout));
  for (int k = 1; k <= kFadeOutFrames; ++k) want.push_back(placed(fade_out_frame(to, k), layout));
  const auto got = desktop->overlay->presentations(hwnd);
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i)
    EXPECT_TRUE(got[i] == want[i]) << "frame " << i + 1 << ": " << got[i].x.value_or(-1) << "," << got[i].y.value_or(-1)
                                   << " alpha " << int{got[i].constant_alpha} << " instead of " << want[i].x.value_or(-1)
                                   << "," << want[i].y.value_or(-1) << " alpha " << int{want[i].constant_alpha};

  // The flight's log beside the pictures: the tip and the constant alpha of every frame.
  std::ofstream flight(testing::pictures_dir() / "pointer_sprite_flight.txt");
  flight << "frame x y alpha\n";
  for (std::size_t i = 0; i < got.size(); ++i)
    flight << i + 1 << ' ' << got[i].x.value_or(0) + layout.hotspot_x << ' ' << got[i].y.value_or(0) + layout.hotspot_y
           << ' ' << int{got[i].constant_alpha} << '\n';

  EXPECT_FALSE(desktop->windowing->own_window(hwnd).has_value());
  EXPECT_FALSE(dismiss(id));
  EXPECT_TRUE(logs.contains(fmt::format("INFO ostrel::hud::pointer: sprite retired session_id=Some({})", id)));
  EXPECT_EQ(desktop->overlay->live_surfaces(), 0u);
  EXPECT_EQ(desktop->overlay->live_fonts(), 0u);
}

TEST_F(SpriteTest, DismissedDuringFadeInFadesOutOnTheTarget) {
  const Point from{100, 100}, to{600, 300};
  const std::uint64_t id = spawn_sprite(from.x, from.y, to.x, to.y, "", kStyle);
  const std::uint64_t hwnd = sprite_window();
  for (int i = 0; i < 3; ++i) step();
  settle();
  EXPECT_TRUE(dismiss(id));
  for (int i = 0; i < 1 + kFadeOutFrames; ++i) step();
  ASSERT_TRUE(eventually([&] { return SPRITE_THREADS.prune() == 0; }));

  const auto layout = SpriteLayout::for_sprite(0, 28, to);
  const auto got = desktop->overlay->presentations(hwnd);
  ASSERT_EQ(got.size(), 4u + kFadeOutFrames);
  EXPECT_EQ(got[3], placed(fade_in_frame(from, 4), layout));
  EXPECT_EQ(got[4], placed(SpriteFrame{to, 240}, layout));
  EXPECT_EQ(got.back(), placed(SpriteFrame{to, 0}, layout));
}

TEST_F(SpriteTest, IdsCountsAndDismissalsOfTwoParkedSprites) {
  EXPECT_EQ(dismiss_all(), 0u);
  const std::uint64_t a = spawn_sprite(0, 0, 300, 300, "", kStyle);
  const std::uint64_t b = spawn_sprite(0, 0, 700, 300, "B", kStyle);
  EXPECT_GE(a, 1u);
  EXPECT_EQ(b, a + 1);
  EXPECT_FALSE(dismiss(b + 1000));
  for (int i = 0; i < 49 + 2; ++i) step(2);
  const std::uint64_t first = sprite_window(0), second = sprite_window(1);
  EXPECT_NE(first, second);

  // Dismissing one leaves the other parked.
  settle(2);
  EXPECT_TRUE(dismiss(a));
  for (int i = 0; i < 1 + kFadeOutFrames; ++i) step(2);
  ASSERT_TRUE(eventually([&] { return SPRITES.size() == 1; }));
  EXPECT_EQ(desktop->windowing->own_windows("OstrelPointerSprite").size(), 1u);

  const std::uint64_t c = spawn_sprite(0, 0, 500, 500, "", kStyle);
  EXPECT_EQ(c, b + 1);
  for (int i = 0; i < 49 + 1; ++i) step(2);
  // While both fade they still count; once their threads end, none do.
  settle(2);
  EXPECT_EQ(dismiss_all(), 2u);
  step(2);
  EXPECT_EQ(dismiss_all(), 2u);
  for (int i = 0; i < kFadeOutFrames; ++i) step(2);
  ASSERT_TRUE(eventually([&] { return SPRITE_THREADS.prune() == 0; }));
  EXPECT_EQ(dismiss_all(), 0u);
  EXPECT_TRUE(desktop->windowing->own_windows("OstrelPointerSprite").empty());
}

TEST_F(SpriteTest, AWindowThatCannotBeMadeLeavesNoEntry) {
  log::Capture logs;
  desktop->windowing->refuse_windows(8);  // ERROR_NOT_ENOUGH_MEMORY
  const std::uint64_t id = spawn_sprite(0, 0, 10, 10, "x", kStyle);
  EXPECT_GE(id, 1u);
  ASSERT_TRUE(eventually([&] { return SPRITE_THREADS.prune() == 0; }));
  EXPECT_FALSE(dismiss(id));
  EXPECT_EQ(SPRITES.size(), 0u);
  EXPECT_TRUE(desktop->windowing->own_windows("OstrelPointerSprite").empty());
  std::size_t warnings = 0;
  for (const auto& line : logs.lines()) warnings += line.starts_with("WARN ostrel::hud::pointer: sprite spawn failed: ");
  EXPECT_EQ(warnings, 1u);
  EXPECT_FALSE(logs.contains("sprite spawned"));
}

TEST_F(SpriteTest, TheWaitForSpriteThreadsIsBounded) {
  // Nothing running: back at once, without the clock moving.
  dismiss_all_and_wait();

  // A sprite stuck in its first frame never ends by itself.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool stuck = false;
    bool released = false;
  };
  auto gate = std::make_shared<Gate>();
  desktop->overlay->set_window_placer([gate](std::uint64_t, const platform::Presentation& how) {
    std::unique_lock lock(gate->mu);
    gate->stuck = true;
    gate->cv.notify_all();
    gate->cv.wait(lock, [&] { return gate->released; });
    return std::optional<platform::Rect>(platform::Rect{*how.x, *how.y, *how.x + how.width, *how.y + how.height});
  });
  (void)spawn_sprite(0, 0, 100, 100, "", kStyle);
  {
    std::unique_lock lock(gate->mu);
    ASSERT_TRUE(gate->cv.wait_for(lock, std::chrono::seconds(10), [&] { return gate->stuck; }));
  }
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    dismiss_all_and_wait();
    returned = true;
  });
  settle();
  for (int i = 0; i < 5000 / kFrameMs; ++i) step();  // 4992 ms
  settle();
  EXPECT_FALSE(returned);
  clock->advance(std::chrono::milliseconds(8));
  waiter.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(SPRITE_THREADS.prune(), 1u);
  {
    std::lock_guard lock(gate->mu);
    gate->released = true;
  }
  gate->cv.notify_all();
}

TEST_F(SpriteTest, TheWaitEndsWhenTheFadeOutsEnd) {
  (void)spawn_sprite(0, 0, 100, 100, "", kStyle);
  (void)spawn_sprite(0, 0, 300, 100, "", kStyle);
  for (int i = 0; i < 49 + 1; ++i) step(2);
  settle(2);
  std::atomic<bool> returned{false};
  std::thread waiter([&] {
    dismiss_all_and_wait();
    returned = true;
  });
  // Two fading sprites and the waiter sleep each frame; the waiter returns within a frame of their end.
  for (int i = 0; i < 1 + kFadeOutFrames; ++i) step(3);
  ASSERT_TRUE(eventually([&] { return SPRITE_THREADS.prune() == 0; }));
  // At most one more frame of the waiter's own.
  EXPECT_TRUE(eventually([&] {
    if (returned) return true;
    if (asleep(1)) clock->advance(std::chrono::milliseconds(kFrameMs));
    return false;
  }));
  EXPECT_LE(clock->steady_ms(), (49 + 1 + 1 + kFadeOutFrames + 1) * kFrameMs);
  waiter.join();
}

}  // namespace
}  // namespace ostrel::hud::pointer
