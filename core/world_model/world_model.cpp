#include "core/world_model/world_model.hpp"

#include "core/kit/background.hpp"

#include <fmt/format.h>

#include <cstdlib>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "core/world_model/sqlite.hpp"

namespace ostrel::world_model {

struct WorldModel::Shared {
  explicit Shared(std::uint64_t ttl) : ttl_ms(ttl) {}
  const std::uint64_t ttl_ms;
  mutable std::shared_mutex mu;
  WorldState state;
};

WorldModel::WorldModel(std::uint64_t context_ttl_ms) : shared_(std::make_shared<Shared>(context_ttl_ms)) {}

WorldModel::WorldModel(const settings::CoreSettings& settings) : WorldModel(settings.context_ttl_ms) {}

std::uint64_t WorldModel::context_ttl_ms() const { return shared_->ttl_ms; }

namespace {

std::uint64_t unix_ms_or_zero(std::int64_t now) { return now < 0 ? 0 : static_cast<std::uint64_t>(now); }

// Whether a part stamped `set_at` still belongs in a snapshot taken at `now`.
bool fresh(std::uint64_t set_at, std::uint64_t ttl, std::int64_t now) {
  if (ttl == 0 || now < 0) return true;
  auto n = static_cast<std::uint64_t>(now);
  std::uint64_t age = n > set_at ? n - set_at : 0;
  return age < ttl;
}

template <class T>
std::optional<T> keep(const std::optional<T>& part, std::uint64_t set_at, std::uint64_t ttl, std::int64_t now) {
  if (part && fresh(set_at, ttl, now)) return part;
  return std::nullopt;
}

std::int64_t micros_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
}

kit::Task<void> store_snapshot(StoreHandle store, Snapshot snap, std::int64_t taken_ms) {
  auto start = std::chrono::steady_clock::now();
  // Calls are bound to a local before they are awaited: g++ 12 destroys a by-value argument of a coroutine call
  // twice when the call stands inside the co_await expression.
  auto call = store->save_snapshot(std::move(snap), taken_ms);
  auto r = co_await std::move(call);
  if (!r) {
    log::get("ostrel::world_model")->warn("snapshot write failed: {}", r.error().chain());
  } else {
    log::get("ostrel::perf::world")->debug("kind=\"snapshot\" world_persist_us={}", micros_since(start));
  }
}

kit::Task<void> store_trace_run(StoreHandle store, std::string transcript, std::string payload,
                                std::int64_t started_ms) {
  auto start = std::chrono::steady_clock::now();
  auto call = store->save_trace_run(std::move(transcript), std::move(payload), started_ms);
  auto r = co_await std::move(call);
  if (!r) {
    log::get("ostrel::world_model")->warn("trace write failed: {}", r.error().chain());
  } else {
    log::get("ostrel::perf::world")->debug("kind=\"trace\" world_persist_us={}", micros_since(start));
  }
}

}  // namespace

Snapshot snapshot(const WorldModel& wm) {
  const auto& sh = *wm.shared_;
  const auto ttl = sh.ttl_ms;
  const auto now = kit::now_ms();
  std::shared_lock lock(sh.mu);
  const auto& s = sh.state;
  Snapshot out;
  if (s.foreground) out.foreground = keep(s.foreground, s.foreground->set_at_ms, ttl, now);
  if (s.file) out.file = keep(s.file, s.file->set_at_ms, ttl, now);
  if (s.last_action) out.last_action = keep(s.last_action, s.last_action->set_at_ms, ttl, now);
  if (s.candidates) out.candidates = keep(s.candidates, s.candidates->set_at_ms, ttl, now);
  out.active_result_set = keep(s.active_result_set, s.active_result_set_at_ms, ttl, now);
  out.tabs = s.tabs;
  return out;
}

void set_foreground(const WorldModel& wm, ForegroundWindow fg) {
  {
    std::unique_lock lock(wm.shared_->mu);
    wm.shared_->state.foreground = std::move(fg);
  }
  record_snapshot(wm);
}

void set_last_action(const WorldModel& wm, LastAction action) {
  {
    std::unique_lock lock(wm.shared_->mu);
    wm.shared_->state.last_action = std::move(action);
  }
  record_snapshot(wm);
}

void set_tabs(const WorldModel& wm, std::vector<TabInfo> tabs) {
  if (tabs.size() > kMaxTabs) tabs.resize(kMaxTabs);
  {
    std::unique_lock lock(wm.shared_->mu);
    wm.shared_->state.tabs = std::move(tabs);
  }
  record_snapshot(wm);
}

StoreHandle store_handle(const WorldModel& wm) {
  std::shared_lock lock(wm.shared_->mu);
  return wm.shared_->state.store;
}

void attach_store(const WorldModel& wm, StoreHandle store) {
  StoreHandle old;
  {
    std::unique_lock lock(wm.shared_->mu);
    old = std::exchange(wm.shared_->state.store, std::move(store));
  }
  // `old` is released here, outside the lock.
}

void record_snapshot(const WorldModel& wm) {
  auto store = store_handle(wm);
  if (!store) return;
  // The last action's arguments and results, and window titles, may quote a key in play.
  auto snap = secrets::mask_record(
      snapshot(wm), [](const Snapshot& s) { return to_json_text(s); }, from_json_text<Snapshot>);
  if (!snap) return;
  auto taken_ms = static_cast<std::int64_t>(unix_ms_or_zero(kit::now_ms()));
  // Spawned on the process runtime explicitly, so a producer on any thread gets its row written.
  kit::spawn_write(store_snapshot(std::move(store), std::move(*snap), taken_ms));
}

void record_trace_run(const WorldModel& wm, std::string transcript, std::string payload, std::int64_t started_ms) {
  auto store = store_handle(wm);
  if (!store) return;
  kit::spawn_write(store_trace_run(std::move(store), std::move(transcript), std::move(payload), started_ms));
}

kit::Task<void> run_retention(WorldModel wm, std::chrono::seconds window) {
  constexpr std::int64_t kPeriodMs = 60'000;
  const auto window_ms = static_cast<std::int64_t>(window.count()) * 1000;
  auto clock = kit::clock();
  auto next_tick = clock->steady_ms();
  for (;;) {
    if (auto store = store_handle(wm)) {
      auto now = static_cast<std::int64_t>(unix_ms_or_zero(kit::now_ms()));
      auto cutoff = now > window_ms ? now - window_ms : 0;
      auto r = co_await store->apply_retention(cutoff);
      if (!r) log::get("ostrel::world_model")->warn("pruner failed: {}", r.error().chain());
    }
    // Ticks keep their 60 s rhythm from the start; a pass that overran its tick runs the next one at once.
    next_tick += kPeriodMs;
    auto wait = next_tick - clock->steady_ms();
    if (wait > 0) {
      co_await clock->sleep(std::chrono::milliseconds(wait));
    } else {
      next_tick = clock->steady_ms();
    }
  }
}

kit::Task<void> open_persistence(WorldModel wm) {
  auto path = database_path();
  if (!path) co_return;
  auto opening = kit::blocking([p = *path] { return open_database_at(p); });
  auto pool = co_await std::move(opening);
  auto boot = log::get("ostrel::boot");
  if (!pool) {
    boot->warn("world model persistence disabled ({}); falling back to memory-only", pool.error().chain());
    co_return;
  }
  attach_store(wm, std::make_shared<SqliteStore>(*pool));
  kit::spawn(run_retention(wm, std::chrono::seconds(3600)));
  boot->info("world model persistence: {}", path->string());
}

}  // namespace ostrel::world_model
