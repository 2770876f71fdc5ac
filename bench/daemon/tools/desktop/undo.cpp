// action.undo against a 5 MB trace (goal: under 5 ms a call, whatever the trace's size): only the tail is read,
// and the walk stops at the first record older than the window.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "bench/goal.hpp"
#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/utc_time.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/desktop/undo.hpp"

namespace {

using namespace ostrel;
using nlohmann::json;

std::string ts_at(std::int64_t secs) {
  const auto t = kit::utc_time(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

void BM_UndoFiveMegabyteTrace(benchmark::State& state) {
  auto desktop = platform::sim::install_fresh();
  ostrel::testing::TempDir profile;
  ostrel::testing::ScopedEnv env("USERPROFILE", profile.path().c_str());
  constexpr std::int64_t now = 1797295200;
  auto clock = std::make_shared<kit::ManualClock>(now * 1000);
  kit::set_clock(clock);
  std::filesystem::create_directories(profile.path() / ".ostrel");
  {
    // Old turns, then recent turns of calls that cannot be undone: every call walks the whole recent tail.
    std::ofstream out(profile.path() / ".ostrel" / "trace.jsonl", std::ios::binary);
    const json call = {{"name", "file.read"}, {"args", {{"path", std::string(400, 'p')}}}, {"result", {{"ok", true}}}};
    std::size_t written = 0;
    for (int i = 0; written < 5'000'000; ++i) {
      const std::int64_t age = written < 4'800'000 ? 3600 : 60;
      const auto line = json{{"ts", ts_at(now - age)}, {"function_calls", {call, call}}}.dump() + "\n";
      out << line;
      written += line.size();
    }
  }
  auto registry = std::make_shared<tools::ToolRegistry>();
  actuator::undo::REGISTRY.point_at(registry);
  actuator::undo::UndoTool tool(tools::ToolSpec{"action.undo", "", json::object(), true});
  tools::ToolContext ctx;
  for (auto _ : state) {
    auto r = kit::run_sync(tool.call(json::object(), ctx));
    benchmark::DoNotOptimize(r);
  }
  kit::set_clock(nullptr);
}
BENCHMARK(BM_UndoFiveMegabyteTrace)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"action.undo on a 5 MB trace", "BM_UndoFiveMegabyteTrace", Better::Lower, 5, kMillis},
                        });
}
