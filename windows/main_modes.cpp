// The drawing demo, and the locate demo whose vision tool is not part of this build yet.
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "windows/actuator/screen_capture.hpp"
#include "windows/hud/chalk.hpp"
#include "windows/main.hpp"

namespace ostrel::main {
namespace {

using hud::chalk::ChalkMark;
using hud::chalk::ChalkPoint;
using hud::chalk::ChalkShape;
using hud::chalk::Rgba;

constexpr Rgba kChalkWhite{0xF0, 0xEE, 0xE8, 255};
constexpr Rgba kAmber{0xFF, 0xC1, 0x40, 255};
constexpr Rgba kGreen{0x4C, 0xC8, 0x78, 255};
constexpr Rgba kBlue{0x42, 0x96, 0xFF, 255};

ChalkMark demo_mark(ChalkShape::Value shape, Rgba color, float width, std::int32_t font_px = 22,
                    std::optional<Rgba> fill = std::nullopt) {
  return ChalkMark{std::nullopt, ChalkShape{std::move(shape)}, color, width, font_px, fill};
}

ChalkMark demo_label(std::string text, ChalkPoint at, Rgba color, std::int32_t font_px = 22) {
  return demo_mark(ChalkShape::Label{std::move(text), at, true}, color, 3, font_px);
}

// A right triangle with its parts named, and one period of the sine either side of zero.
std::vector<ChalkMark> draw_demo_marks() {
  constexpr float pi = std::numbers::pi_v<float>;
  std::vector<ChalkPoint> sine;
  for (int i = 0; i <= 96; ++i) {
    const float x = -2.0f * pi + static_cast<float>(i) * pi / 24.0f;
    sine.push_back({x, std::sin(x)});
  }
  ChalkShape::Graph graph;
  graph.series.push_back({std::move(sine), false, kBlue});
  graph.x_label = "x";
  graph.y_label = "sin x";
  graph.x = 1040;
  graph.y = 285;
  graph.width = 520;
  graph.height = 360;
  graph.x_min = -2.0f * pi;
  graph.x_max = 2.0f * pi;
  graph.y_min = -1.2f;
  graph.y_max = 1.2f;
  graph.grid = true;

  std::vector<ChalkMark> marks;
  marks.push_back(demo_label("Pythagoras:  a^2 + b^2 = c^2", {360, 295}, kChalkWhite, 28));
  marks.push_back(demo_mark(ChalkShape::Polyline{{{380, 720}, {380, 420}, {760, 720}}, true}, kAmber, 3, 22,
                            Rgba{0xFF, 0xC1, 0x40, 50}));
  marks.push_back(demo_mark(ChalkShape::RightAngle{{380, 720}, {0, -1}, {1, 0}, 22}, kChalkWhite, 3));
  marks.push_back(demo_label("b", {320, 555}, kGreen));
  marks.push_back(demo_label("a", {560, 728}, kGreen));
  marks.push_back(demo_label("c (hypotenuse)", {610, 510}, kBlue));
  marks.push_back(demo_mark(ChalkShape::Line{{640, 535}, {575, 565}}, kBlue, 2));
  marks.push_back(demo_mark(ChalkShape::Arrow{{250, 775}, {372, 712}}, kAmber, 3));
  marks.push_back(demo_label("right angle", {110, 778}, kAmber));
  marks.push_back(demo_mark(std::move(graph), kAmber, 3));
  return marks;
}

// A monitor screenshot line, or nothing when the capture fails.
kit::Task<void> draw_demo_shot(std::string_view tag) {
  auto capture = [] { return actuator::screen_capture::capture_png("monitor"); };
  auto shot = co_await kit::blocking(std::move(capture));
  if (shot) print_line(fmt::format("[draw-demo] {} {} ({}x{})", tag, shot->path.string(), shot->width, shot->height));
}

}  // namespace

kit::Task<kit::Status> run_draw_demo() {
  const auto clock = kit::clock();
  // The first mark waits for the overlay window to start: off the runtime's workers.
  auto add = [] {
    for (auto& mark : draw_demo_marks()) hud::chalk::add_mark(std::move(mark));
  };
  co_await kit::blocking(std::move(add));
  co_await clock->sleep(std::chrono::milliseconds(700));
  co_await draw_demo_shot("SCREENSHOT-EARLY");
  co_await clock->sleep(std::chrono::seconds(5));
  co_await draw_demo_shot("SCREENSHOT-FULL");
  co_await clock->sleep(std::chrono::seconds(1));
  hud::chalk::clear_all();
  co_await clock->sleep(std::chrono::milliseconds(400));
  print_line("[draw-demo] cleared. done.");
  co_return kit::Status{};
}

kit::Task<kit::Status> run_locate_demo(std::string) {
  co_return kit::fail("the locate demo mode (--locate-demo) is not built yet");
}

}  // namespace ostrel::main
