#include <gtest/gtest.h>

#include <array>
#include <barrier>
#include <cmath>
#include <thread>

#include "core/kit/clock.hpp"
#include "core/kit/thread.hpp"
#include "core/log.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "daemon/hud/chalk_backend.hpp"

namespace ostrel::hud::chalk {
namespace {

ChalkMark mark_of(ChalkShape shape, std::optional<std::uint64_t> beat = std::nullopt) {
  ChalkMark mark;
  mark.beat = beat;
  mark.shape = std::move(shape);
  mark.color = {240, 80, 60, 255};
  mark.width = 3;
  mark.font_px = 16;
  return mark;
}

ChalkMark line_mark(float x0, float y0, float x1, float y1, std::optional<std::uint64_t> beat = std::nullopt) {
  return mark_of({ChalkShape::Line{{x0, y0}, {x1, y1}}}, beat);
}

ChalkMark label_mark(std::string text, float x, float y, std::int32_t font_px = 16,
                     std::optional<std::uint64_t> beat = std::nullopt) {
  ChalkMark mark = mark_of({ChalkShape::Label{std::move(text), {x, y}, true}}, beat);
  mark.font_px = font_px;
  return mark;
}

// The front door against a real `ostrel-chalk` thread on the test's desktop.
class ChalkOverlay : public testing::SimTest {
 protected:
  ~ChalkOverlay() override { kit::refuse_spawns_for_tests(std::nullopt); }

  // The overlay thread's own marks, read on that thread once it has handled everything posted so far.
  std::vector<backend::LiveMark> overlay_marks() {
    std::vector<backend::LiveMark> marks;
    auto handle = overlay_handle();
    EXPECT_TRUE(handle && handle->started);
    if (!handle || !handle->started) return marks;
    EXPECT_TRUE(desktop->messages->wait_idle(handle->thread));
    EXPECT_TRUE(desktop->messages->call_on_thread(handle->thread, [&] { marks = backend::live_marks(); }));
    return marks;
  }
  std::vector<std::uint64_t> overlay_ids() {
    std::vector<std::uint64_t> ids;
    for (const auto& m : overlay_marks()) ids.push_back(m.id);
    return ids;
  }

