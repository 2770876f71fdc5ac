// sys.status and network.status answered from a fresh disk cache (goal: under 1 ms a call), beside a miss that
// samples the stand-in desktop and rewrites the record.
#include <benchmark/benchmark.h>

#include "bench/goal.hpp"
#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "platform/sim/desktop.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/system/network.hpp"
#include "daemon/tools/system/sys_status.hpp"

namespace {

using namespace ostrel;
using nlohmann::json;

struct Setup {
  Setup() : desktop(platform::sim::install_fresh()), env("USERPROFILE", profile.path().c_str()) {
    kit::set_clock(clock);
    desktop->apply_scene(json::parse(R"({"network": {"adapters": [
      {"description": "Intel(R) Ethernet", "if_type": 6, "unicast": ["192.168.1.20"], "gateways": ["192.168.1.1"]},
      {"description": "Loopback", "if_type": 24, "unicast": ["127.0.0.1"]}],
      "wlan": {"interfaces": [{"ssid": "Home", "signal": 70}]}}})"));
  }
  ~Setup() { kit::set_clock(nullptr); }
  std::shared_ptr<platform::sim::Desktop> desktop;
  ostrel::testing::TempDir profile;
  ostrel::testing::ScopedEnv env;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
};

template <class T>
void answer(benchmark::State& state, const char* name, std::chrono::milliseconds step) {
  Setup setup;
  T tool(tools::ToolSpec{name, "", json::object(), false});
  tools::ToolContext ctx;
  (void)kit::run_sync(tool.call(json::object(), ctx));  // the record the hits read
  for (auto _ : state) {
    setup.clock->advance(step);
    auto r = kit::run_sync(tool.call(json::object(), ctx));
    benchmark::DoNotOptimize(r);
  }
}

// A zero step: every call is a hit. A step past the window: every call samples, probes and writes.
void BM_SysStatusHit(benchmark::State& state) {
  answer<actuator::sys_status::SysStatusTool>(state, "sys.status", std::chrono::milliseconds(0));
}
void BM_SysStatusMiss(benchmark::State& state) {
  answer<actuator::sys_status::SysStatusTool>(state, "sys.status", std::chrono::milliseconds(3'001));
}
void BM_NetworkStatusHit(benchmark::State& state) {
  answer<actuator::network::NetworkStatusTool>(state, "network.status", std::chrono::milliseconds(0));
}
void BM_NetworkStatusMiss(benchmark::State& state) {
  answer<actuator::network::NetworkStatusTool>(state, "network.status", std::chrono::milliseconds(30'001));
}

BENCHMARK(BM_SysStatusHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SysStatusMiss)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NetworkStatusHit)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NetworkStatusMiss)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"sys.status from the cache", "BM_SysStatusHit", Better::Lower, 1, kMillis},
                            {"network.status from the cache", "BM_NetworkStatusHit", Better::Lower, 1, kMillis},
                        });
}
