#include <sqlite3.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <fstream>
#include <future>
#include <optional>
#include <set>

#include "core/kit/background.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/world_model/sqlite.hpp"
#include "core/world_model/world_model.hpp"
#include "core/world_model/writer.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::world_model {
namespace {

namespace fs = std::filesystem;
using kit::run_sync;

constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr std::int64_t kDay = 86'400'000;

template <class T>
struct Outcome {
  std::mutex mu;
  std::optional<T> value;
  bool done = false;
};

// A plain connection beside the store, to look at and shape the file directly.
class Raw {
 public:
  explicit Raw(const fs::path& p) { EXPECT_EQ(sqlite3_open(p.c_str(), &db_), SQLITE_OK); }
  ~Raw() { sqlite3_close(db_); }
  void exec(const std::string& sql) {
    char* err = nullptr;
    ASSERT_EQ(sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err), SQLITE_OK) << (err ? err : "") << " in " << sql;
  }
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      auto t = sqlite3_column_text(st, 0);
      out.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
    }
    sqlite3_finalize(st);
    return out;
  }
  std::int64_t count(const std::string& table) { return std::stoll(column("SELECT count(*) FROM " + table).at(0)); }

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  StoreTest() { kit::set_clock(clock); }
  ~StoreTest() override { kit::set_clock(nullptr); }

  SqliteStore& open() {
    auto pool = open_database_at(db_path());
    EXPECT_TRUE(pool) << (pool ? "" : pool.error().chain());
    store = std::make_unique<SqliteStore>(*pool);
    return *store;
  }
  fs::path db_path() const { return dir.path() / ".ostrel" / "ostrel.db"; }

  testing::TempDir dir;
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(kNow);
  std::unique_ptr<SqliteStore> store;
};

TEST_F(StoreTest, FreshFileGetsTheLayoutAndReopeningChangesNothing) {
  auto& s = open();
  ASSERT_TRUE(run_sync(s.save_trace_run("hi", "{}", 5)));
  Raw raw(db_path());
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"ambient_events", "journal", "snapshots", "task_steps", "tasks", "trace_runs"}));
  EXPECT_EQ(raw.column("SELECT name FROM sqlite_master WHERE type='index' AND name NOT LIKE 'sqlite_%' ORDER BY name"),
            (std::vector<std::string>{"ambient_events_kind", "ambient_events_ts_ms", "journal_app", "journal_ts_ms",
                                      "snapshots_taken_ms", "task_steps_task", "tasks_status", "tasks_updated_ms",
                                      "trace_runs_started_ms"}));
  EXPECT_EQ(raw.column("PRAGMA journal_mode"), std::vector<std::string>{"wal"});
  auto layout = raw.column("SELECT sql FROM sqlite_master ORDER BY name");
  store.reset();
  open();
  EXPECT_EQ(raw.column("SELECT sql FROM sqlite_master ORDER BY name"), layout);
  EXPECT_EQ(raw.count("trace_runs"), 1);
}

TEST_F(StoreTest, ColumnDefaultsApplyToPartialRows) {
  open();
  Raw raw(db_path());
  raw.exec("INSERT INTO tasks(created_ms, updated_ms, goal, mode) VALUES (1, 2, 'g', 'guide')");
  raw.exec("INSERT INTO task_steps(task_id, seq, ts_ms, tool, ok) VALUES (1, 1, 3, 'app.open', 2)");
  raw.exec("INSERT INTO journal(ts_ms, note) VALUES (4, 'n')");
  auto tasks = run_sync(store->list_tasks(std::nullopt, 10));
  ASSERT_TRUE(tasks);
  EXPECT_EQ(*tasks, (std::vector<TaskRow>{{1, 1, 2, "g", "guide", "active", ""}}));
  auto steps = run_sync(store->list_task_steps(1, 10));
  ASSERT_TRUE(steps);
  EXPECT_EQ(*steps, (std::vector<TaskStepRow>{{1, 1, 3, "app.open", "", true, "", ""}}));
  auto notes = run_sync(store->query_journal(std::nullopt, 10));
  ASSERT_TRUE(notes);
  EXPECT_EQ(*notes, (std::vector<JournalRow>{{1, 4, "", std::nullopt, "n"}}));
}

TEST_F(StoreTest, TimeRangeQueriesIncludeBothEndsNewestFirstWithinTheLimit) {
  auto& s = open();
  for (std::int64_t t : {100, 200, 300, 400, -50}) {
    ASSERT_TRUE(run_sync(s.save_snapshot(Snapshot{}, t)));
    ASSERT_TRUE(run_sync(s.save_trace_run("t" + std::to_string(t), "{}", t)));
  }
  auto times = [](const auto& rows) {
    std::vector<std::uint64_t> out;
    for (const auto& r : *rows) {
      if constexpr (requires { r.taken_ms; }) out.push_back(r.taken_ms); else out.push_back(r.started_ms);
    }
    return out;
  };
  auto snaps = run_sync(s.query_snapshots(200, 400, 10));
  ASSERT_TRUE(snaps);
  EXPECT_EQ(times(snaps), (std::vector<std::uint64_t>{400, 300, 200}));
  EXPECT_EQ((*snaps)[0].payload, to_json_text(Snapshot{}));
  EXPECT_EQ(times(run_sync(s.query_snapshots(0, 1000, 2))), (std::vector<std::uint64_t>{400, 300}));
  EXPECT_TRUE(run_sync(s.query_snapshots(0, 1000, 0))->empty());
  // A negative stored time reads back as 0.
  EXPECT_EQ(times(run_sync(s.query_snapshots(-100, 0, 5))), (std::vector<std::uint64_t>{0}));
  auto runs = run_sync(s.query_trace_runs(100, 200, 10));
  ASSERT_TRUE(runs);
  EXPECT_EQ(times(runs), (std::vector<std::uint64_t>{200, 100}));
  EXPECT_EQ((*runs)[0].transcript, "t200");
}

