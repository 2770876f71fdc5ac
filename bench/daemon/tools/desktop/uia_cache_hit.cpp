// A cache hit on a 1,000-element entry while another thread keeps writing other windows' entries (goal: p99
// under 100 µs), beside a cold walk of the same tree on the stand-in desktop.
#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench/goal.hpp"
#include "platform/sim/desktop.hpp"
#include "daemon/tools/desktop/uia_cache.hpp"

namespace {

using namespace ostrel;
using actuator::ui::UiElement;

constexpr std::uint64_t kWindow = 0x1000;
constexpr int kElements = 1000;

std::vector<UiElement> controls() {
  std::vector<UiElement> out;
  for (int i = 0; i < kElements; ++i)
    out.push_back({"Control number " + std::to_string(i), "auto_id_" + std::to_string(i), "button", true});
  return out;
}

void BM_UiaCacheHitUnderWrites(benchmark::State& state) {
  actuator::uia_cache::UiaCache cache;
  actuator::uia_cache::put(cache, kWindow, controls());
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    const auto other = controls();
    for (std::uint64_t w = 1; !stop.load(std::memory_order_relaxed); w = w % 64 + 1)
      actuator::uia_cache::put(cache, w, other);
  });
  std::vector<double> micros;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto hit = actuator::uia_cache::get(cache, kWindow);
    benchmark::DoNotOptimize(hit);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  stop = true;
  writer.join();
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}
BENCHMARK(BM_UiaCacheHitUnderWrites)->UseRealTime();

void BM_UiaColdWalk(benchmark::State& state) {
  auto desktop = platform::sim::install_fresh();
  for (const auto& c : controls()) {
    platform::sim::SimUiElement e;
    e.name = c.name;
    e.automation_id = c.automation_id;
    e.role = c.role;
    desktop->automation->add_tree_element(kWindow, e);
  }
  for (auto _ : state) {
    auto walked = actuator::ui::window_elements(kWindow);
    if (!walked || walked->size() != kElements) state.SkipWithError("the walk failed");
    benchmark::DoNotOptimize(walked);
  }
}
BENCHMARK(BM_UiaColdWalk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"element cache hit under writes (p99, µs)", "BM_UiaCacheHitUnderWrites/real_time",
                             Better::Lower, 100, kCount, "p99_us"},
                        });
}
