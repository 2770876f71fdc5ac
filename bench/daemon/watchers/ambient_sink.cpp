// Activity events emitted through the sink into a real ostrel.db, beside the same rows written with bare sqlite3
// calls on a connection with the same pragmas. Compare the two items_per_second figures: their ratio is the cost of
// the sink, the pool and the blocking-pool hop.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "bench/goal.hpp"
#include "bench/bare_sqlite.hpp"
#include "core/kit/async.hpp"
#include "daemon/watchers/ambient_emitter.hpp"

namespace {

using namespace ostrel;
using K = ambient::AmbientEventKind;

constexpr int kBatch = 500;

ambient::AmbientEvent event(std::uint64_t i) {
  return {1'700'000'000'000 + i, K::ToolDispatched{"browser.tabs.open", i % 3 != 0, "Opened https://example.com in a new tab"}};
}

// Counts finished writes so the benchmark can wait for the sink's detached tasks.
class CountingStore : public world_model::SqliteStore {
 public:
  using SqliteStore::SqliteStore;
  kit::Task<kit::Status> insert_ambient(ambient::AmbientEvent e) override {
    auto call = SqliteStore::insert_ambient(std::move(e));
    auto r = co_await std::move(call);
    {
      std::lock_guard lock(mu_);
      ++written_;
    }
    cv_.notify_one();
    co_return r;
  }
  void wait_for(std::uint64_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return written_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::uint64_t written_ = 0;
};

void BM_SinkEmitToDatabase(benchmark::State& state) {
  auto path = bench::fresh_db("sink");
  auto pool = world_model::open_database_at(path);
  if (path.empty() || !pool) {
    state.SkipWithError("cannot open the database");
    return;
  }
  auto store = std::make_shared<CountingStore>(*pool);
  auto sink = ambient_emitter::init_sink(store);
  std::uint64_t emitted = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) sink->emit(event(emitted++));
    store->wait_for(emitted);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(emitted));
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_SinkEmitToDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSqliteInsert(benchmark::State& state) {
  auto path = bench::fresh_db("bare");
  if (path.empty()) {
    state.SkipWithError("cannot open the database");
    return;
  }
  std::uint64_t written = 0;
  {
    bench::BareInsert insert(path, "INSERT INTO ambient_events(ts_ms, kind, payload) VALUES (?, ?, ?)");
    for (auto _ : state) {
      for (int i = 0; i < kBatch; ++i) {
        auto e = event(written++);
        auto payload = e.to_json_text();
        sqlite3_bind_int64(insert.st, 1, static_cast<sqlite3_int64>(e.ts_ms));
        sqlite3_bind_text(insert.st, 2, "tool_dispatched", -1, SQLITE_STATIC);
        sqlite3_bind_text(insert.st, 3, payload.c_str(), static_cast<int>(payload.size()), SQLITE_TRANSIENT);
        if (!insert.run()) state.SkipWithError(insert.error());
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(written));
  std::filesystem::remove_all(path.parent_path());
}
BENCHMARK(BM_BareSqliteInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"activity events, sink beside bare SQLite", "BM_SinkEmitToDatabase/real_time",
                             Better::Lower, 2, kTimes, "", "BM_BareSqliteInsert/real_time"},
                        });
}