ambient::AmbientEvent clip(std::uint64_t ts) {
  return {ts, ambient::AmbientEventKind::ClipboardChanged{3, "abc", std::nullopt}};
}
ambient::AmbientEvent tool(std::uint64_t ts) { return {ts, ambient::AmbientEventKind::ToolDispatched{"x", true, "s"}}; }

TEST_F(StoreTest, AmbientRowsFilterByKindAndPurge) {
  auto& s = open();
  log::set_filter("debug");
  log::Capture cap;
  for (std::uint64_t t : {10, 20, 30}) ASSERT_TRUE(run_sync(s.insert_ambient(clip(t))));
  ASSERT_TRUE(run_sync(s.insert_ambient(tool(25))));
  EXPECT_TRUE(cap.contains("DEBUG ostrel::persistence: ambient row written kind=clipboard_changed ts_ms=10"));
  log::set_filter("info");
  Raw raw(db_path());
  EXPECT_EQ(raw.column("SELECT payload FROM ambient_events WHERE ts_ms = 10"),
            std::vector<std::string>{R"({"ts_ms":10,"kind":{"type":"clipboard_changed","byte_len":3,"redacted_preview":"abc","host":null}})"});

  auto kinds_of = [&](std::optional<std::vector<std::string>> kinds) {
    std::vector<std::string> out;
    auto rows = run_sync(s.query_ambient(0, 100, kinds, 10));
    for (const auto& r : *rows) out.push_back(r.kind + "@" + std::to_string(r.ts_ms));
    return out;
  };
  EXPECT_EQ(kinds_of(std::nullopt),
            (std::vector<std::string>{"clipboard_changed@30", "tool_dispatched@25", "clipboard_changed@20", "clipboard_changed@10"}));
  EXPECT_EQ(kinds_of(std::vector<std::string>{}).size(), 4u);
  EXPECT_EQ(kinds_of(std::vector<std::string>{"tool_dispatched"}), std::vector<std::string>{"tool_dispatched@25"});
  EXPECT_EQ(kinds_of(std::vector<std::string>{"tool_dispatched", "clipboard_changed", "note_added"}).size(), 4u);

  EXPECT_EQ(run_sync(s.purge_ambient(20)).value(), 1u);
  EXPECT_TRUE(cap.contains("INFO ostrel::persistence: ambient purge older_than_ms=Some(20) rows_deleted=1"));
  EXPECT_EQ(run_sync(s.purge_ambient(std::nullopt)).value(), 3u);
  EXPECT_EQ(run_sync(s.purge_ambient(std::nullopt)).value(), 0u);
  EXPECT_TRUE(cap.contains("INFO ostrel::persistence: ambient purge older_than_ms=None rows_deleted=0"));
}

TEST_F(StoreTest, RetentionDeletesExactlyWhatIsPastEachLimit) {
  auto& s = open();
  const std::int64_t cutoff = kNow - 3'600'000;
  const std::int64_t week = kNow - 7 * kDay;
  const std::int64_t ninety = kNow - 90 * kDay;
  struct Row {
    const char* what;
    std::int64_t at;
    bool kept;
  };
  const Row snapshots[] = {{"at cutoff", cutoff, true}, {"1 ms before cutoff", cutoff - 1, false}, {"now", kNow, true}};
  const Row runs[] = {{"at cutoff", cutoff, true}, {"1 ms before cutoff", cutoff - 1, false}};
  const Row events[] = {{"at 7 days", week, true}, {"1 ms past 7 days", week - 1, false}, {"6 days", kNow - 6 * kDay, true}};
  const Row notes[] = {{"at 90 days", ninety, true}, {"91 days", kNow - 91 * kDay, false}};
  for (const auto& r : snapshots) ASSERT_TRUE(run_sync(s.save_snapshot(Snapshot{}, r.at)));
  for (const auto& r : runs) ASSERT_TRUE(run_sync(s.save_trace_run(r.what, "{}", r.at)));
  for (const auto& r : events) ASSERT_TRUE(run_sync(s.insert_ambient(clip(static_cast<std::uint64_t>(r.at)))));
  // Tasks: an active one idle for 8 days goes with its steps; 6 days stays active; a done one at exactly 7 days
  // stays; a done one 8 days old goes even though its journal note stays.
  auto active_old = *run_sync(s.insert_task("old", "act", kNow - 8 * kDay));
  auto active_recent = *run_sync(s.insert_task("recent", "act", kNow - 6 * kDay));
  auto done_edge = *run_sync(s.insert_task("edge", "act", week));
  auto done_old = *run_sync(s.insert_task("done", "act", kNow - 20 * kDay));
  ASSERT_TRUE(run_sync(s.set_task_status(done_edge, "done", "ok", week)));
  ASSERT_TRUE(run_sync(s.set_task_status(done_old, "failed", "no", kNow - 8 * kDay)));
  for (auto id : {active_old, active_recent}) {
    auto step_at = id == active_old ? kNow - 8 * kDay : kNow - 6 * kDay;
    ASSERT_TRUE(run_sync(s.append_task_step(TaskStepRow{id, 1, static_cast<std::uint64_t>(step_at), "t", "", true, "", ""})));
  }
  for (const auto& r : notes) ASSERT_TRUE(run_sync(s.add_journal("", done_old, r.what, r.at)));

  ASSERT_TRUE(run_sync(s.apply_retention(cutoff)));

  Raw raw(db_path());
  auto expect_kept = [&](const char* table, const char* col, std::span<const Row> rows) {
    for (const auto& r : rows) {
      auto n = raw.count(std::string(table) + " WHERE " + col + " = " + std::to_string(r.at));
      EXPECT_EQ(n, r.kept ? 1 : 0) << table << ": " << r.what;
    }
  };
  expect_kept("snapshots", "taken_ms", snapshots);
  expect_kept("trace_runs", "started_ms", runs);
  expect_kept("ambient_events", "ts_ms", events);
  expect_kept("journal", "ts_ms", notes);
  EXPECT_EQ(raw.column("SELECT goal || ':' || status FROM tasks ORDER BY id"),
            (std::vector<std::string>{"recent:active", "edge:done"}));
  EXPECT_EQ(raw.column("SELECT task_id FROM task_steps"), std::vector<std::string>{std::to_string(active_recent)});
  EXPECT_EQ(raw.count("journal WHERE task_id = " + std::to_string(done_old)), 1);
}

