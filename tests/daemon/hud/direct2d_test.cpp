// The status indicator: its strip of bars to the pixel, its place on the work area, its states (shown only while
// listening), the level and the animation tick, and its start on a thread of its own.
#include <gtest/gtest.h>

#include <bit>
#include <array>
#include <cmath>
#include <functional>
#include <map>
#include <thread>

#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/hud/direct2d.hpp"

namespace ostrel::hud::direct2d {
namespace {

using Kind = HudState::Kind;
using testing::eventually;

// The bar lengths' halves of the first frame (frame 0), from the wave: silent and at full amplitude.
constexpr std::array<std::int32_t, 16> kSilentHalves{1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1};
constexpr std::array<std::int32_t, 16> kLoudHalves{4, 5, 5, 4, 4, 3, 3, 3, 2, 1, 1, 2, 3, 6, 6, 5};

using Frame = std::array<std::uint32_t, kWidth * kHeight>;

// What the strip must look like for these halves: each bar 2 pixels wide from x = 21 + 5i, centred on row 11,
// its shadow one pixel right and one lower, under it.
Frame strip_for(const std::array<std::int32_t, 16>& halves) {
  Frame f{};
  overlay::Canvas canvas{f.data(), kWidth, kHeight};
  for (std::int32_t i = 0; i < 16; ++i) {
    const std::int32_t left = 21 + 5 * i, half = halves[i];
    overlay::fill_rounded_rect(canvas, {left + 1, 12 - half, left + 3, 12 + half}, 1, {0, 0, 0}, 110);
    overlay::fill_rounded_rect(canvas, {left, 11 - half, left + 2, 11 + half}, 1, {90, 170, 255}, 235);
  }
  return f;
}

Frame painted(Kind state, std::uint32_t frame, float peak) {
  Frame f;
  f.fill(0xDEADBEEF);  // every pixel is cleared first
  backend::paint_frame(f.data(), state, frame, peak);
  return f;
}

// The height in rows of the bar that starts at column x (its pixels with any alpha).
std::int32_t bar_rows(const std::uint32_t* px, std::int32_t x) {
  std::int32_t rows = 0;
  for (std::int32_t y = 0; y < kHeight; ++y) rows += (px[y * kWidth + x] >> 24) != 0;
  return rows;
}

TEST(IndicatorStrip, FirstFramesSilentAndLoudToThePixel) {
  const Frame silent = painted(Kind::Listening, 0, 0.0f);
  EXPECT_EQ(silent, strip_for(kSilentHalves));
  // The 2-pixel bars: straight rows at alpha 117 (bar) and 55 (shadow), faint ends.
  EXPECT_EQ(silent[10 * kWidth + 91], 0x75294E75u) << "bar 14 is the one of length 4";
  EXPECT_EQ(silent[11 * kWidth + 93], 0x37000000u) << "its shadow's straight part";
  EXPECT_EQ(silent[10 * kWidth + 21], 0x14070D14u) << "a bar of length 2 or 3 is faint everywhere";
  EXPECT_EQ(silent[11 * kWidth + 22], 0x1C070D14u) << "bar over shadow";
  for (std::int32_t y = 0; y < kHeight; ++y) {
    for (std::int32_t x : {0, 20, 99, 119}) EXPECT_EQ(silent[y * kWidth + x], 0u) << x << "," << y;
  }

  // A peak of 0.205 or more makes the amplitude 1.
  EXPECT_EQ(painted(Kind::Listening, 0, 1.0f), strip_for(kLoudHalves));
  EXPECT_EQ(painted(Kind::Listening, 0, 0.3f), strip_for(kLoudHalves));
  testing::write_png("indicator_listening_loud", painted(Kind::Listening, 0, 1.0f), kWidth, kHeight);
  testing::write_png("indicator_listening_silent", silent, kWidth, kHeight);
}

TEST(IndicatorStrip, BarsFollowTheLevelAndStayWithinTheirBounds) {
  // Silent: the bars ripple between lengths 2 and 4 whatever the tick.
  for (std::uint32_t tick : {0u, 1u, 7u, 60u, 1000u, 0xFFFFFFFFu}) {
    SCOPED_TRACE(tick);
    const Frame quiet = painted(Kind::Listening, tick, 0.0f);
    const Frame loud = painted(Kind::Listening, tick, 1.0f);
    std::int32_t quiet_total = 0, loud_total = 0;
    for (std::int32_t i = 0; i < 16; ++i) {
      const std::int32_t q = bar_rows(quiet.data(), 21 + 5 * i), l = bar_rows(loud.data(), 21 + 5 * i);
      EXPECT_GE(q, 2);
      EXPECT_LE(q, 4);
      EXPECT_LE(l, 14);
      EXPECT_GE(l, q);
      quiet_total += q;
      loud_total += l;
    }
    EXPECT_GT(loud_total, quiet_total + 16);
  }
}

TEST(IndicatorStrip, FillUsesRadiusOneOnTheStripOnly) {
  Frame f{};
  fill_rounded_rect(f.data(), 118, 20, 122, 24, 90, 170, 255, 235);  // partly off the strip
  EXPECT_EQ(f[20 * kWidth + 118], 0x14070D14u) << "corner of a radius-1 shape";
  EXPECT_EQ(f[21 * kWidth + 119], 0xEB529CEBu);
}

TEST(IndicatorPlacement, TwentyPixelsInFromTheWorkAreasCorner) {
  EXPECT_EQ(backend::placement({0, 0, 1920, 1040}), (platform::Rect{1780, 998, 1900, 1020}));
  EXPECT_EQ(backend::placement({1920, 0, 4480, 1400}), (platform::Rect{4340, 1358, 4460, 1380}));
  EXPECT_EQ(backend::placement({0, 0, 0, 1040}), (platform::Rect{100, 998, 220, 1020}));
  EXPECT_EQ(backend::placement({0, 0, 1920, -5}), (platform::Rect{1780, 100, 1900, 122}));
  EXPECT_EQ(backend::placement({}), (platform::Rect{100, 100, 220, 122})) << "a work area that cannot be read";
}

// The indicator on its own thread, as the daemon starts it, on the test's stand-in desktop.
class Indicator : public testing::SimTest {
 protected:
  Indicator() { backend::reset_state_for_tests(); }
  ~Indicator() override {
    stop();
    backend::reset_state_for_tests();
  }

