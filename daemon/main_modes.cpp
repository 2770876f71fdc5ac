// The drawing demo and the locate demo: single pieces of the desktop machinery run from the console.
#include <algorithm>
#include <cmath>
#include <numbers>

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/settings.hpp"
#include "core/tools/registry.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/tools/screen/vision.hpp"
#include "daemon/hud/chalk.hpp"
#include "daemon/main.hpp"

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

namespace {

constexpr Rgba kBoxRed{0xF4, 0x43, 0x36, 255};
constexpr Rgba kLabelWhite{0xF5, 0xF5, 0xF5, 255};

// A member of the tool's answer as a number; anything else reads as 0.
float number_member(const tools::Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_number()) return 0.0f;
  return it->get<float>();
}

// The box, the ellipse inside it and the query just above it (kept on screen at the top edge).
void add_locate_marks(const std::string& query, float x, float y, float width, float height, float cx, float cy) {
  hud::chalk::add_mark(ChalkMark{std::nullopt, ChalkShape{ChalkShape::Rect{x, y, width, height}}, kBoxRed, 3, 18, {}});
  hud::chalk::add_mark(ChalkMark{std::nullopt, ChalkShape{ChalkShape::Ellipse{{cx, cy}, {width / 2, height / 2}}},
                                 kBlue, 2, 18, {}});
  const float label_y = std::max(y - 26.0f, 0.0f);
  hud::chalk::add_mark(
      ChalkMark{std::nullopt, ChalkShape{ChalkShape::Label{query, {x, label_y}, true}}, kLabelWhite, 3, 18, {}});
}

}  // namespace

kit::Task<kit::Status> run_locate_demo_with(std::shared_ptr<tools::ToolRegistry> registry, std::string query) {
  auto tool = tools::get(*registry, "vision.locate");
  if (!tool) co_return kit::fail("vision.locate not registered");
  tools::ToolContext ctx;
  const tools::Json params{{"query", query}, {"scope", "monitor"}};
  auto calling = tool->call(params, ctx);
  tools::ToolResult result = co_await std::move(calling);
  if (!result) co_return kit::fail("vision.locate failed: " + result.error().text());

  const tools::Json& data = result->data;
  print_line("[locate-demo] result: " + data.dump(-1, ' ', false, tools::Json::error_handler_t::replace));
  const auto found = data.is_object() ? data.find("found") : data.end();
  if (!data.is_object() || found == data.end() || !found->is_boolean() || !found->get<bool>()) {
    print_line("[locate-demo] target not found.");
    co_return kit::Status{};
  }
  const float x = number_member(data, "x"), y = number_member(data, "y");
  const float width = number_member(data, "width"), height = number_member(data, "height");
  const float cx = number_member(data, "cx"), cy = number_member(data, "cy");

  const auto clock = kit::clock();
  // The first mark waits for the overlay window to start: off the runtime's workers.
  auto add = [query, x, y, width, height, cx, cy] { add_locate_marks(query, x, y, width, height, cx, cy); };
  co_await kit::blocking(std::move(add));
  co_await clock->sleep(std::chrono::milliseconds(1200));
  auto capture = [] { return actuator::screen_capture::capture_png("monitor"); };
  auto shot = co_await kit::blocking(std::move(capture));
  if (shot) {
    print_line(fmt::format("[locate-demo] SCREENSHOT {} ({}x{}) box=({},{},{},{}) center=({},{})", shot->path.string(),
                           shot->width, shot->height, x, y, width, height, cx, cy));
  } else {
    print_line("[locate-demo] screenshot failed: " + shot.error());
  }
  co_await clock->sleep(std::chrono::seconds(2));
  hud::chalk::clear_all();
  co_await clock->sleep(std::chrono::milliseconds(400));
  print_line("[locate-demo] done.");
  co_return kit::Status{};
}

kit::Task<kit::Status> run_locate_demo(std::string query) {
  auto registry = tools::ToolRegistry::make();
  // The vision tool reads the settings again at its request; this load tells at once when that request could
  // not be made, before a screenshot is taken for it.
  auto load = [] { return settings::load(); };
  auto settings = co_await kit::blocking(std::move(load));
  if (auto missing = actuator::vision::missing_credential(*settings))
    co_return kit::fail("vision.locate failed: " + tools::ToolError::external(*missing).text());
  // No store: the tools over it stay out.
  actuator::register_all(registry, nullptr);
  co_return co_await run_locate_demo_with(std::move(registry), std::move(query));
}

}  // namespace ostrel::main