TEST_F(StoreTest, RetentionWithCutoffZeroStillAppliesTheLongLimits) {
  auto& s = open();
  ASSERT_TRUE(run_sync(s.save_snapshot(Snapshot{}, 1)));
  ASSERT_TRUE(run_sync(s.insert_ambient(clip(1))));
  ASSERT_TRUE(run_sync(s.apply_retention(0)));
  Raw raw(db_path());
  EXPECT_EQ(raw.count("snapshots"), 1);
  EXPECT_EQ(raw.count("ambient_events"), 0);
}

// A pass goes in batches: a failed step ends it with its error, and what the steps before it removed stays gone.
TEST_F(StoreTest, AFailedRetentionStepEndsThePassWithItsError) {
  auto& s = open();
  ASSERT_TRUE(run_sync(s.save_snapshot(Snapshot{}, 1)));
  Raw raw(db_path());
  raw.exec("DROP TABLE journal");  // the last step of the pass now fails
  auto r = run_sync(s.apply_retention(kNow));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no such table: journal"), std::string::npos) << r.error().message;
  EXPECT_EQ(raw.count("snapshots"), 0);
}

// A tool call told apart from others at the same time by its tool's name.
ambient::AmbientEvent tool_at(std::int64_t ts, int n) {
  return {static_cast<std::uint64_t>(ts), ambient::AmbientEventKind::ToolDispatched{"t" + std::to_string(n), true, ""}};
}

constexpr std::int64_t kMinute = 60'000;

// The payloads of the last ten minutes' activity, newest first, as the store answers.
std::vector<std::string> last_ten_minutes(SqliteStore& s) {
  std::vector<std::string> out;
  auto rows = run_sync(s.query_ambient(kNow - 10 * kMinute, kNow, std::nullopt, 80));
  EXPECT_TRUE(rows) << rows.error().message;
  if (rows)
    for (const auto& r : *rows) out.push_back(r.payload);
  return out;
}

// Until every queued write, a store's reloads included, has run.
void all_written() {
  while (kit::background_writes().in_flight() > 0) std::this_thread::yield();
}

