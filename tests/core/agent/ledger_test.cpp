#include <gtest/gtest.h>

#include "core/agent/ledger.hpp"
#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/fake_store.hpp"

namespace ostrel::agent {
namespace {

using nlohmann::json;
using testing::FakeStore;

class Ledger : public ::testing::Test {
 protected:
  std::shared_ptr<FakeStore> store = std::make_shared<FakeStore>();
  TaskLedger ledger{store};
  log::Capture cap;

  void step(std::string transcript, std::string tool, json params = json::object(), bool ok = true,
            std::optional<std::string> obs = std::nullopt) {
    kit::run_sync(ledger::record_step(ledger, obs, transcript, tool, params, json{{"ok", ok}}, ok));
  }
};

TEST_F(Ledger, StepsOpenOneTaskArcAndCloseIt) {
  step("  \t ", "app.open", {{"name", "notepad"}});
  step("ignored once open", "input.type", {{"text", "hi"}}, true, "screen changed");
  ASSERT_EQ(store->tasks.size(), 1u);
  EXPECT_EQ(store->tasks[0].goal, "(no transcript)");
  EXPECT_EQ(store->tasks[0].mode, "act");
  ASSERT_EQ(store->steps.size(), 2u);
  EXPECT_EQ(store->steps[0].seq, 1u);
  EXPECT_EQ(store->steps[1].seq, 2u);
  EXPECT_EQ(store->steps[0].params, R"({"name":"notepad"})");
  EXPECT_EQ(store->steps[1].observation, "screen changed");
  EXPECT_EQ(store->steps[0].observation, "");

  kit::run_sync(ledger::close_task(ledger, std::string("   "), std::string(1000, 'o'), false));
  EXPECT_EQ(store->tasks[0].status, "failed");
  EXPECT_EQ(store->tasks[0].outcome.size(), 400u);
  EXPECT_EQ(store->tasks[0].goal, "(no transcript)") << "a blank final goal changes nothing";

  auto before = store->calls().size();
  kit::run_sync(ledger::abandon_task(ledger));
  kit::run_sync(ledger::close_task(ledger, std::nullopt, "again", true));
  EXPECT_EQ(store->calls().size(), before) << "nothing is open any more";

  step("next request", "app.focus");
  ASSERT_EQ(store->tasks.size(), 2u);
  EXPECT_EQ(store->tasks[1].goal, "next request");
  EXPECT_EQ(store->steps.back().seq, 1u);
}

TEST_F(Ledger, CutsAtCharacterBoundaries) {
  // {"t":" is 6 bytes, so the two-byte character takes bytes 600 and 601: across the 600-byte mark.
  std::string text(593, 'x');
  json params = {{"t", text + "\u00e9" + "tail"}};
  ASSERT_GT(params.dump().size(), 600u);
  step("go", "file.write", params);
  auto stored = store->steps.at(0).params;
  EXPECT_EQ(stored.size(), 599u);
  EXPECT_EQ(stored, params.dump().substr(0, stored.size()));
  EXPECT_EQ(stored.find("\xc3"), std::string::npos) << "no half character";
  kit::run_sync(ledger::close_task(ledger, "  " + std::string(400, 'g') + "  ", "ok", true));
  EXPECT_EQ(store->tasks[0].goal, std::string(300, 'g'));
  EXPECT_EQ(store->tasks[0].status, "done");
}

TEST_F(Ledger, StoreFailuresAreWarnedAndDropped) {
  store->fail("insert_task");
  step("first", "app.open");
  EXPECT_TRUE(store->steps.empty());
  EXPECT_FALSE(ledger.open_task());
  store->heal("insert_task");

  store->fail("append_task_step");
  step("second", "app.open");
  store->heal("append_task_step");
  step("second", "app.close");
  ASSERT_EQ(store->steps.size(), 1u);
  EXPECT_EQ(store->steps[0].seq, 2u) << "a failed append still uses up its number";

  store->fail("update_task_goal");
  store->fail("set_task_status");
  kit::run_sync(ledger::close_task(ledger, std::string("goal"), "out", true));
  EXPECT_FALSE(ledger.open_task());
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"WARN ostrel::ledger: task_open failed: disk I/O error",
                                                   "WARN ostrel::ledger: task_step_append failed: disk I/O error",
                                                   "WARN ostrel::ledger: task_set_goal failed: disk I/O error",
                                                   "WARN ostrel::ledger: task_close failed: disk I/O error"}));
}

