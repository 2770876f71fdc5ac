// vision.find end to end on the stand-in desktop against the local generateContent peer, which answers at once:
// our own cost per call (capture of a 1920 x 1080 monitor, PNG save, JPEG, body, request, parse, snap). The
// stand-in's screen copy is timed apart (copy_s) and left out of the program's share (own_s). Goal: the
// program's share under 100 ms per call.
#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <benchmark/benchmark.h>

#include "bench/daemon/tools/screen/timed_screen.hpp"
#include "bench/goal.hpp"
#include "core/kit/async.hpp"
#include "platform/sim/desktop.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/settings_file.hpp"
#include "daemon/tools/screen/vision_tools.hpp"

namespace {

using namespace ostrel;
using nlohmann::json;

void BM_VisionFindMonitor(benchmark::State& state) {
  auto desktop = platform::sim::install_fresh();
  desktop->windowing->set_monitors({{0x1, {0, 0, 1920, 1080}, 96}});
  desktop->windowing->add_window({7, "Editor", "Edit", {200, 100, 1500, 900}, 1234, 1});
  desktop->windowing->switch_foreground(7);
  desktop->automation->add_element({{900, 500, 1020, 580}, {"Save", "save", 50000, platform::Rect{900, 500, 1020, 580}}});

  const auto profile = std::filesystem::temp_directory_path() / ("ostrel-bench-vision-" + std::to_string(::getpid()));
  std::filesystem::create_directories(profile);
  ::setenv("USERPROFILE", profile.c_str(), 1);
  ostrel::testing::write_settings(profile, "bench-key");
  ostrel::testing::ModelServer models;
  models.gemini(actuator::vision::kVisionModel,
                ostrel::testing::ModelServer::gemini_reply(R"({"found": true, "x": 500, "y": 500, "label": "Save"})"));
  actuator::vision::set_gemini_origin_for_tests(models.base_url());

  const auto timed = bench::TimedScreen::install();

  auto specs = actuator::vision::specs();
  actuator::vision::FindTool find(specs[1]);
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    tools::ToolContext ctx;
    auto r = kit::run_sync(find.call(json{{"query", "the Save button"}, {"scope", "monitor"}}, ctx));
    if (!r || !r->data.value("snapped", false)) state.SkipWithError("vision.find did not snap to Save");
    benchmark::DoNotOptimize(r);
  }
  const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // In seconds per call, as the goal lines read counters.
  state.counters["copy_s"] = benchmark::Counter(timed->seconds(), benchmark::Counter::kAvgIterations);
  state.counters["own_s"] = benchmark::Counter(all - timed->seconds(), benchmark::Counter::kAvgIterations);
  actuator::vision::set_gemini_origin_for_tests("");
  std::filesystem::remove_all(profile);
}
BENCHMARK(BM_VisionFindMonitor)->UseRealTime()->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(
      argc, argv,
      {
          {"vision find on a monitor, the program's share", "BM_VisionFindMonitor/min_time:2.000/real_time",
           Better::Lower, 100, kMillis, "own_s"},
      });
}