// Reads of the last minutes are answered from memory: they must be what the database itself answers, equal times
// in the same order, through this process's writes, another process's rows, purges and retention.
TEST_F(StoreTest, RecentActivityReadsAnswerWhatTheDatabaseHolds) {
  auto& s = open();
  Raw raw(db_path());
  auto from_db = [&](std::int64_t from, std::int64_t to, std::uint32_t limit) {
    return raw.column("SELECT payload FROM ambient_events WHERE ts_ms BETWEEN " + std::to_string(from) + " AND " +
                      std::to_string(to) + " ORDER BY ts_ms DESC LIMIT " + std::to_string(limit));
  };
  auto from_store = [&](std::int64_t from, std::int64_t to, std::uint32_t limit) {
    std::vector<std::string> out;
    auto rows = run_sync(s.query_ambient(from, to, std::nullopt, limit));
    EXPECT_TRUE(rows) << rows.error().message;
    for (const auto& r : *rows) out.push_back(r.payload);
    return out;
  };
  struct Window {
    const char* what;
    std::int64_t from, to;
    std::uint32_t limit;
  };
  auto expect_same = [&](const char* when) {
    const std::int64_t now = kit::now_ms();
    const Window windows[] = {
        {"last ten minutes", now - 10 * kMinute, now, 80},
        {"cut by the limit inside equal times", now - 10 * kMinute, now, 3},
        {"one instant", now - 5 * kMinute, now - 5 * kMinute, 10},
        {"reaching into the future", now - kMinute, now + 2 * kMinute, 80},
        {"empty window", now, now - 1, 5},
        {"no rows asked", now - 10 * kMinute, now, 0},
    };
    for (const auto& w : windows) {
      EXPECT_EQ(from_store(w.from, w.to, w.limit), from_db(w.from, w.to, w.limit)) << when << ": " << w.what;
    }
  };
  int n = 0;
  for (std::int64_t at : std::initializer_list<std::int64_t>{-20 * kMinute, -5 * kMinute, -5 * kMinute, -5 * kMinute,
                                                           -kMinute, 0, 0, 2 * kMinute}) {
    ASSERT_TRUE(run_sync(s.insert_ambient(tool_at(kNow + at, n++))));
  }
  expect_same("first reads");  // the first goes to the database and has the rows loaded into memory
  ASSERT_TRUE(run_sync(s.insert_ambient(tool_at(kNow - 5 * kMinute, n++))));
  expect_same("after a write of this process");
  {
    // A write through a connection of this process beside the writer shows at once.
    auto lease = s.pool()->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec("INSERT INTO ambient_events(ts_ms, kind, payload) VALUES (" + std::to_string(kNow - 3 * kMinute) +
                               ", 'note_added', 'beside the writer')"));
  }
  expect_same("after a write beside the writer");

  // Another process's row shows from the read after the next: that read has the rows loaded again.
  raw.exec("INSERT INTO ambient_events(ts_ms, kind, payload) VALUES (" + std::to_string(kNow - 2 * kMinute) +
           ", 'note_added', 'other process')");
  (void)from_store(kNow - 10 * kMinute, kNow, 80);
  ASSERT_TRUE(run_sync(s.insert_ambient(tool_at(kNow, n++))));
  expect_same("after another process's row");

  ASSERT_EQ(run_sync(s.purge_ambient(kNow - 4 * kMinute)).value(), 5u);
  expect_same("after a purge");
  clock->advance(std::chrono::milliseconds(3 * kMinute));
  ASSERT_TRUE(run_sync(s.insert_ambient(tool_at(kit::now_ms(), n++))));
  expect_same("three minutes on");

  // Retention as a pass a week and a day later runs it, read back at the old time.
  clock->advance(std::chrono::milliseconds(8 * kDay));
  ASSERT_TRUE(run_sync(s.apply_retention(0)));
  clock->set_now_ms(kNow);
  expect_same("after retention");
  EXPECT_TRUE(from_store(kNow - 10 * kMinute, kNow + 10 * kMinute, 80).empty());

  ASSERT_EQ(run_sync(s.purge_ambient(std::nullopt)).value(), 0u);
  ASSERT_TRUE(run_sync(s.insert_ambient(tool_at(kNow, n++))));
  expect_same("after emptying and one new row");
}

// A reload that runs while a write beside the writer is made but not yet committed cannot see its row: the commit
// must send reads back to the file.
TEST_F(StoreTest, ARowWrittenBesideTheWriterShowsOnceCommittedThoughAReloadRanBeforeTheCommit) {
  auto& s = open();
  ASSERT_TRUE(run_sync(s.insert_ambient(tool_at(kNow - kMinute, 0))));
  (void)last_ten_minutes(s);  // the rows come into memory
  all_written();
  {
    auto lease = s.pool()->acquire();
    ASSERT_TRUE(lease);
    ASSERT_TRUE((*lease)->exec("BEGIN"));
    ASSERT_TRUE((*lease)->exec("INSERT INTO ambient_events(ts_ms, kind, payload) VALUES (" +
                               std::to_string(kNow - 2 * kMinute) + ", 'note_added', 'beside the writer')"));
    EXPECT_EQ(last_ten_minutes(s).size(), 1u);  // from the file, and the reload it asks for lands before the commit
    all_written();
    ASSERT_TRUE((*lease)->exec("COMMIT"));
  }
  const auto rows = last_ten_minutes(s);
  EXPECT_NE(std::ranges::find(rows, "beside the writer"), rows.end()) << "the committed row does not show";
  EXPECT_EQ(rows.size(), 2u);
}

// The per-turn read of recent activity waits for no blocking thread: every one of them may be busy with files,
// pictures or child programs when a turn starts.
TEST_F(StoreTest, RecentActivityReadNeedsNoBlockingThread) {
  auto& s = open();
  ASSERT_TRUE(run_sync(s.insert_ambient(tool_at(kNow - kMinute, 1))));
  ASSERT_TRUE(run_sync(s.query_ambient(kNow - 10 * kMinute, kNow, std::nullopt, 80)));
  ASSERT_TRUE(run_sync(s.insert_ambient(tool_at(kNow, 2))));  // settles after the load the read queued

  struct Held {
    std::mutex mu;
    std::condition_variable cv;
    std::size_t running = 0;
    bool released = false;
  };
  auto held = std::make_shared<Held>();
  constexpr std::size_t kPoolLimit = 16;
  for (std::size_t i = 0; i < kPoolLimit; ++i) {
    boost::asio::post(kit::runtime().blocking_executor(), [held] {
      std::unique_lock lock(held->mu);
      ++held->running;
      held->cv.notify_all();
      held->cv.wait_for(lock, std::chrono::seconds(60), [&] { return held->released; });
    });
  }
  {
    std::unique_lock lock(held->mu);
    ASSERT_TRUE(held->cv.wait_for(lock, std::chrono::seconds(30), [&] { return held->running == kPoolLimit; }));
  }
  auto read = std::async(std::launch::async, [&] { return run_sync(s.query_ambient(kNow - 10 * kMinute, kNow, std::nullopt, 80)); });
  const bool answered = read.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  {
    std::lock_guard lock(held->mu);
    held->released = true;
  }
  held->cv.notify_all();
  EXPECT_TRUE(answered) << "the read waited for a blocking thread";
  auto rows = read.get();
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 2u);
}

