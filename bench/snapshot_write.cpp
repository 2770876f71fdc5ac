// One world-model snapshot written through SqliteStore::save_snapshot (serialisation, pool, blocking-pool hop),
// beside the same payload inserted with bare sqlite3 calls on a connection with the same pragmas. The ratio of the
// two times is the store's overhead.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <filesystem>

#include "core/kit/async.hpp"
#include "core/world_model/sqlite.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::world_model;
namespace fs = std::filesystem;

fs::path fresh_db(const char* name) {
  auto dir = fs::temp_directory_path() / ("ostrel-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir / "ostrel.db";
}

// A busy desktop: the foreground browser, a full tab list and a last action with its envelope.
Snapshot busy_snapshot() {
  Snapshot s;
  s.foreground = ForegroundWindow{"chrome.exe", 0x1a2b3c, ForegroundKind::Browser, 1'700'000'000'000};
  for (int i = 0; i < 25; ++i) {
    s.tabs.push_back(TabInfo{"tab-" + std::to_string(i), "Quarterly report draft \u2014 Google Docs " + std::to_string(i),
                             "https://docs.example.com/document/d/" + std::to_string(i) + "/edit", i == 3});
  }
  s.last_action = LastAction{"browser.tabs.open",
                             {{"url", "https://docs.example.com"}},
                             {{"ok", true}, {"action", "opened"}, {"summary", "Opened the document in a new tab."}},
                             "open my quarterly report",
                             1'700'000'000'000};
  return s;
}

void BM_StoreSaveSnapshot(benchmark::State& state) {
  auto path = fresh_db("store");
  auto pool = open_database_at(path);
  if (!pool) {
    state.SkipWithError(pool.error().chain().c_str());
    return;
  }
  SqliteStore store(*pool);
  const auto snap = busy_snapshot();
  std::int64_t t = 0;
  for (auto _ : state) {
    auto r = kit::run_sync(store.save_snapshot(snap, ++t));
    if (!r) state.SkipWithError(r.error().chain().c_str());
  }
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_StoreSaveSnapshot)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSqliteSnapshotInsert(benchmark::State& state) {
  auto path = fresh_db("bare");
  if (!open_database_at(path)) {
    state.SkipWithError("schema");
    return;
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO snapshots(taken_ms, payload) VALUES (?, ?)", -1, &st, nullptr);
  const auto payload = to_json_text(busy_snapshot());  // serialised once: the bare path does no JSON work
  std::int64_t t = 0;
  for (auto _ : state) {
    sqlite3_bind_int64(st, 1, ++t);
    sqlite3_bind_text(st, 2, payload.c_str(), static_cast<int>(payload.size()), SQLITE_STATIC);
    if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
    sqlite3_reset(st);
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_BareSqliteSnapshotInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
