// One full-screen frame of the drawing overlay at 1920 × 1080: clear the surface, draw a busy explanation (lines
// and underlines, arrows, a filled rectangle, ellipses, a filled polygon, right angles, labels with and without
// chip, a gridded graph with a line and a dotted series, one mark still drawing on), then present it on the
// stand-in. The overlay redraws everything on each 28 ms animation tick, so this bounds its frame cost.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bench/goal.hpp"
#include "platform/sim/desktop.hpp"
#include "daemon/hud/chalk_raster.hpp"
#include "daemon/hud/overlay.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::hud::chalk;

constexpr std::int32_t kWidth = 1920;
constexpr std::int32_t kHeight = 1080;

ChalkMark mark(ChalkShape::Value shape, Rgba color, float width, std::optional<Rgba> fill = std::nullopt) {
  return {.beat = 1, .shape = {std::move(shape)}, .color = color, .width = width, .font_px = 15, .fill = fill};
}

std::vector<ChalkMark> busy_board() {
  const Rgba chalk{244, 239, 230, 255}, amber{255, 184, 64, 255}, sky{96, 180, 255, 255}, rose{255, 96, 128, 255};
  std::vector<ChalkMark> marks;
  marks.push_back(mark(ChalkShape::Rect{120, 140, 520, 300}, amber, 3, Rgba{255, 184, 64, 50}));
  marks.push_back(mark(ChalkShape::Label{"Revenue by region", {120, 100}, true}, chalk, 1));
  marks.push_back(mark(ChalkShape::Arrow{{900, 300}, {660, 280}}, sky, 3));
  marks.push_back(mark(ChalkShape::Label{"this column", {900, 310}, true}, chalk, 1));
  marks.push_back(mark(ChalkShape::Ellipse{{1400, 260}, {160, 90}}, rose, 3));
  marks.push_back(mark(ChalkShape::Ellipse{{1620, 760}, {70, 70}}, chalk, 2, Rgba{96, 180, 255, 80}));
  marks.push_back(mark(ChalkShape::Underline{{140, 520}, {760, 520}}, amber, 3));
  marks.push_back(mark(ChalkShape::Line{{140, 560}, {1100, 600}}, chalk, 2));
  marks.push_back(mark(ChalkShape::Polyline{{{200, 700}, {420, 640}, {520, 860}, {260, 900}}, true}, sky, 2.5f,
                       Rgba{96, 180, 255, 70}));
  marks.push_back(mark(ChalkShape::RightAngle{{600, 900}, {1, 0}, {0, -1}, 28}, chalk, 2));
  marks.push_back(mark(ChalkShape::Label{"A = ½ · b · h", {560, 940}, false}, chalk, 1));
  ChalkShape::Graph g;
  g.x = 1000;
  g.y = 620;
  g.width = 480;
  g.height = 300;
  g.x_min = -3.2f;
  g.x_max = 3.2f;
  g.y_min = -1.2f;
  g.y_max = 1.2f;
  g.grid = true;
  g.x_label = "x";
  g.y_label = "sin x";
  GraphSeries line{{}, false, sky};
  for (int k = 0; k <= 96; ++k) {
    const float x = -3.2f + 6.4f * static_cast<float>(k) / 96;
    line.points.push_back({x, std::sin(x)});
  }
  GraphSeries dots{{}, true, rose};
  for (int k = 0; k <= 12; ++k) {
    const float x = -3.0f + 0.5f * static_cast<float>(k);
    dots.points.push_back({x, 0.5f * std::cos(x)});
  }
  g.series = {line, dots};
  marks.push_back(mark(g, amber, 2));
  return marks;
}

void ChalkFrame(benchmark::State& state) {
  auto desktop = platform::sim::install_fresh();
  auto& gdi = *desktop->overlay;
  const auto hwnd = hud::overlay::create_window(
      {.class_name = "OstrelChalkOverlay",
       .title = "OstrelChalk",
       .ex_style = platform::kWsExTransparent,
       .procedure = [](std::uint64_t, std::uint32_t, std::uint64_t, std::intptr_t) -> std::intptr_t { return 0; },
       .x = 0,
       .y = 0,
       .width = kWidth,
       .height = kHeight});
  if (!hwnd) std::abort();
  auto surface = gdi.create_surface(kWidth, kHeight);
  if (!surface) std::abort();
  const ChalkCanvas canvas{gdi.pixels(*surface), *surface, kWidth, kHeight};
  const std::vector<ChalkMark> marks = busy_board();
  // The last mark is still drawing on: an arrow at 40 %.
  const ChalkMark drawing = mark(ChalkShape::Arrow{{1800, 100}, {1500, 500}}, Rgba{96, 180, 255, 255}, 3);
  const platform::Presentation how{.x = std::nullopt, .y = std::nullopt, .width = kWidth, .height = kHeight};
  for (auto _ : state) {
    std::memset(canvas.pixels, 0, static_cast<std::size_t>(kWidth) * kHeight * 4);
    for (const ChalkMark& m : marks) rasterize(canvas, m, 1, 0, 0);
    rasterize(canvas, drawing, 0.4f, 0, 0);
    if (!gdi.present(*hwnd, *surface, how)) std::abort();
  }
  gdi.release_surface(*surface);
}
BENCHMARK(ChalkFrame)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);  // read the median

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(
      argc, argv,
      {
          {"drawing overlay frame (median)", "ChalkFrame/repeats:9_median", Better::Lower, 28, kMillis},
      });
}
