#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <numbers>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/hud/chalk.hpp"
#include "daemon/hud/chalk_backend.hpp"
#include "daemon/main.hpp"

namespace ostrel::main {
namespace {

using hud::chalk::ChalkShape;
using hud::chalk::Rgba;
using std::chrono::milliseconds;
namespace screen_capture = actuator::screen_capture;

class DrawDemo : public testing::SimTest {
 protected:
  DrawDemo() { kit::set_clock(clock); }
  ~DrawDemo() override {
    screen_capture::set_capture_for_tests({});
    kit::set_clock(nullptr);
    if (auto thread = hud::chalk::reset_for_tests()) desktop->messages->wait_ended(*thread);
  }
  // Waits until the demo sleeps for exactly `ms`, then lets that time pass.
  void pass(milliseconds ms) {
    ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(ms); })) << ms.count() << " ms pause";
    clock->advance(ms);
  }
  std::vector<hud::chalk::backend::LiveMark> live_marks() {
    std::vector<hud::chalk::backend::LiveMark> marks;
    auto handle = hud::chalk::overlay_handle();
    if (!handle || !handle->started) return marks;
    EXPECT_TRUE(desktop->messages->wait_idle(handle->thread));
    EXPECT_TRUE(desktop->messages->call_on_thread(handle->thread, [&] { marks = hud::chalk::backend::live_marks(); }));
    return marks;
  }
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
};

TEST_F(DrawDemo, DrawsTheLessonShootsTwiceAndClears) {
  int shots = 0;
  screen_capture::set_capture_for_tests([&](std::string_view target) -> std::expected<screen_capture::Capture, std::string> {
    EXPECT_EQ(target, "monitor");
    ++shots;
    return screen_capture::Capture{shots == 1 ? "/shots/early.png" : "/shots/full.png", 1920, 1080};
  });
  ::testing::internal::CaptureStdout();
  auto demo = std::async(std::launch::async, [] { return kit::run_sync(run_draw_demo()); });
  pass(milliseconds(700));
  pass(milliseconds(5000));

  // While the second pause ran, the overlay held the ten marks of the lesson.
  const auto marks = live_marks();
  ASSERT_EQ(marks.size(), 10u);
  struct Want {
    std::size_t shape;  // the index in ChalkShape::Value
    Rgba color;
    float width;
    std::int32_t font_px;
  };
  constexpr Rgba white{0xF0, 0xEE, 0xE8, 255}, amber{0xFF, 0xC1, 0x40, 255}, green{0x4C, 0xC8, 0x78, 255},
      blue{0x42, 0x96, 0xFF, 255};
  const Want want[] = {{5, white, 3, 28}, {4, amber, 3, 22}, {6, white, 3, 22}, {5, green, 3, 22}, {5, green, 3, 22},
                       {5, blue, 3, 22},  {0, blue, 2, 22},  {1, amber, 3, 22}, {5, amber, 3, 22}, {8, amber, 3, 22}};
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const auto& m = marks[i].mark;
    SCOPED_TRACE(i + 1);
    EXPECT_EQ(m.shape.value.index(), want[i].shape);
    EXPECT_EQ(m.color, want[i].color);
    EXPECT_EQ(m.width, want[i].width);
    EXPECT_EQ(m.font_px, want[i].font_px);
    EXPECT_EQ(m.fill.has_value(), i == 1);
    EXPECT_EQ(m.beat, marks[0].mark.beat);
    if (const auto* label = std::get_if<ChalkShape::Label>(&m.shape.value)) {
      EXPECT_TRUE(label->chip);
    }
  }
  EXPECT_EQ(std::get<ChalkShape::Label>(marks[0].mark.shape.value),
            (ChalkShape::Label{"Pythagoras:  a^2 + b^2 = c^2", {360, 295}, true}));
  EXPECT_EQ(marks[1].mark.shape.value,
            (ChalkShape::Value{ChalkShape::Polyline{{{380, 720}, {380, 420}, {760, 720}}, true}}));
  EXPECT_EQ(marks[1].mark.fill, (Rgba{0xFF, 0xC1, 0x40, 50}));
  EXPECT_EQ(marks[2].mark.shape.value, (ChalkShape::Value{ChalkShape::RightAngle{{380, 720}, {0, -1}, {1, 0}, 22}}));
  EXPECT_EQ(std::get<ChalkShape::Label>(marks[5].mark.shape.value).position, (hud::chalk::ChalkPoint{610, 510}));
  EXPECT_EQ(marks[6].mark.shape.value, (ChalkShape::Value{ChalkShape::Line{{640, 535}, {575, 565}}}));
  EXPECT_EQ(marks[7].mark.shape.value, (ChalkShape::Value{ChalkShape::Arrow{{250, 775}, {372, 712}}}));
  const auto& graph = std::get<ChalkShape::Graph>(marks[9].mark.shape.value);
  constexpr float pi = std::numbers::pi_v<float>;
  EXPECT_EQ(std::tie(graph.x, graph.y, graph.width, graph.height), std::make_tuple(1040.f, 285.f, 520.f, 360.f));
  EXPECT_EQ(std::tie(graph.x_min, graph.x_max, graph.y_min, graph.y_max), std::make_tuple(-2 * pi, 2 * pi, -1.2f, 1.2f));
  EXPECT_TRUE(graph.grid);
  EXPECT_EQ(graph.x_label, "x");
  EXPECT_EQ(graph.y_label, "sin x");
  ASSERT_EQ(graph.series.size(), 1u);
  const auto& series = graph.series[0];
  EXPECT_FALSE(series.dots);
  EXPECT_EQ(series.color, blue);
  ASSERT_EQ(series.points.size(), 97u);
  EXPECT_EQ(series.points[0].x, -2 * pi);
  EXPECT_EQ(series.points[96].x, -2 * pi + 96.0f * pi / 24.0f);
  for (const auto& p : series.points) EXPECT_EQ(p.y, std::sin(p.x));

  // The overlay's frame for a person to look at (screenshots leave the overlay out).
  auto snap = hud::chalk::request_snapshot(testing::kTestWait);
  ASSERT_TRUE(snap);
  const auto words = testing::bgra_words(snap->pixels);
  testing::write_png("draw_demo", words, snap->width, snap->height);

  pass(milliseconds(1000));
  pass(milliseconds(400));
  ASSERT_EQ(demo.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(demo.get().has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[draw-demo] SCREENSHOT-EARLY /shots/early.png (1920x1080)\n"
            "[draw-demo] SCREENSHOT-FULL /shots/full.png (1920x1080)\n"
            "[draw-demo] cleared. done.\n");
  EXPECT_EQ(shots, 2);
  EXPECT_TRUE(live_marks().empty()) << "the demo leaves nothing drawn";
}

TEST_F(DrawDemo, FailedScreenshotsAreLeftOut) {
  screen_capture::set_capture_for_tests(
      [](std::string_view) -> std::expected<screen_capture::Capture, std::string> { return std::unexpected("BitBlt failed"); });
  ::testing::internal::CaptureStdout();
  auto demo = std::async(std::launch::async, [] { return kit::run_sync(run_draw_demo()); });
  for (int ms : {700, 5000, 1000, 400}) pass(milliseconds(ms));
  ASSERT_EQ(demo.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(demo.get().has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "[draw-demo] cleared. done.\n");
}

}  // namespace
}  // namespace ostrel::main