  log::Capture logs;
};

TEST_F(ChalkOverlay, FirstCommandStartsOneHiddenClickThroughWindowOverTheVirtualScreen) {
  desktop->windowing->set_virtual_screen({-1280, -200, 3200, 1280});
  EXPECT_FALSE(overlay_handle().has_value());
  clear_all();  // even a clear of nothing starts it
  auto handle = overlay_handle();
  ASSERT_TRUE(handle && handle->started);
  auto window = desktop->windowing->own_window(handle->hwnd);
  ASSERT_TRUE(window);
  EXPECT_EQ(window->class_name, "OstrelChalkOverlay");
  EXPECT_EQ(window->title, "OstrelChalk");
  EXPECT_EQ(window->ex_style, platform::kWsExNoActivate | platform::kWsExLayered | platform::kWsExTransparent |
                                  platform::kWsExToolWindow | platform::kWsExTopmost);
  EXPECT_EQ(window->rect, (platform::Rect{-1280, -200, 1920, 1080}));
  EXPECT_FALSE(window->visible);
  EXPECT_TRUE(desktop->windowing->excluded_from_capture(handle->hwnd));
  EXPECT_TRUE(logs.contains(fmt::format("INFO ostrel::hud::chalk: overlay ready (hwnd={:#x})", handle->hwnd)));

  add_mark(line_mark(0, 0, 10, 10));
  ASSERT_EQ(overlay_ids().size(), 1u);
  EXPECT_TRUE(desktop->windowing->own_window(handle->hwnd)->visible);
  EXPECT_EQ(desktop->windowing->own_windows("OstrelChalkOverlay").size(), 1u);
}

TEST_F(ChalkOverlay, IdsBeatsAndClearCountsWithTheOverlayRunning) {
  EXPECT_EQ(add_mark(line_mark(0, 0, 5, 5)), 1u);                 // id 1, current beat 1
  EXPECT_EQ(add_mark(line_mark(0, 0, 5, 5, 7)), 2u);              // explicit beat 7
  EXPECT_EQ(add_mark(label_mark("a", 1, 1)), 3u);                 // beat 1
  CURRENT_BEAT.fetch_add(1);
  EXPECT_EQ(add_mark(line_mark(0, 0, 5, 5)), 4u);                 // beat 2
  EXPECT_EQ(add_mark(line_mark(0, 0, 5, 5, 7)), 5u);              // beat 7
  auto marks = overlay_marks();
  ASSERT_EQ(marks.size(), 5u);
  const std::uint64_t beats[] = {1, 7, 1, 2, 7};
  for (std::size_t i = 0; i < marks.size(); ++i) {
    EXPECT_EQ(marks[i].id, i + 1);
    EXPECT_EQ(marks[i].mark.beat, beats[i]) << i;
  }

  struct Case {
    ClearSelector selector;
    std::size_t count;
    std::vector<std::uint64_t> left;
  } cases[] = {
      {{ClearSelector::Id{3}}, 1, {1, 2, 4, 5}},
      {{ClearSelector::Id{3}}, 0, {1, 2, 4, 5}},   // cleared before: still posted, removes nothing
      {{ClearSelector::Beat{7}}, 2, {1, 4}},
      {{ClearSelector::Beat{7}}, 0, {1, 4}},
      {{ClearSelector::Beat{99}}, 0, {1, 4}},
      {{ClearSelector::All{}}, 2, {}},
      {{ClearSelector::All{}}, 0, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(clear_marks(c.selector), c.count) << c.selector.value.index();
    EXPECT_EQ(overlay_ids(), c.left) << c.selector.value.index();
  }
  // Ids are never reused, clears or not.
  EXPECT_EQ(add_mark(line_mark(0, 0, 5, 5)), 6u);
}

TEST_F(ChalkOverlay, AFailedWindowLeavesTheOverlayOffButIdsAndCountsGoOn) {
  desktop->windowing->refuse_windows(5);  // ERROR_ACCESS_DENIED
  EXPECT_EQ(add_mark(line_mark(0, 0, 5, 5)), 1u);
  auto handle = overlay_handle();
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->started);
  EXPECT_TRUE(logs.contains("WARN ostrel::hud::chalk: overlay boot failed: ")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("WARN ostrel::hud::chalk: overlay failed to start"));

  // Never retried, even once windows could be made again.
  desktop->windowing->refuse_windows(std::nullopt);
  EXPECT_EQ(add_mark(line_mark(0, 0, 5, 5, 3)), 2u);
  EXPECT_EQ(add_mark(line_mark(0, 0, 5, 5, 3)), 3u);
  EXPECT_EQ(clear_marks({ClearSelector::Beat{3}}), 2u);
  EXPECT_EQ(clear_marks({ClearSelector::Id{1}}), 1u);
  EXPECT_EQ(clear_marks({ClearSelector::All{}}), 0u);
  EXPECT_TRUE(desktop->windowing->own_windows("OstrelChalkOverlay").empty());

  // The asker's channel closes at once: no waiting out the limit.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(request_snapshot(std::chrono::seconds(60)).has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));
}

TEST_F(ChalkOverlay, AThreadThatCannotBeMadeDropsTheCommandWithoutFailingTheCaller) {
  kit::refuse_spawns_for_tests("Resource temporarily unavailable");
  EXPECT_EQ(add_mark(line_mark(0, 0, 5, 5)), 1u);
  EXPECT_TRUE(logs.contains("ERROR ostrel::hud::chalk: spawn chalk thread: Resource temporarily unavailable"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("WARN ostrel::hud::chalk: overlay failed to start"));
  kit::refuse_spawns_for_tests(std::nullopt);
  EXPECT_EQ(add_mark(line_mark(0, 0, 5, 5)), 2u);
  EXPECT_EQ(clear_marks({ClearSelector::All{}}), 2u);
  EXPECT_FALSE(request_snapshot(testing::kTestWait).has_value());
  auto handle = overlay_handle();
  ASSERT_TRUE(handle);
  EXPECT_FALSE(handle->started);
  EXPECT_TRUE(desktop->windowing->own_windows("OstrelChalkOverlay").empty());
}

TEST_F(ChalkOverlay, TwoFirstCommandsAtOnceStartOneOverlay) {
  std::barrier ready(2);
  std::uint64_t a = 0, b = 0;
  {
    std::jthread t1([&] { ready.arrive_and_wait(); a = add_mark(line_mark(0, 0, 5, 5)); });
    std::jthread t2([&] { ready.arrive_and_wait(); b = add_mark(line_mark(0, 0, 5, 5)); });
  }
  EXPECT_NE(a, b);
  EXPECT_EQ(desktop->windowing->own_windows("OstrelChalkOverlay").size(), 1u);
  EXPECT_EQ(overlay_marks().size(), 2u);
}

TEST_F(ChalkOverlay, ANullCommandChangesNothing) {
  add_mark(line_mark(0, 0, 5, 5));
  auto handle = overlay_handle();
  ASSERT_TRUE(handle && handle->started);
  ASSERT_TRUE(desktop->messages->post(handle->hwnd, platform::kWmCommand, 0, 0));
  EXPECT_EQ(overlay_ids(), (std::vector<std::uint64_t>{1}));
}

TEST_F(ChalkOverlay, SnapshotComesBackOnItsChannelWhileTheScreenKeepsAnimating) {
  EXPECT_FALSE(request_snapshot(testing::kTestWait).has_value());  // no marks
  add_mark(label_mark("hello", 100, 200, 20));
  add_mark(line_mark(90, 190, 150, 210));
  auto snap = request_snapshot(testing::kTestWait);
  ASSERT_TRUE(snap);
  // The label's box is 62 × 28 (five characters of 0.62 × 20); the line stays inside it but for its start.
  EXPECT_EQ(snap->left, 90 - 28);
  EXPECT_EQ(snap->top, 190 - 28);
  EXPECT_EQ(snap->width, 162 - 90 + 56);
  EXPECT_EQ(snap->height, 228 - 190 + 56);
  ASSERT_EQ(snap->pixels.size(), static_cast<std::size_t>(snap->width * snap->height * 4));
  EXPECT_EQ((std::vector<std::uint8_t>(snap->pixels.begin(), snap->pixels.begin() + 4)),
            (std::vector<std::uint8_t>{26, 20, 18, 255}));
  // Nothing changed on screen: the line still waits for its draw-on.
  auto marks = overlay_marks();
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_TRUE(marks[1].started.has_value());
}

TEST_F(ChalkOverlay, ADisplayChangeMovesTheOverlayAndKeepsTheMarks) {
  add_mark(label_mark("here", 10, 10));
  auto handle = overlay_handle();
  ASSERT_TRUE(handle && handle->started);
  ASSERT_TRUE(desktop->messages->wait_idle(handle->thread));
  auto before = desktop->overlay->last_frame(handle->hwnd);
  ASSERT_TRUE(before);
  EXPECT_EQ(before->width, 1920);

  EXPECT_EQ(desktop->windowing->change_display({-1280, 0, 3200, 1080}), 1);
  EXPECT_EQ(desktop->windowing->own_window(handle->hwnd)->rect, (platform::Rect{-1280, 0, 1920, 1080}));
  auto after = desktop->overlay->last_frame(handle->hwnd);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->width, 3200);
  EXPECT_EQ(after->height, 1080);
  // The label's chip keeps its screen place: 1280 pixels further into the wider frame.
  EXPECT_EQ(before->at(12, 12) >> 24, 205u);
  EXPECT_EQ(after->at(12, 12) >> 24, 0u);
  EXPECT_EQ(after->at(1280 + 12, 12) >> 24, 205u);
  EXPECT_EQ(desktop->overlay->presents(handle->hwnd), 2u);
  platform::VirtualScreen rect;
  ASSERT_TRUE(desktop->messages->call_on_thread(handle->thread, [&] { rect = backend::overlay_rect(); }));
  EXPECT_EQ(rect, (platform::VirtualScreen{-1280, 0, 3200, 1080}));
  EXPECT_EQ(overlay_ids(), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(desktop->overlay->live_surfaces(), 1u);

  // Sizes the system does not give fall back to 1920 × 1080.
  desktop->windowing->change_display({0, 0, 0, -5});
  EXPECT_EQ(desktop->windowing->own_window(handle->hwnd)->rect, (platform::Rect{0, 0, 1920, 1080}));
}

// The window procedure on the test's own thread, which holds the overlay's state as the overlay thread does,
// with the clock in the test's hand.
class ChalkAnimation : public testing::SimTest {
 protected:
  ChalkAnimation() {
    kit::set_clock(clock);
    backend::init_thread_state();
    desktop->windowing->register_class(kClassName, window_proc);
    auto made = desktop->windowing->create_window({.class_name = kClassName, .title = kTitle, .width = 1920, .height = 1080});
    EXPECT_TRUE(made.has_value());
    hwnd = made.value_or(0);
  }
  ~ChalkAnimation() override {
    backend::reset_thread_state_for_tests();
    desktop->windowing->destroy_window(hwnd);
    kit::set_clock(nullptr);
  }
  std::uint64_t add(ChalkMark mark) {
    const std::uint64_t id = next_id++;
    if (!mark.beat) mark.beat = 1;
    backend::apply_command(hwnd, {ChalkCommand::Add{std::move(mark), id}});
    return id;
  }
  void clear(ClearSelector selector) { backend::apply_command(hwnd, {ChalkCommand::Clear{selector}}); }
  void tick(int ms) {
    clock->advance(std::chrono::milliseconds(ms));
    window_proc(hwnd, platform::kWmTimer, kAnimationTimer, 0);
  }
  bool timer_armed() const {
    auto w = desktop->windowing->own_window(hwnd);
    return w && w->timers.contains(kAnimationTimer) && w->timers.at(kAnimationTimer) == kTickMs;
  }
  bool visible() const { return desktop->windowing->own_window(hwnd)->visible; }
  static std::vector<backend::DrawnMark> drawn() { return backend::drawn_in_last_paint(); }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::uint64_t hwnd = 0;
  std::uint64_t next_id = 1;
};

using Drawn = std::vector<backend::DrawnMark>;

TEST(ChalkDurations, ByShape) {
  using S = ChalkShape;
  struct Case {
    ChalkShape shape;
    std::uint32_t ms;
  } cases[] = {
      {{S::Line{}}, 450},
      {{S::Arrow{}}, 450},
      {{S::Underline{}}, 450},
      {{S::Rect{}}, 650},
      {{S::Ellipse{}}, 480},
      {{S::Polyline{{}, false}}, 320},
      {{S::Polyline{{{0, 0}}, false}}, 320},
      {{S::Polyline{{{0, 0}, {1, 1}, {2, 2}, {3, 3}}, true}}, 960},  // the closing side adds nothing
      {{S::RightAngle{}}, 300},
      {{S::Label{}}, 0},
      {{S::Graph{}}, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(backend::duration_ms(c.shape), c.ms) << c.shape.value.index();
}

TEST_F(ChalkAnimation, MarksDrawOnOneAfterAnotherAndALabelWaitsForTheLineBeforeIt) {
  add(line_mark(100, 100, 300, 100));
  add(line_mark(100, 200, 300, 200));
  add(line_mark(100, 300, 300, 300));
  add(label_mark("done", 100, 400));
  EXPECT_TRUE(visible());
  EXPECT_TRUE(timer_armed());
  EXPECT_EQ(drawn(), Drawn{});  // the first line has only just begun

  struct Step {
    int ms;
    Drawn drawn;
    bool armed;
  } steps[] = {
      {225, {{1, 0.5f}}, true},
      {225, {{1, 1.0f}}, true},                    // the second starts on this tick, at progress 0
      {90, {{1, 1.0f}, {2, 0.2f}}, true},
      {360, {{1, 1.0f}, {2, 1.0f}}, true},
      {450, {{1, 1.0f}, {2, 1.0f}, {3, 1.0f}, {4, 1.0f}}, false},  // the last tick paints its frame, then stops
  };
  const auto alpha = [&](std::int32_t x, std::int32_t y) { return desktop->overlay->last_frame(hwnd)->at(x, y) >> 24; };
  for (const auto& s : steps) {
    tick(s.ms);
    EXPECT_EQ(drawn(), s.drawn) << s.ms;
    EXPECT_EQ(timer_armed(), s.armed) << s.ms;
    if (&s == &steps[0]) {
      // Half of the first line is on screen, its second half not yet.
      EXPECT_GT(alpha(150, 100), 0u);
      EXPECT_EQ(alpha(250, 100), 0u);
      EXPECT_EQ(alpha(150, 200), 0u);
    }
  }
  EXPECT_GT(alpha(250, 300), 0u);
  const auto frame = *desktop->overlay->last_frame(hwnd);
  testing::write_png("chalk_three_lines_and_label", frame.pixels, frame.width, frame.height);
}

TEST_F(ChalkAnimation, ALabelOrGraphWhileNothingAnimatesShowsAtOnce) {
  add(label_mark("now", 5, 5));
  EXPECT_EQ(drawn(), (Drawn{{1, 1.0f}}));
  EXPECT_FALSE(timer_armed());
  ChalkShape::Graph graph;
  graph.width = 100;
  graph.height = 80;
  graph.x_max = 1;
  graph.y_max = 1;
  add(mark_of({graph}, 1));
  EXPECT_EQ(drawn(), (Drawn{{1, 1.0f}, {2, 1.0f}}));
  EXPECT_FALSE(timer_armed());
}

TEST_F(ChalkAnimation, ClearingTheAnimatingBeatStartsTheNextMarkAtOnce) {
  add(line_mark(0, 0, 100, 0, 1));
  add(line_mark(0, 10, 100, 10, 2));
  tick(100);
  EXPECT_EQ(drawn(), (Drawn{{1, 100.0f / 450.0f}}));
  clear({ClearSelector::Beat{1}});
  EXPECT_EQ(backend::live_marks().size(), 1u);
  EXPECT_TRUE(timer_armed());
  tick(225);
  EXPECT_EQ(drawn(), (Drawn{{2, 0.5f}}));
}

TEST_F(ChalkAnimation, ClearingEverythingHidesTheWindowAndTheNextAddShowsItAgain) {
  add(line_mark(0, 0, 100, 0));
  tick(28);
  EXPECT_TRUE(backend::has_surface());
  EXPECT_EQ(desktop->overlay->live_surfaces(), 1u);
  clear({ClearSelector::All{}});
  EXPECT_FALSE(visible());
  EXPECT_FALSE(timer_armed());
  EXPECT_FALSE(backend::has_surface());
  EXPECT_EQ(desktop->overlay->live_surfaces(), 0u);  // an empty overlay holds no bitmap
  EXPECT_EQ(desktop->windowing->own_window(hwnd)->hides, 1);

  add(line_mark(0, 0, 100, 0));
  EXPECT_TRUE(visible());
  EXPECT_TRUE(timer_armed());
  EXPECT_EQ(desktop->windowing->own_window(hwnd)->shows, 2);
}

TEST_F(ChalkAnimation, ASurfaceThatCannotBeMadeSkipsTheFrameAndSaysWhy) {
  log::Capture logs;
  desktop->overlay->fail_bitmaps(8);  // ERROR_NOT_ENOUGH_MEMORY
  add(label_mark("x", 0, 0));
  EXPECT_TRUE(logs.contains("WARN ostrel::hud::chalk: surface alloc failed: ")) << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(desktop->overlay->presents(hwnd), 0u);
  EXPECT_FALSE(backend::make_snapshot().has_value());
  desktop->overlay->fail_bitmaps(std::nullopt);
  tick(28);
  EXPECT_EQ(desktop->overlay->presents(hwnd), 1u);
}

TEST_F(ChalkAnimation, SnapshotDrawsEveryMarkCompleteInsideItsMargin) {
  add(label_mark("hello", 100, 200, 20));
  add(line_mark(100, 240, 160, 240));  // has not begun on screen
  auto snap = backend::make_snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->left, 72);
  EXPECT_EQ(snap->top, 172);
  std::vector<std::uint32_t> words(static_cast<std::size_t>(snap->width) * snap->height);
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = snap->pixels[i * 4] | (snap->pixels[i * 4 + 1] << 8) | (snap->pixels[i * 4 + 2] << 16) |
               (std::uint32_t{snap->pixels[i * 4 + 3]} << 24);
  testing::write_png("chalk_snapshot", words, snap->width, snap->height);
  const auto at = [&](std::int32_t x, std::int32_t y) { return words[static_cast<std::size_t>(y) * snap->width + x]; };
  // The label's chip begins 28 pixels in; before it lies the background.
  EXPECT_EQ(at(26, 26), 0xFF12141Au);
  EXPECT_NE(at(30, 30), 0xFF12141Au);
  // The line is complete in the image: its far end too.
  EXPECT_NE(at(135 - 72, 240 - 172), 0xFF12141Au);
  EXPECT_NE(at(158 - 72, 240 - 172), 0xFF12141Au);
  EXPECT_EQ(drawn(), (Drawn{{1, 1.0f}}));
}

TEST_F(ChalkAnimation, SnapshotSizeOriginAndBackground) {
  struct Case {
    const char* what;
    std::vector<ChalkMark> marks;
    std::optional<std::array<std::int32_t, 4>> expect;  // left, top, width, height
  } cases[] = {
      {"nothing", {}, std::nullopt},
      // A label of five characters at 20 px: 62 × 28, a 28-pixel margin all round.
      {"label", {label_mark("hello", 100, 200, 20)}, std::array{72, 172, 62 + 56, 28 + 56}},
      // A small font counts as 10 px; one character as at least one font size wide.
      {"small label", {label_mark("i", -50.5f, -20.5f, 4)}, std::array{-50 - 28, -20 - 28, 10 + 56, 14 + 56}},
      {"wide", {line_mark(0, 0, 5000, 10)}, std::array{-28, -28, 4096, 10 + 56}},
      {"ellipse and right angle",
       {mark_of({ChalkShape::Ellipse{{100, 100}, {40, 20}}}, 1),
        mark_of({ChalkShape::RightAngle{{300, 100}, {1, 0}, {0, 1}, 12}}, 1)},
       std::array{60 - 28, 80 - 28, 252 + 56, 40 + 56}},
      {"empty polyline alone", {mark_of({ChalkShape::Polyline{}}, 1)}, std::nullopt},
      {"not finite", {line_mark(0, 0, std::nanf(""), 5)}, std::nullopt},
      {"infinite", {line_mark(0, 0, INFINITY, 5)}, std::nullopt},
  };
  for (const auto& c : cases) {
    clear({ClearSelector::All{}});
    for (const auto& m : c.marks) add(m);
    auto snap = backend::make_snapshot();
    ASSERT_EQ(snap.has_value(), c.expect.has_value()) << c.what;
    if (!snap) continue;
    EXPECT_EQ((std::array{snap->left, snap->top, snap->width, snap->height}), *c.expect) << c.what;
    ASSERT_EQ(snap->pixels.size(), static_cast<std::size_t>(snap->width) * snap->height * 4) << c.what;
    // The corner lies in the margin: the opaque background, bytes B, G, R, A.
    EXPECT_EQ(snap->pixels[0], 26);
    EXPECT_EQ(snap->pixels[1], 20);
    EXPECT_EQ(snap->pixels[2], 18);
    EXPECT_EQ(snap->pixels[3], 255);
  }
  // Made on a surface of its own, released again; the screen's frame is untouched.
  EXPECT_EQ(desktop->overlay->live_surfaces(), 1u);
}

}  // namespace
}  // namespace ostrel::hud::chalk