  // Starts the thread and returns its report.
  std::expected<std::uint64_t, std::string> start() {
    StartReport report;
    auto reports = report.channel();
    thread_ = std::thread([report = std::move(report)]() mutable { thread_main(std::move(report)); });
    std::optional<std::expected<std::uint64_t, std::string>> got;
    EXPECT_TRUE(eventually([&] { return (got = reports->try_recv()).has_value() || reports->finished(); }));
    if (!got) return std::unexpected("no report");
    if (*got) {
      hwnd = **got;
      thread_id = desktop->windowing->own_window(hwnd)->thread;
    }
    return *got;
  }
  void stop() {
    if (!thread_.joinable()) return;
    if (thread_id) desktop->messages->quit_thread(thread_id);
    thread_.join();
  }
  // Posts and waits until the indicator has handled it.
  void post(HudState state) {
    post_state(hwnd, std::move(state));
    ASSERT_TRUE(desktop->messages->wait_idle(thread_id));
  }
  void level(float value) {
    ASSERT_TRUE(desktop->messages->post(hwnd, kWmLevel, std::bit_cast<std::uint32_t>(value), 0));
    ASSERT_TRUE(desktop->messages->wait_idle(thread_id));
  }
  void tick() { ASSERT_TRUE(desktop->windowing->fire_timer(hwnd, kAnimationTimer)); }
  platform::sim::OwnWindow window() const { return desktop->windowing->own_window(hwnd).value(); }
  Frame last_frame() const {
    Frame f{};
    auto shown = desktop->overlay->last_frame(hwnd);
    EXPECT_TRUE(shown.has_value());
    if (shown) std::copy(shown->pixels.begin(), shown->pixels.end(), f.begin());
    return f;
  }

  std::uint64_t hwnd = 0;
  std::uint32_t thread_id = 0;
  log::Capture logs;

