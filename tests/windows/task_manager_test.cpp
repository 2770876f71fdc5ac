#include <gtest/gtest.h>

#include "core/kit/clock.hpp"
#include "windows/task_manager.hpp"

namespace ostrel::task_manager {
namespace {

TEST(TaskManager, StatusFollowsTheRecordAndStopSetsItsFlag) {
  auto clk = std::make_shared<kit::ManualClock>(1'000'000);
  kit::set_clock(clk);
  EXPECT_EQ(status_json().dump(), R"({"running":false})");
  request_stop();  // nothing to stop: no effect, no failure

  auto rec = std::make_shared<TaskRecord>();
  rec->goal = "tidy the desktop";
  rec->started_ms = clk->now_ms();
  set_record(rec);
  clk->advance(std::chrono::milliseconds(12'500));
  set_last_event("step 3: window.snap");
  EXPECT_EQ(status_json().dump(),
            R"({"elapsed_s":12,"goal":"tidy the desktop","last_event":"step 3: window.snap","running":true})");
  request_stop();
  EXPECT_TRUE(rec->stop->load());
  clear_record();
  EXPECT_EQ(status_json().dump(), R"({"running":false})");
  kit::set_clock(nullptr);
}

TEST(TaskManager, InstallFillsTheSlotOnce) {
  auto first = SystemEvents::unbounded();
  install(nullptr, tools::ToolRegistry::make(), world_model::WorldModel(), first);
  install(nullptr, tools::ToolRegistry::make(), world_model::WorldModel(), SystemEvents::unbounded());
  ASSERT_TRUE(TASK_MANAGER_CONTEXT.get());
  EXPECT_EQ(TASK_MANAGER_CONTEXT.get()->system_events, first);
}

}  // namespace
}  // namespace ostrel::task_manager
