// One frame of the status indicator while the user speaks: cleared and drawn from scratch every 16 ms tick on
// the indicator's own thread, so it must stay far below the tick and allocate nothing.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>

#include "bench/goal.hpp"
#include "daemon/hud/direct2d.hpp"

namespace {

using namespace ostrel::hud;

void BM_IndicatorListeningFrame(benchmark::State& state) {
  std::array<std::uint32_t, direct2d::kWidth * direct2d::kHeight> pixels{};
  std::uint32_t frame = 0;
  for (auto _ : state) {
    direct2d::backend::paint_frame(pixels.data(), HudState::Kind::Listening, frame++, 0.12f);
    benchmark::DoNotOptimize(pixels.data());
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_IndicatorListeningFrame);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"status indicator frame", "BM_IndicatorListeningFrame", Better::Lower, 2, kMillis},
                        });
}
