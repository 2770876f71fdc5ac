// One full paint of the side panel at its default size (420 × 600): card, shadows, highlight and border with a
// distance per pixel, then every text of a busy walkthrough (goal, ten-item plan, full conversation, step),
// measured and drawn on the stand-in's software surface. Every command repaints like this, so it bounds how
// fast the panel follows a burst of commands.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include <fmt/format.h>

#include "bench/goal.hpp"
#include "platform/sim/desktop.hpp"
#include "daemon/hud/sidecar_backend.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::hud::sidecar;

SidecarModel busy_panel() {
  SidecarModel m;
  m.goal = "Build a pivot table that sums sales by region in this workbook";
  for (int i = 1; i <= 10; ++i) m.plan.push_back(fmt::format("plan item {}", i));
  m.current = 3;
  for (std::size_t i = 1; i <= kMaxTurns; ++i)
    m.turns.push_back({fmt::format("question number {} about the spreadsheet", i),
                       fmt::format("Answer {}: open the Insert tab and pick PivotTable from the ribbon.", i)});
  m.mode.value = PanelMode::Step{"Click Insert, then PivotTable, then choose the table range.", hud::StepStatus::Pending};
  return m;
}

void PanelPaint(benchmark::State& state) {
  auto desktop = platform::sim::install_fresh();
  auto surface = make_panel_surface(kDefaultWidth, kDefaultHeight);
  if (!surface) std::abort();
  const SidecarModel model = state.range(0) == 0 ? SidecarModel{} : busy_panel();
  for (auto _ : state) {
    auto layout = render(*desktop->overlay, *surface, model);
    benchmark::DoNotOptimize(layout);
    benchmark::DoNotOptimize(surface->pixels[0]);
  }
  desktop->overlay->release_surface(surface->id);
}
BENCHMARK(PanelPaint)->Arg(0)->Arg(1)->ArgName("busy")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"side panel paint, busy walkthrough", "PanelPaint/busy:1", Better::Lower, 16, kMillis},
                        });
}
