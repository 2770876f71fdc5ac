// The installed-applications list as apps.list and the pre-warm get it: from the memory copy (goal: under 1 ms)
// and from a cache file of 2,000 entries after a restart (goal: under 20 ms).
#include <benchmark/benchmark.h>

#include <fstream>

#include "bench/goal.hpp"
#include "core/kit/clock.hpp"
#include "platform/sim/desktop.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/desktop/apps_list.hpp"

namespace {

using namespace ostrel;

struct Setup {
  Setup() : desktop(platform::sim::install_fresh()), env("USERPROFILE", profile.path().c_str()) {
    kit::set_clock(clock);
    actuator::apps_list::reset_for_tests();
  }
  ~Setup() {
    actuator::apps_list::reset_for_tests();
    kit::set_clock(nullptr);
  }
  // A fresh file of `n` entries, as a previous run left it.
  void write_file(int n) {
    nlohmann::ordered_json doc;
    doc["version"] = 1;
    doc["fetched_unix_ms"] = static_cast<std::uint64_t>(clock->now_ms());
    auto& apps = doc["apps"] = nlohmann::ordered_json::array();
    for (int i = 0; i < n; ++i) {
      apps.push_back({{"name", "Application " + std::to_string(i)},
                      {"publisher", "Publisher " + std::to_string(i % 40)},
                      {"install_location", "C:\\Program Files\\Application " + std::to_string(i)}});
    }
    auto folder = profile.path() / ".ostrel" / "cache";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "apps_list.json") << doc.dump();
  }
  std::shared_ptr<platform::sim::Desktop> desktop;
  ostrel::testing::TempDir profile;
  ostrel::testing::ScopedEnv env;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
};

void BM_AppsListFromMemory(benchmark::State& state) {
  Setup setup;
  setup.write_file(2000);
  (void)actuator::apps_list::load();  // fills the memory copy
  for (auto _ : state) {
    auto r = actuator::apps_list::load();
    benchmark::DoNotOptimize(r);
  }
}

void BM_AppsListFromFile(benchmark::State& state) {
  Setup setup;
  setup.write_file(2000);
  for (auto _ : state) {
    actuator::apps_list::reset_for_tests();  // a restarted process has only the file
    auto r = actuator::apps_list::load();
    if (r.first.size() != 2000 || !r.second) state.SkipWithError("the file was not read");
    benchmark::DoNotOptimize(r);
  }
}

BENCHMARK(BM_AppsListFromMemory)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AppsListFromFile)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(
      argc, argv,
      {
          {"applications list from memory", "BM_AppsListFromMemory", Better::Lower, 1, kMillis},
          {"applications list from its cache file", "BM_AppsListFromFile", Better::Lower, 20, kMillis},
      });
}
