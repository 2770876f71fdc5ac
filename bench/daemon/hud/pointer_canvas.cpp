// One pointer sprite picture: the arrow with its rim and soft shadow (two polygon distances per pixel), then the
// rounded chip and the label. Drawn once per sprite on its own thread before the window shows, so it bounds how
// late a sprite appears; the largest canvas (size 96, a label of 60 characters) is 750 × 120 pixels.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "bench/goal.hpp"
#include "platform/sim/desktop.hpp"
#include "daemon/hud/pointer.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::hud::pointer;

void SpriteCanvas(benchmark::State& state) {
  auto desktop = platform::sim::install_fresh();
  const std::string label(static_cast<std::size_t>(state.range(1)), 'x');
  const auto size = static_cast<std::uint32_t>(state.range(0));
  const auto layout = SpriteLayout::for_sprite(label.size(), size, {500, 500}, {0, 0, 1920, 1080});
  auto surface = hud::overlay::make_surface(layout.width, layout.height);
  if (!surface) std::abort();
  for (auto _ : state) {
    draw_canvas(*surface, layout, SpriteStyle{.size_px = size}, label);
    benchmark::DoNotOptimize(surface->pixels[0]);
  }
  desktop->overlay->release_surface(surface->id);
}
BENCHMARK(SpriteCanvas)->Args({28, 0})->Args({28, 4})->Args({96, 60})->ArgNames({"size", "chars"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(
      argc, argv,
      {
          {"largest pointer sprite picture", "SpriteCanvas/size:96/chars:60", Better::Lower, 16, kMillis},
      });
}