TEST_F(StoreTest, TaskLedgerOperations) {
  auto& s = open();
  auto a = *run_sync(s.insert_task("first", "act", 100));
  auto b = *run_sync(s.insert_task("second", "learn", 200));
  auto listed = *run_sync(s.list_tasks(std::string("active"), 10));
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], (TaskRow{b, 200, 200, "second", "learn", "active", ""}));

  // A step moves updated_ms to its own time, also backwards.
  ASSERT_TRUE(run_sync(s.append_task_step(TaskStepRow{b, 2, 150, "b.two", "{}", false, "r", "o"})));
  ASSERT_TRUE(run_sync(s.append_task_step(TaskStepRow{b, 1, 160, "b.one", "{}", true, "", ""})));
  EXPECT_EQ(run_sync(s.list_tasks(std::nullopt, 10))->at(0).updated_ms, 160u);
  auto steps = *run_sync(s.list_task_steps(b, 10));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].tool, "b.one");
  EXPECT_EQ(steps[1], (TaskStepRow{b, 2, 150, "b.two", "{}", false, "r", "o"}));
  EXPECT_EQ(run_sync(s.list_task_steps(b, 1))->size(), 1u);

  ASSERT_TRUE(run_sync(s.update_task_goal(a, "renamed")));
  ASSERT_TRUE(run_sync(s.set_task_status(b, "done", "worked", 90)));
  ASSERT_TRUE(run_sync(s.set_task_status(999, "done", "", 1)));  // unknown id: nothing changes, no error
  auto all = *run_sync(s.list_tasks(std::nullopt, 10));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (TaskRow{a, 100, 100, "renamed", "act", "active", ""}));
  EXPECT_EQ(all[1], (TaskRow{b, 200, 90, "second", "learn", "done", "worked"}));
  EXPECT_TRUE(run_sync(s.list_tasks(std::string(""), 10))->empty());
}