TEST_F(Ledger, LearningsLinkToTheOpenTaskOnly) {
  kit::run_sync(ledger::add_learning(ledger, " notepad ", "   "));
  EXPECT_TRUE(store->journal.empty());
  kit::run_sync(ledger::add_learning(ledger, " notepad ", " use ctrl+s "));
  step("save it", "input.shortcut");
  kit::run_sync(ledger::add_learning(ledger, "notepad", "menu is slow"));
  ASSERT_EQ(store->journal.size(), 2u);
  EXPECT_EQ(store->journal[0].app, "notepad");
  EXPECT_EQ(store->journal[0].note, "use ctrl+s");
  EXPECT_EQ(store->journal[0].task_id, std::nullopt);
  EXPECT_EQ(store->journal[1].task_id, std::optional<std::int64_t>(1));
}

// The program's end closes the open task while its step may still be being written: the close waits for the step,
// and the step's end does not open a closed task again.
TEST(LedgerEnd, ATaskClosedWhileItsFirstStepIsWrittenStaysClosed) {
  struct ClosingStore : FakeStore {
    std::optional<TaskLedger> ledger;
    std::optional<kit::Task<void>> abandoned;
    kit::Task<kit::Status> append_task_step(world_model::TaskStepRow step) override {
      abandoned.emplace(ledger::abandon_task(*ledger));
      auto appending = FakeStore::append_task_step(std::move(step));
      co_return co_await std::move(appending);
    }
  };
  auto store = std::make_shared<ClosingStore>();
  TaskLedger ledger{store};
  store->ledger = ledger;
  kit::run_sync(ledger::record_step(ledger, std::nullopt, "write a note", "file.write", json::object(), json::object(), true));
  ASSERT_TRUE(store->abandoned);
  kit::run_sync(std::move(*store->abandoned));
  ASSERT_EQ(store->tasks.size(), 1u);
  EXPECT_EQ(store->tasks[0].status, "abandoned");
  EXPECT_EQ(ledger.open_task(), std::nullopt);
  store->ledger.reset();  // the ledger holds the store
}

// A turn's operations are queued, never awaited on a tool's answer: they still run in call order, one after
// another, and past the backlog a new one is given up with a warning.
TEST(LedgerQueue, UnawaitedOperationsRunInCallOrderAndThoseBeyondTheBacklogAreWarnedAbout) {
  struct GatedStore : FakeStore {
    std::shared_ptr<kit::Notify> gate = kit::Notify::make();
    kit::Task<kit::Result<std::int64_t>> insert_task(std::string goal, std::string mode, std::int64_t now_ms) override {
      auto waiting = gate->wait();
      co_await std::move(waiting);
      auto inserting = FakeStore::insert_task(std::move(goal), std::move(mode), now_ms);
      co_return co_await std::move(inserting);
    }
  };
  log::Capture cap;
  auto store = std::make_shared<GatedStore>();
  TaskLedger ledger{store};
  constexpr std::size_t kSteps = TaskLedger::kBacklog - 1;
  for (std::size_t i = 0; i < kSteps; ++i)
    (void)ledger::record_step(ledger, std::nullopt, "tidy up", "tool." + std::to_string(i), json::object(),
                              json::object(), true);
  (void)ledger::close_task(ledger, std::nullopt, "tidied", true);
  (void)ledger::record_step(ledger, std::nullopt, "tidy up", "tool.late", json::object(), json::object(), true);
  EXPECT_TRUE(cap.contains("step tool.late not recorded: 64 ledger writes already waiting"));
  EXPECT_TRUE(store->calls().empty() || store->calls() == std::vector<std::string>{"insert_task"});

  store->gate->notify();
  auto closed = [&] {
    std::lock_guard lock(store->mu);
    return !store->tasks.empty() && store->tasks[0].status == "done";
  };
  ASSERT_TRUE(testing::eventually(closed));
  std::lock_guard lock(store->mu);
  ASSERT_EQ(store->tasks.size(), 1u);
  ASSERT_EQ(store->steps.size(), kSteps);
  for (std::size_t i = 0; i < kSteps; ++i) {
    EXPECT_EQ(store->steps[i].tool, "tool." + std::to_string(i));
    EXPECT_EQ(store->steps[i].seq, i + 1);
  }
}

TEST(LedgerWithoutStore, DoesNothing) {
  TaskLedger l;
  log::Capture cap;
  kit::run_sync(ledger::record_step(l, std::nullopt, "x", "app.open", json::object(), json::object(), true));
  kit::run_sync(ledger::close_task(l, std::nullopt, "x", true));
  kit::run_sync(ledger::abandon_task(l));
  kit::run_sync(ledger::add_learning(l, "a", "b"));
  EXPECT_FALSE(l.open_task());
  EXPECT_TRUE(cap.lines().empty());
}

}  // namespace
}  // namespace ostrel::agent
