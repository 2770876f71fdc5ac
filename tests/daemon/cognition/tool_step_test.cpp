#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "core/ambient/sink.hpp"
#include "core/kit/background.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/permissions.hpp"
#include "core/world_model/sqlite.hpp"
#include "tests/support/database.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/cognition/tool_step.hpp"

namespace ostrel::realtime_cog {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class QuickTool : public tools::Tool {
 public:
  QuickTool() : Tool(tools::ToolSpec{"quick.tool", "answers at once", json::object(), false}) {}
  boost::asio::awaitable<tools::ToolResult> call(const json&, tools::ToolContext&) override {
    co_return tools::ToolOutput::success("done", json{{"n", 1}});
  }
};

// Another program holding the database's write lock (a database viewer in a transaction).
class Holder {
 public:
  explicit Holder(const fs::path& db) {
    EXPECT_EQ(sqlite3_open(db.c_str(), &db_), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db_, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  void release() {
    if (db_) sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(db_);
    db_ = nullptr;
  }
  ~Holder() { release(); }

 private:
  sqlite3* db_ = nullptr;
};

// The tool step with the real store behind the world model, the activity sink and the ledger. Its writes wait
// for a locked database far longer than the tests' own limit, so that one awaited on the answer shows.
class ToolStepBookkeeping : public testing::SimTest {
 protected:
  explicit ToolStepBookkeeping(std::size_t backlog = world_model::SqliteStore::kWriteBacklog) {
    permissions::table().replace({});
    tools::register_(*registry, std::make_shared<QuickTool>());
    auto opened = world_model::open_database_at(db());
    EXPECT_TRUE(opened);
    world_model::sqlite::PoolOptions options;
    options.busy_timeout_ms = 4 * static_cast<int>(std::chrono::milliseconds(testing::kTestWait).count());
    store = std::make_shared<world_model::SqliteStore>(world_model::sqlite::Pool::make(db(), options), backlog);
    world_model::attach_store(world, store);
    sink = std::make_shared<ambient::SqliteAmbientSink>(kit::runtime().executor(), store, false);
    ledger = agent::TaskLedger(store);
  }
  ~ToolStepBookkeeping() override {
    holder.reset();
    testing::eventually([] { return kit::background_writes().in_flight() == 0; });
  }
  fs::path db() const { return state_dir() / "ostrel.db"; }
  std::size_t count(const std::string& where) {
    auto rows = testing::query_texts(db(), "SELECT count(*) FROM " + where);
    return rows.empty() ? 0 : std::stoul(rows[0]);
  }

  // One call of the tool, answered within the tests' own wait or not at all.
  std::optional<ToolStepOutcome> step() {
    auto stepping = run_tool_step(ToolStepScope{registry, world, sink, ledger, "do it"}, "call-1", "quick.tool", "{}");
    auto r = kit::run_sync(kit::with_timeout(std::move(stepping), testing::kTestWait));
    return r ? std::optional<ToolStepOutcome>(std::move(*r)) : std::nullopt;
  }

  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  world_model::WorldModel world;
  std::shared_ptr<world_model::SqliteStore> store;
  std::shared_ptr<ambient::SqliteAmbientSink> sink;
  agent::TaskLedger ledger;
  std::optional<Holder> holder;
};

TEST_F(ToolStepBookkeeping, ALockedDatabaseNeverHoldsTheAnswer) {
  holder.emplace(db());
  for (int i = 0; i < 6; ++i) {
    auto out = step();
    ASSERT_TRUE(out) << "call " << i << " waited for the database";
    EXPECT_TRUE(out->envelope.ok);
    EXPECT_EQ(out->call.result["action"], "done");
  }
  EXPECT_EQ(count("task_steps"), 0u) << "the lock is still held";

  holder->release();
  EXPECT_TRUE(testing::eventually([&] { return count("task_steps") == 6; }));
  EXPECT_EQ(count("tasks"), 1u);
  EXPECT_TRUE(testing::eventually([&] { return count("ambient_events WHERE kind = 'tool_dispatched'") == 6; }));
  EXPECT_TRUE(testing::eventually([&] { return count("snapshots") == 6; }));
}

class FullBookkeepingQueue : public ToolStepBookkeeping {
 protected:
  FullBookkeepingQueue() : ToolStepBookkeeping(3) {}
};

// With the write queue full behind the lock, a write that finds no room is given up, and said so: every
// activity row, snapshot and ledger step is either written once the lock goes or named in a warning.
TEST_F(FullBookkeepingQueue, WritesWithoutRoomAreGivenUpWithAWarning) {
  log::Capture cap;
  holder.emplace(db());
  constexpr std::size_t kCalls = 12;
  for (std::size_t i = 0; i < kCalls; ++i) ASSERT_TRUE(step()) << "call " << i << " waited for the database";
  holder->release();
  ASSERT_TRUE(testing::eventually([] { return kit::background_writes().in_flight() == 0; }));

  auto warned = [&](std::string_view what) {
    const auto lines = cap.lines();
    return static_cast<std::size_t>(
        std::ranges::count_if(lines, [&](const std::string& l) { return l.find(what) != std::string::npos; }));
  };
  EXPECT_GT(warned("database write queue full"), 0u);
  EXPECT_EQ(count("ambient_events WHERE kind = 'tool_dispatched'") +
                warned("ambient write failed kind=tool_dispatched: database write queue is full"),
            kCalls);
  EXPECT_EQ(count("snapshots") + warned("snapshot write failed: database write queue is full"), kCalls);
  EXPECT_EQ(count("task_steps") + warned("task_open failed: database write queue is full") +
                warned("task_step_append failed: database write queue is full"),
            kCalls);
}

}  // namespace
}  // namespace ostrel::realtime_cog
