// One world-model snapshot written through SqliteStore::save_snapshot (serialisation, pool, blocking-pool hop),
// beside the same payload inserted with bare sqlite3 calls on a connection with the same pragmas. The ratio of the
// two times is the store's overhead.
#include <benchmark/benchmark.h>

#include "bench/goal.hpp"
#include "bench/bare_sqlite.hpp"
#include "core/kit/async.hpp"

namespace {

using namespace ostrel;
using namespace ostrel::world_model;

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
  auto path = bench::fresh_db("store");
  auto pool = open_database_at(path);
  if (path.empty() || !pool) {
    state.SkipWithError("cannot open the database");
    return;
  }
  SqliteStore store(*pool);
  const auto snap = busy_snapshot();
  std::int64_t t = 0;
  for (auto _ : state) {
    auto r = kit::run_sync(store.save_snapshot(snap, ++t));
    if (!r) state.SkipWithError(r.error().chain().c_str());
  }
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_StoreSaveSnapshot)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_BareSqliteSnapshotInsert(benchmark::State& state) {
  auto path = bench::fresh_db("bare");
  if (path.empty()) {
    state.SkipWithError("cannot open the database");
    return;
  }
  {
    bench::BareInsert insert(path, "INSERT INTO snapshots(taken_ms, payload) VALUES (?, ?)");
    const auto payload = to_json_text(busy_snapshot());  // serialised once: the bare path does no JSON work
    std::int64_t t = 0;
    for (auto _ : state) {
      sqlite3_bind_int64(insert.st, 1, ++t);
      sqlite3_bind_text(insert.st, 2, payload.c_str(), static_cast<int>(payload.size()), SQLITE_STATIC);
      if (!insert.run()) state.SkipWithError(insert.error());
    }
  }
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_BareSqliteSnapshotInsert)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"snapshot write, store beside bare SQLite", "BM_StoreSaveSnapshot/real_time",
                             Better::Lower, 2, kTimes, "", "BM_BareSqliteSnapshotInsert/real_time"},
                        });
}