TEST_F(StoreTest, FailedStepLeavesNeitherStepNorNewTime) {
  auto& s = open();
  auto id = *run_sync(s.insert_task("g", "act", 100));
  Raw raw(db_path());
  // The task update of the step fails, so the insert before it must be undone too.
  raw.exec("CREATE TRIGGER refuse BEFORE UPDATE ON tasks BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = run_sync(s.append_task_step(TaskStepRow{id, 1, 500, "t", "", true, "", ""}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "refused");
  EXPECT_EQ(raw.count("task_steps"), 0);
  EXPECT_EQ(raw.column("SELECT updated_ms FROM tasks"), std::vector<std::string>{"100"});
}

TEST_F(StoreTest, JournalNotesByApp) {
  auto& s = open();
  auto general = *run_sync(s.add_journal("", std::nullopt, "general", 10));
  ASSERT_TRUE(run_sync(s.add_journal("excel.exe", 4, "cells", 20)));
  ASSERT_TRUE(run_sync(s.add_journal("excel.exe", std::nullopt, "later", 30)));
  auto only_general = *run_sync(s.query_journal(std::string(""), 10));
  EXPECT_EQ(only_general, (std::vector<JournalRow>{{general, 10, "", std::nullopt, "general"}}));
  auto excel = *run_sync(s.query_journal(std::string("excel.exe"), 10));
  ASSERT_EQ(excel.size(), 2u);
  EXPECT_EQ(excel[0].note, "later");
  EXPECT_EQ(excel[1].task_id, std::optional<std::int64_t>(4));
  EXPECT_EQ(run_sync(s.query_journal(std::nullopt, 2))->size(), 2u);
}

TEST_F(StoreTest, ConcurrentOperationsShareAtMostTwoConnections) {
  auto& s = open();
  std::atomic<int> done = 0;
  for (int i = 0; i < 40; ++i) {
    kit::spawn([](SqliteStore& st, int i, std::atomic<int>& d) -> kit::Task<void> {
      auto call = st.insert_ambient(tool(static_cast<std::uint64_t>(i)));
      auto r = co_await std::move(call);
      EXPECT_TRUE(r);
      ++d;
    }(s, i, done));
  }
  while (done < 40) {
    EXPECT_LE(s.pool()->open_connections(), 2u);
    std::this_thread::yield();
  }
  EXPECT_EQ(Raw(db_path()).count("ambient_events"), 40);
}

TEST_F(StoreTest, DatabaseErrorsCarryTheDriverMessage) {
  auto& s = open();
  Raw(db_path()).exec("DROP TABLE snapshots");
  auto r = run_sync(s.save_snapshot(Snapshot{}, 1));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no such table: snapshots"), std::string::npos) << r.error().message;
}

// The store's writes against a second connection that holds the write lock (BEGIN IMMEDIATE), as another process
// on the same file may.
class LockedStoreTest : public StoreTest {
 protected:
  LockedStoreTest() {
    open();
    locker.emplace(db_path());
  }

  // A pool on the same file whose connections give up on the lock after `busy_ms`.
  std::shared_ptr<sqlite::Pool> pool_with_busy_timeout(int busy_ms) {
    sqlite::PoolOptions options;
    options.busy_timeout_ms = busy_ms;
    return sqlite::Pool::make(db_path(), options);
  }
  // Starts `call` on the runtime; its outcome lands in the returned slot.
  template <class T>
  std::shared_ptr<Outcome<T>> start(kit::Task<T> call) {
    auto out = std::make_shared<Outcome<T>>();
    kit::spawn([](kit::Task<T> c, std::shared_ptr<Outcome<T>> o) -> kit::Task<void> {
      auto r = co_await std::move(c);
      std::lock_guard lock(o->mu);
      o->value = std::move(r);
      o->done = true;
    }(std::move(call), out));
    return out;
  }
  template <class T>
  static bool finished(const std::shared_ptr<Outcome<T>>& o) {
    std::lock_guard lock(o->mu);
    return o->done;
  }
  template <class T>
  static T wait(const std::shared_ptr<Outcome<T>>& o) {
    while (!finished(o)) std::this_thread::yield();
    std::lock_guard lock(o->mu);
    return *o->value;
  }

  std::optional<Raw> locker;  // the other connection
};

TEST_F(LockedStoreTest, BlockingJobsRunWhileWritesWaitForTheLock) {
  locker->exec("BEGIN IMMEDIATE");
  std::vector<std::shared_ptr<Outcome<kit::Status>>> writes;
  for (int i = 0; i < 20; ++i) writes.push_back(start(store->insert_ambient(tool(static_cast<std::uint64_t>(i)))));
  writes.push_back(start(store->save_snapshot(Snapshot{}, 1)));
  // Every write is stuck behind the lock for up to its busy time-out; unrelated blocking work is not.
  EXPECT_EQ(run_sync(kit::blocking([] { return 7; })), 7);
  EXPECT_EQ(std::count_if(writes.begin(), writes.end(), [](const auto& w) { return finished(w); }), 0)
      << "the blocking job waited for a store write";
  locker->exec("COMMIT");
  for (const auto& w : writes) EXPECT_TRUE(wait(w)) << wait(w).error().message;
  Raw raw(db_path());
  EXPECT_EQ(raw.count("ambient_events"), 20);
  EXPECT_EQ(raw.count("snapshots"), 1);
}

// A pass over a large database never holds the writer: a write queued while the pass runs goes in between its
// batches. The snapshot's trigger notes how many old rows were still there when it went in.
TEST_F(LockedStoreTest, WritesQueuedDuringARetentionPassGoInBetweenItsBatches) {
  SqliteStore s(pool_with_busy_timeout(30'000), SqliteStore::kWriteBacklog, 2);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(run_sync(s.insert_ambient(clip(static_cast<std::uint64_t>(i)))));
  Raw raw(db_path());
  raw.exec("CREATE TABLE seen(n INTEGER)");
  raw.exec("CREATE TRIGGER old_rows AFTER INSERT ON snapshots BEGIN "
           "INSERT INTO seen SELECT count(*) FROM ambient_events WHERE ts_ms < 10; END");
  all_written();

  locker->exec("BEGIN IMMEDIATE");
  auto pass = start(s.apply_retention(0));
  // The writer holds the pass's first batch, waiting for the lock.
  while (kit::background_writes().in_flight() == 0 || s.writes_waiting() > 0) std::this_thread::yield();
  auto snapshot = start(s.save_snapshot(Snapshot{}, kNow));
  while (s.writes_waiting() < 1) std::this_thread::yield();
  locker->exec("COMMIT");
  EXPECT_TRUE(wait(snapshot));
  EXPECT_TRUE(wait(pass));
  EXPECT_EQ(raw.column("SELECT n FROM seen"), std::vector<std::string>{"10"}) << "the snapshot waited for the whole pass";
  EXPECT_EQ(raw.count("ambient_events"), 0) << "five full batches and an empty one";
}

TEST_F(LockedStoreTest, WritesFailWithTheLockedErrorWhileReadsAndLaterWritesWork) {
  SqliteStore s(pool_with_busy_timeout(50));
  ASSERT_TRUE(run_sync(s.insert_ambient(clip(1))));
  locker->exec("BEGIN IMMEDIATE");
  std::vector<std::shared_ptr<Outcome<kit::Status>>> writes;
  for (int i = 0; i < 5; ++i) writes.push_back(start(s.insert_ambient(clip(static_cast<std::uint64_t>(10 + i)))));
  writes.push_back(start(s.save_snapshot(Snapshot{}, 1)));
  writes.push_back(start(s.save_trace_run("t", "{}", 1)));
  writes.push_back(start(s.append_task_step(TaskStepRow{1, 1, 5, "app.open", "", true, "", ""})));
  for (const auto& w : writes) {
    auto r = wait(w);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "database is locked");
  }
  auto read = run_sync(s.query_ambient(0, 100, std::nullopt, 10));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1u);
  locker->exec("COMMIT");
  EXPECT_TRUE(run_sync(s.insert_ambient(clip(20))));
  EXPECT_EQ(Raw(db_path()).count("ambient_events"), 2);
}

// A read answered from memory asks for a reload; when the full write queue refuses it, the next read asks again,
// so another process's rows still come in.
TEST_F(LockedStoreTest, ARefusedReloadOfRecentActivityIsAskedForAgain) {
  SqliteStore s(pool_with_busy_timeout(30'000), 1);
  // With room for one write, a row sent while a read's reload still waits in the queue would be refused.
  ASSERT_TRUE(run_sync(s.insert_ambient(tool_at(kNow - 4 * kMinute, 0))));
  (void)last_ten_minutes(s);  // the rows come into memory
  all_written();
  ASSERT_TRUE(run_sync(s.insert_ambient(tool_at(kNow - 3 * kMinute, 1))));  // settles after the load

  log::Capture cap;
  locker->exec("BEGIN IMMEDIATE");
  all_written();
  auto held = start(s.save_snapshot(Snapshot{}, 1));  // the writer waits for the lock on it
  while (kit::background_writes().in_flight() == 0 || s.writes_waiting() > 0) std::this_thread::yield();
  auto queued = start(s.save_trace_run("t", "{}", 1));  // the queue is full
  while (s.writes_waiting() < 1) std::this_thread::yield();
  EXPECT_EQ(last_ten_minutes(s).size(), 2u);  // from memory; its reload is refused
  EXPECT_TRUE(std::ranges::any_of(cap.lines(), [](const auto& l) { return l.find("write queue full") != l.npos; }))
      << "the reload was not refused";
  locker->exec("INSERT INTO ambient_events(ts_ms, kind, payload) VALUES (" + std::to_string(kNow - 2 * kMinute) +
               ", 'note_added', 'other process')");
  locker->exec("COMMIT");
  for (const auto& w : {held, queued}) EXPECT_TRUE(wait(w)) << wait(w).error().message;

  (void)last_ten_minutes(s);  // asks for a reload again
  all_written();
  ASSERT_TRUE(run_sync(s.insert_ambient(tool_at(kNow - kMinute, 2))));  // settles after it
  const auto rows = last_ten_minutes(s);
  EXPECT_NE(std::ranges::find(rows, "other process"), rows.end()) << "another process's row never came in";
  EXPECT_EQ(rows.size(), 4u);
}

// With the write queue full, a read's reload of recent activity is what gives way: queued, it makes room for the
// row that comes next; coming last, it is refused. No row is lost either way.
TEST_F(LockedStoreTest, AReloadGivesWayToActivityRowsInAFullQueue) {
  SqliteStore s(pool_with_busy_timeout(30'000), 1);
  ASSERT_TRUE(run_sync(s.insert_ambient(tool_at(kNow - 4 * kMinute, 0))));
  (void)last_ten_minutes(s);
  all_written();

  locker->exec("BEGIN IMMEDIATE");
  auto held = start(s.save_snapshot(Snapshot{}, 1));  // the writer waits for the lock on it
  while (kit::background_writes().in_flight() == 0 || s.writes_waiting() > 0) std::this_thread::yield();
  (void)last_ten_minutes(s);  // its reload fills the queue
  ASSERT_EQ(s.writes_waiting(), 1u);
  auto after_reload = start(s.insert_ambient(tool_at(kNow - 3 * kMinute, 1)));
  while (kit::background_writes().in_flight() < 2) std::this_thread::yield();
  ASSERT_EQ(s.writes_waiting(), 1u);
  (void)last_ten_minutes(s);  // finds the row queued
  EXPECT_EQ(s.writes_waiting(), 1u);
  locker->exec("COMMIT");
  for (const auto& w : {held, after_reload}) EXPECT_TRUE(wait(w)) << wait(w).error().message;
  all_written();
  EXPECT_EQ(Raw(db_path()).count("ambient_events"), 2);
  EXPECT_EQ(last_ten_minutes(s).size(), 2u);
}

// A write of one row, as the writer runs it.
auto insert(std::string values) {
  return [values](sqlite::Connection& c) { return c.exec("INSERT INTO " + values); };
}

// The writer itself, with writes queued in a known order while it waits for the lock on its first one.
class WriterTest : public LockedStoreTest {
 protected:
  WriterTest() {
    locker->exec("BEGIN IMMEDIATE");
    first = start(writer->write(insert("snapshots(taken_ms, payload) VALUES (0, '{}')")));
    while (writer->waiting() > 0) std::this_thread::yield();
  }
  ~WriterTest() override {
    if (!released) locker->exec("COMMIT");
  }
  std::shared_ptr<Outcome<kit::Status>> row(std::string values) { return start(writer->write(insert(values), true)); }
  std::shared_ptr<Outcome<kit::Status>> snapshot() { return start(writer->write(insert(kSnapshot))); }
  void release() {
    locker->exec("COMMIT");
    released = true;
  }

  static constexpr const char* kSnapshot = "snapshots(taken_ms, payload) VALUES (1, '{}')";
  static constexpr const char* kRow = "ambient_events(ts_ms, kind, payload) VALUES (1, 'note_added', '{}')";
  std::unique_ptr<sqlite::Writer> writer = std::make_unique<sqlite::Writer>(pool_with_busy_timeout(30'000), 2);
  std::shared_ptr<Outcome<kit::Status>> first;
  bool released = false;
};

TEST_F(WriterTest, FullBacklogDisplacesTheOldestActivityRowElseRefuses) {
  log::Capture cap;
  auto a1 = row(kRow);
  auto a2 = row(kRow);
  auto s1 = snapshot();  // full: a1 makes room
  auto a3 = row(kRow);   // a2 makes room
  auto s2 = snapshot();  // a3 makes room
  auto a4 = row(kRow);   // nothing to displace: refused
  auto s3 = snapshot();  // refused
  for (const auto& refused : {a1, a2, a3, a4, s3}) {
    auto r = wait(refused);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, sqlite::kBacklogFull);
  }
  EXPECT_FALSE(finished(s1));
  EXPECT_EQ(std::ranges::count_if(cap.lines(), [](const auto& l) { return l.find("write queue full") != l.npos; }), 1);
  release();
  for (const auto& kept : {first, s1, s2}) EXPECT_TRUE(wait(kept));
  Raw raw(db_path());
  EXPECT_EQ(raw.count("snapshots"), 3);
  EXPECT_EQ(raw.count("ambient_events"), 0);
}

TEST_F(WriterTest, ABadRowInABatchFailsAloneAndQueuedWritesSurviveShutdown) {
  auto bad = row("no_such_table(x) VALUES (1)");
  auto good = row(kRow);
  EXPECT_GE(kit::background_writes().in_flight(), 3u);
  release();
  writer.reset();  // runs what is queued before it stops
  EXPECT_EQ(Raw(db_path()).count("ambient_events"), 1);
  EXPECT_TRUE(wait(first));
  EXPECT_TRUE(wait(good));
  auto r = wait(bad);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("no such table"), std::string::npos) << r.error().message;
}

// Boot's database step, as the daemon runs it (on the system clock: the retention task it starts sleeps on it).
TEST(OpenPersistence, AttachesTheStoreOrFallsBackToMemoryOnly) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> profile;  // USERPROFILE: below the temp dir when `in_temp`, else as written
    bool in_temp;
    bool block_file;  // a folder where the database file should be
    bool opens;
  };
  const Case cases[] = {
      {"plain profile", "user", true, false, true},
      {"profile with URL characters", "we?ird#na%20me", true, false, true},
      {"file cannot be created", "blocked", true, true, false},
      {"no USERPROFILE", std::nullopt, false, false, false},
      {"empty USERPROFILE", "", false, false, false},
      {"relative USERPROFILE", "relative/dir", false, false, false},
  };
  // A profile that is not an absolute folder must not put the database below the working folder.
  const auto old_cwd = fs::current_path();
  fs::current_path(dir.path());
  for (const auto& c : cases) {
    auto profile = c.in_temp ? dir.path() / *c.profile : fs::path(c.profile.value_or(""));
    auto db = profile / ".ostrel" / "ostrel.db";
    if (c.block_file) fs::create_directories(db);
    testing::ScopedProfileEnv env(c.profile ? profile.c_str() : nullptr);
    log::Capture cap;
    WorldModel wm;
    run_sync(open_persistence(wm));
    EXPECT_EQ(static_cast<bool>(store_handle(wm)), c.opens) << c.name;
    if (c.opens) {
      EXPECT_EQ(cap.lines(), std::vector<std::string>{"INFO ostrel::boot: world model persistence: " + db.string()}) << c.name;
      EXPECT_TRUE(fs::is_regular_file(db)) << c.name;
    } else if (c.block_file) {
      // The cause is kept: the system's word on the folder in the database's place.
      EXPECT_EQ(cap.lines(), std::vector<std::string>{"WARN ostrel::boot: world model persistence disabled (open sqlite pool at " +
                                                      db.string() + ": unable to open database file (Is a directory)); "
                                                      "falling back to memory-only"});
    } else {
      EXPECT_TRUE(cap.lines().empty()) << c.name;
    }
  }
  fs::current_path(old_cwd);
  // The URL characters really stayed in the file name: nothing was created beside it.
  EXPECT_FALSE(fs::exists(dir.path() / "we"));
  EXPECT_FALSE(fs::exists(dir.path() / ".ostrel"));
  EXPECT_FALSE(fs::exists(dir.path() / "relative"));
}

// A damaged database is set aside for memory only, with SQLite's reason.
TEST(OpenPersistence, ADamagedDatabaseIsToldWithItsCause) {
  testing::TempDir dir;
  const auto db = dir.path() / ".ostrel" / "ostrel.db";
  fs::create_directories(db.parent_path());
  std::ofstream(db, std::ios::binary) << std::string(8192, '\x5a');
  testing::ScopedEnv env("USERPROFILE", dir.path().c_str());
  log::Capture cap;
  WorldModel wm;
  run_sync(open_persistence(wm));
  EXPECT_FALSE(store_handle(wm));
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_NE(cap.lines()[0].find("world model persistence disabled (open sqlite pool at " + db.string() + ": "),
            std::string::npos)
      << cap.lines()[0];
  EXPECT_NE(cap.lines()[0].find("file is not a database"), std::string::npos) << cap.lines()[0];
}

}  // namespace
}  // namespace ostrel::world_model