 private:
  std::thread thread_;
};

TEST_F(Indicator, StartsHiddenClickThroughAndOutOfCapturesAtTheWorkAreasCorner) {
  desktop->windowing->set_work_area(platform::Rect{0, 0, 2560, 1400});
  auto report = start();
  ASSERT_TRUE(report.has_value()) << report.error();
  const auto w = window();
  EXPECT_EQ(w.class_name, "OstrelHudClass");
  EXPECT_EQ(w.title, "Ostrel");
  EXPECT_EQ(w.ex_style, 0x080800A8u) << "no-activate, layered, tool window, top-most, transparent";
  EXPECT_EQ(w.rect, (platform::Rect{2420, 1358, 2540, 1380}));
  EXPECT_FALSE(w.visible);
  EXPECT_TRUE(w.timers.empty());
  EXPECT_TRUE(desktop->windowing->excluded_from_capture(hwnd));
  EXPECT_EQ(desktop->overlay->live_surfaces(), 1u);
  EXPECT_EQ(desktop->overlay->presents(hwnd), 0u) << "nothing painted before listening";
}

TEST_F(Indicator, ShownAndAnimatedOnlyWhileListening) {
  ASSERT_TRUE(start().has_value());
  post(HudState::listening());
  auto w = window();
  EXPECT_TRUE(w.visible);
  EXPECT_EQ(w.shows, 1);
  EXPECT_EQ(w.timers, (std::map<std::uint64_t, std::uint32_t>{{1, 16}}));
  EXPECT_EQ(desktop->overlay->presents(hwnd), 1u) << "painted once at once";
  EXPECT_EQ(last_frame(), strip_for(kSilentHalves));
  EXPECT_EQ(desktop->overlay->last_frame(hwnd)->x, 1780);
  EXPECT_EQ(desktop->overlay->last_frame(hwnd)->y, 998);

  // Every other state hides the strip and stops the animation; its text is not drawn anywhere.
  for (auto state : {HudState::idle(), HudState::heard("open the mail"), HudState::thinking(),
                     HudState::acting("apps launch"), HudState::speaking(), HudState::error("No microphone detected"),
                     HudState::notice("Coaching off")}) {
    SCOPED_TRACE(int(state.number()));
    post(HudState::listening());
    const auto presents = desktop->overlay->presents(hwnd);
    post(state);
    w = window();
    EXPECT_FALSE(w.visible);
    EXPECT_TRUE(w.timers.empty());
    EXPECT_EQ(desktop->overlay->presents(hwnd), presents) << "nothing painted for a hidden strip";
    EXPECT_EQ(backend::indicator_state().state, state) << "the state and its text are kept";
  }
  EXPECT_TRUE(desktop->overlay->last_frame(hwnd)->texts.empty());
}

TEST_F(Indicator, TheLevelRaisesThePeakWhichDecaysPerTick) {
  ASSERT_TRUE(start().has_value());
  post(HudState::listening());
  struct Step {
    float level;
    float peak;  // after it
  } steps[] = {{0.1f, 0.1f}, {0.05f, 0.1f}, {2.5f, 1.0f}, {-3.0f, 1.0f}, {std::nanf(""), 1.0f}};
  for (const auto& s : steps) {
    level(s.level);
    EXPECT_EQ(backend::indicator_state().peak, s.peak) << s.level;
  }
  // Only the tick draws: the level message painted nothing.
  EXPECT_EQ(desktop->overlay->presents(hwnd), 1u);
  EXPECT_EQ(last_frame(), strip_for(kSilentHalves));

  tick();
  auto state = backend::indicator_state();
  EXPECT_EQ(state.frame, 1u);
  EXPECT_FLOAT_EQ(state.peak, 0.92f);
  EXPECT_EQ(desktop->overlay->presents(hwnd), 2u);
  EXPECT_EQ(last_frame(), painted(Kind::Listening, 1, 0.92f));
  for (int i = 0; i < 7; ++i) tick();
  EXPECT_NEAR(backend::indicator_state().peak, std::pow(0.92, 8), 1e-6) << "about halved in 8 ticks";

  // Negative and NaN levels never lower the peak; a level below it leaves it too.
  const float before = backend::indicator_state().peak;
  level(0.0f);
  EXPECT_EQ(backend::indicator_state().peak, before);
}

TEST_F(Indicator, ListeningAgainRestartsTheWaveButKeepsThePeak) {
  ASSERT_TRUE(start().has_value());
  post(HudState::listening());
  level(0.8f);
  tick();
  tick();
  EXPECT_EQ(backend::indicator_state().frame, 2u);
  post(HudState::idle());
  const float kept = backend::indicator_state().peak;
  EXPECT_FLOAT_EQ(kept, 0.8f * 0.92f * 0.92f);
  post(HudState::listening());
  EXPECT_EQ(backend::indicator_state().frame, 0u);
  EXPECT_EQ(backend::indicator_state().peak, kept) << "the peak only decays while the strip animates";
  EXPECT_EQ(last_frame(), strip_for(kLoudHalves)) << "the first frame starts from the old peak";
  post(HudState::listening());
  EXPECT_EQ(window().timers, (std::map<std::uint64_t, std::uint32_t>{{1, 16}})) << "one timer, restarted";
}

TEST_F(Indicator, ANullCommandChangesNothing) {
  ASSERT_TRUE(start().has_value());
  post(HudState::listening());
  ASSERT_TRUE(desktop->messages->post(hwnd, platform::kWmCommand, 0, 0));
  ASSERT_TRUE(desktop->messages->wait_idle(thread_id));
  EXPECT_EQ(backend::indicator_state().state, HudState::listening());
  EXPECT_TRUE(window().visible);
}

TEST_F(Indicator, AStartThatFailsLogsAndReportsTheSystemsError) {
  struct Case {
    const char* name;
    std::function<void(platform::sim::Desktop&)> breaks;
    std::string error;
  } cases[] = {
      {"window", [](auto& d) { d.windowing->refuse_windows(5u); }, "Access is denied. (0x80070005)"},
      {"resources", [](auto& d) { d.windowing->refuse_window_resources(6u); }, "The handle is invalid. (0x80070006)"},
      {"surface", [](auto& d) { d.overlay->fail_bitmaps(8u); },
       "Not enough memory resources are available to process this command. (0x80070008)"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    desktop = platform::sim::install_fresh();
    logs.clear();
    c.breaks(*desktop);
    EXPECT_EQ(start(), std::unexpected(c.error));
    stop();
    EXPECT_EQ(logs.lines(), std::vector<std::string>{"ERROR ostrel::hud: HUD boot failed: " + c.error});
  }
}

// Fonts are made but nothing needs them: a system that refuses them still gets its indicator.
TEST_F(Indicator, FontsThatCannotBeMadeAreNotMissed) {
  desktop->overlay->fail_fonts(8u);
  ASSERT_TRUE(start().has_value());
  post(HudState::listening());
  EXPECT_EQ(last_frame(), strip_for(kSilentHalves));
}

}  // namespace
}  // namespace ostrel::hud::direct2d
