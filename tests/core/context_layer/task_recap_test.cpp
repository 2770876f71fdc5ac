#include <gtest/gtest.h>

#include "core/context_layer/providers/task_recap.hpp"
#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/world_model/sqlite.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::context_layer::task_recap {
namespace {

constexpr std::int64_t kNow = 1'800'000'000'000;

class TaskRecap : public ::testing::Test {
 protected:
  TaskRecap() {
    kit::set_clock(clock);
    auto pool = world_model::open_database_at(dir.path() / "ostrel.db");
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().chain());
    store = std::make_shared<world_model::SqliteStore>(*pool);
  }
  ~TaskRecap() override { kit::set_clock(kit::system_clock()); }

  std::int64_t task(std::string goal, std::int64_t updated_ms, std::string status = "active") {
    auto id = kit::run_sync(store->insert_task(goal, "voice", updated_ms));
    EXPECT_TRUE(id);
    EXPECT_TRUE(kit::run_sync(store->set_task_status(*id, status, "", updated_ms)));
    return *id;
  }
  void step(std::int64_t id, std::uint32_t seq, std::string tool, bool ok, std::string observation) {
    world_model::TaskStepRow row{id, seq, 1, std::move(tool), "{}", ok, "{}", std::move(observation)};
    EXPECT_TRUE(kit::run_sync(store->append_task_step(row)));
  }
  // Steps move the task's updated_ms; set it back to where the case wants it.
  void touch(std::int64_t id, std::int64_t updated_ms) {
    EXPECT_TRUE(kit::run_sync(store->set_task_status(id, "active", "", updated_ms)));
  }
  ContextSection gather() {
    TaskRecapProvider p(store);
    return kit::run_sync(p.gather(false));
  }

  testing::TempDir dir;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(kNow);
  std::shared_ptr<world_model::SqliteStore> store;
};

std::string tail(std::int64_t id) {
  return ". If the user's request relates to this, offer to continue it (use task.recall with id " + std::to_string(id) +
         " for the full step log). If they start something new, just proceed — do not nag about this.";
}

TEST_F(TaskRecap, GoldenBodyWithTheLastStep) {
  const auto id = task("book a table for four", kNow);
  step(id, 1, "app.open", true, "");
  step(id, 2, "browser.click", false, "button not found");
  touch(id, kNow - 150'000);
  auto s = gather();
  EXPECT_EQ(s.body, "UNFINISHED TASK (2 min ago, task id " + std::to_string(id) +
                        "): \"book a table for four\" — 2 step(s) done; last step: browser.click (FAILED) — button not "
                        "found" + tail(id));
  EXPECT_EQ(s.name, "task_recap");
  EXPECT_EQ(s.budget, 700u);
  EXPECT_EQ(s.priority, 1);
}

TEST_F(TaskRecap, StepTexts) {
  const auto bare = task("bare", kNow);
  EXPECT_EQ(gather().body, "UNFINISHED TASK (0 s ago, task id " + std::to_string(bare) +
                               "): \"bare\" — 0 step(s) done; no steps were completed" + tail(bare));
  step(bare, 1, "file.read", true, "");
  touch(bare, kNow);
  EXPECT_NE(gather().body.find("1 step(s) done; last step: file.read (ok). If"), std::string::npos);
}

TEST_F(TaskRecap, CountsAndDescribesEveryStepOfALongTask) {
  const auto id = task("long job", kNow);
  for (std::uint32_t i = 1; i <= 60; ++i) step(id, i, "step." + std::to_string(i), true, "");
  touch(id, kNow);
  EXPECT_NE(gather().body.find("— 60 step(s) done; last step: step.60 (ok)."), std::string::npos);
}

TEST_F(TaskRecap, AgesAndTheTwoDayLimit) {
  const std::vector<std::pair<std::int64_t, const char*>> cases = {
      {119'999, "(119 s ago,"},   {120'000, "(2 min ago,"}, {7'199'999, "(119 min ago,"},
      {7'200'000, "(2 h ago,"},   {172'800'000, "(48 h ago,"}, {-5'000, "(0 s ago,"},
  };
  const auto id = task("aging", kNow);
  for (const auto& [age, text] : cases) {
    touch(id, kNow - age);
    EXPECT_NE(gather().body.find(text), std::string::npos) << age;
  }
  touch(id, kNow - 172'800'001);
  EXPECT_EQ(gather().body, "");
}

TEST_F(TaskRecap, OnlyTheNewestActiveTask) {
  task("older active", kNow - 60'000);
  const auto newer = task("newer active", kNow - 30'000);
  task("finished", kNow, "done");
  auto body = gather().body;
  EXPECT_NE(body.find("task id " + std::to_string(newer) + "): \"newer active\""), std::string::npos);

}

TEST_F(TaskRecap, NothingActiveOrNoStore) {
  task("finished", kNow, "done");
  task("gave up", kNow, "abandoned");
  auto s = gather();
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.priority, 3);
  EXPECT_EQ(s.budget, 0u);
  TaskRecapProvider without(nullptr);
  EXPECT_EQ(kit::run_sync(without.gather(false)).body, "");
}

}  // namespace
}  // namespace ostrel::context_layer::task_recap
