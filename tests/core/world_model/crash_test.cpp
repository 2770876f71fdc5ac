// A process killed while it writes the timeline and snapshots must leave a database that opens and passes
// SQLite's integrity check.
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "core/world_model/sqlite.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/watchers/ambient_emitter.hpp"

namespace ostrel::world_model {
namespace {

constexpr const char* kChildEnv = "OSTREL_CRASH_CHILD_DB";

// Runs only as the child of the test below: writes through the sink and the store until it is killed.
TEST(StoreCrash, ChildWriter) {
  const char* path = std::getenv(kChildEnv);
  if (!path) GTEST_SKIP() << "runs only as the child of StoreCrash.KilledMidWriteLeavesAnIntactDatabase";
  auto pool = open_database_at(path);
  ASSERT_TRUE(pool);
  auto store = std::make_shared<SqliteStore>(*pool);
  auto sink = ambient_emitter::init_sink(store);
  Snapshot snap;
  snap.tabs.assign(25, TabInfo{"id", std::string(200, 't'), std::string(300, 'u'), false});
  for (std::uint64_t i = 0;; ++i) {
    sink->emit({i, ambient::AmbientEventKind::ToolDispatched{"tool.name", i % 2 == 0, std::string(150, 's')}});
    // Waiting on one direct write every few events keeps the sink's queue short.
    if (i % 8 == 0) (void)kit::run_sync(store->save_snapshot(snap, static_cast<std::int64_t>(i)));
  }
}

std::int64_t count_rows(const std::string& path) {
  sqlite3* db = nullptr;
  std::int64_t n = -1;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 1000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM ambient_events", -1, &st, nullptr) == SQLITE_OK &&
        sqlite3_step(st) == SQLITE_ROW) {
      n = sqlite3_column_int64(st, 0);
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return n;
}

TEST(StoreCrash, KilledMidWriteLeavesAnIntactDatabase) {
  testing::TempDir dir;
  const std::string db = (dir.path() / "ostrel.db").string();
  ASSERT_TRUE(open_database_at(db));  // the schema exists before the child starts

  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv(kChildEnv, db.c_str(), 1);
    execl("/proc/self/exe", "crash-child", "--gtest_filter=StoreCrash.ChildWriter", static_cast<char*>(nullptr));
    _exit(127);
  }
  // Let the child get well into its writing, then kill it without warning.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  int status = 0;
  bool exited = false;
  while (count_rows(db) < 2000 && std::chrono::steady_clock::now() < give_up) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(exited) << "the writer ended on its own";
  kill(pid, SIGKILL);
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status));

  sqlite3* raw = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(raw, "PRAGMA integrity_check", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "ok");
  sqlite3_finalize(st);
  sqlite3_close(raw);
  EXPECT_GE(count_rows(db), 2000);
  auto reopened = open_database_at(db);
  ASSERT_TRUE(reopened) << reopened.error().chain();
  auto rows = kit::run_sync(SqliteStore(*reopened).query_ambient(0, INT64_MAX, std::nullopt, 5));
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 5u);
}

}  // namespace
}  // namespace ostrel::world_model
