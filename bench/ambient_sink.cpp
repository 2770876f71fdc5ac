// Activity events emitted through the sink into a real ostrel.db, beside the same rows written with bare sqlite3
// calls on a connection with the same pragmas. Compare the two items_per_second figures: their ratio is the cost of
// the sink, the pool and the blocking-pool hop.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "core/kit/async.hpp"
#include "core/world_model/sqlite.hpp"
#include "windows/ambient_emitter.hpp"

namespace {

using namespace ostrel;
namespace fs = std::filesystem;
using K = ambient::AmbientEventKind;

constexpr int kBatch = 500;

fs::path fresh_db(const char* name) {
  auto dir = fs::temp_directory_path() / ("ostrel-bench-" + std::to_string(::getpid()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir / "ostrel.db";
}

ambient::AmbientEvent event(std::uint64_t i) {
  return {1'700'000'000'000 + i, K::ToolDispatched{"browser.tabs.open", i % 3 != 0, "Opened https://example.com in a new tab"}};
}

// Counts finished writes so the benchmark can wait for the sink's detached tasks.
class CountingStore : public world_model::SqliteStore {
 public:
  using SqliteStore::SqliteStore;
  std::atomic<std::uint64_t> written = 0;
  kit::Task<kit::Status> insert_ambient(ambient::AmbientEvent e) override {
    auto call = SqliteStore::insert_ambient(std::move(e));
    auto r = co_await std::move(call);
    written.fetch_add(1, std::memory_order_release);
    co_return r;
  }
};

void BM_SinkEmitToDatabase(benchmark::State& state) {
  auto path = fresh_db("sink");
  auto pool = world_model::open_database_at(path);
  if (!pool) {
    state.SkipWithError(pool.error().chain().c_str());
    return;
  }
  auto store = std::make_shared<CountingStore>(*pool);
  auto sink = ambient_emitter::init_sink(store);
  std::uint64_t emitted = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) sink->emit(event(emitted++));
    while (store->written.load(std::memory_order_acquire) < emitted) std::this_thread::yield();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(emitted));
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_SinkEmitToDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSqliteInsert(benchmark::State& state) {
  auto path = fresh_db("bare");
  if (!world_model::open_database_at(path)) {
    state.SkipWithError("schema");
    return;
  }
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  sqlite3_busy_timeout(db, 5000);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO ambient_events(ts_ms, kind, payload) VALUES (?, ?, ?)", -1, &st, nullptr);
  std::uint64_t written = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto e = event(written++);
      auto payload = e.to_json_text();
      sqlite3_bind_int64(st, 1, static_cast<sqlite3_int64>(e.ts_ms));
      sqlite3_bind_text(st, 2, "tool_dispatched", -1, SQLITE_STATIC);
      sqlite3_bind_text(st, 3, payload.c_str(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
      if (sqlite3_step(st) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
      sqlite3_reset(st);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(written));
  sqlite3_finalize(st);
  sqlite3_close(db);
  fs::remove_all(path.parent_path());
}
BENCHMARK(BM_BareSqliteInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
