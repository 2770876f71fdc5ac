#include <gtest/gtest.h>

#include "platform/sim/desktop.hpp"

namespace ostrel::platform::sim {
namespace {

class SimSystemScene : public ::testing::Test {
 protected:
  SimSystemScene() { desktop->set_time_source([this] { return now; }); }
  std::shared_ptr<Desktop> desktop = std::make_shared<Desktop>();
  std::int64_t now = 1'000;
};

TEST_F(SimSystemScene, SceneFiguresAndTheirTimeline) {
  desktop->apply_scene(nlohmann::json::parse(R"({
    "system": {"power": {"ac": 0, "percent": 42}, "memory": null, "load": 0.5, "processors": 2,
               "local_time": "2027-01-02T03:04:05", "time_zone": {"result": 2, "bias": 300, "daylight_bias": -60},
               "lock_error": 5},
    "processes": {"processors": 4, "list": [{"pid": 10, "image": "C:\\a\\one.exe", "cores": 1, "working_set": 4096}]},
    "timeline": [{"do": "process_start", "pid": 11, "image": "C:\\b.exe", "cores": 0.5},
                 {"do": "process_end", "pid": 10}, {"do": "system_load", "load": 1.0}]
  })"));
  auto& sys = *desktop->system_status;
  EXPECT_EQ(sys.power()->battery_life_percent, 42);
  EXPECT_EQ(sys.power()->ac_line_status, 0);
  EXPECT_EQ(sys.power()->battery_life_time, 0xFFFFFFFFu);
  EXPECT_FALSE(sys.memory());
  EXPECT_EQ(sys.local_time().year, 2027);
  EXPECT_EQ(sys.time_zone().daylight_bias, -60);
  EXPECT_EQ(sys.lock_workstation().error(), 5u);

  const auto t0 = *sys.system_times();
  now += 100;
  const auto t1 = *sys.system_times();
  EXPECT_EQ(t1.idle - t0.idle, 1'000'000u) << "half of two processors idle for 100 ms";
  EXPECT_EQ((t1.kernel - t0.kernel) + (t1.user - t0.user), 2'000'000u) << "kernel time includes idle time";

  auto& procs = *desktop->processes;
  EXPECT_EQ(procs.processor_count(), 4u);
  auto one = procs.open_limited(10);
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)->cpu_time(), 1'000'000u) << "one processor for 100 ms";
  EXPECT_EQ((*one)->working_set(), 4096u);
  EXPECT_EQ((*one)->module_file_name(5), u"C:\\a");

  desktop->timeline->run_here();
  EXPECT_EQ(procs.open_limited(10).error(), SimProcesses::kNoSuchProcess);
  auto two = procs.open_limited(11);
  ASSERT_TRUE(two);
  now += 100;
  EXPECT_EQ((*two)->cpu_time(), 500'000u);
  const auto t2 = *sys.system_times();
  now += 100;
  EXPECT_EQ(sys.system_times()->idle, t2.idle) << "fully busy";
  auto ids = procs.enum_processes(2048);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->front(), 0u);
  EXPECT_EQ(std::count(ids->begin(), ids->end(), 11u), 1);
}

}  // namespace
}  // namespace ostrel::platform::sim
