#pragma once
// The live picture of the desktop that every tool call and every turn reads, and its persistence.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/kit/async.hpp"
#include "core/world_model/records.hpp"
#include "core/world_model/store.hpp"

namespace ostrel::settings {
struct CoreSettings;
}

namespace ostrel::world_model {

// At most this many tabs are kept.
inline constexpr std::size_t kMaxTabs = 25;

struct WorldState {
  std::optional<ForegroundWindow> foreground;
  std::optional<RecentFile> file;
  std::optional<LastAction> last_action;
  std::optional<Candidates> candidates;
  std::optional<ActiveResultSet> active_result_set;
  std::uint64_t active_result_set_at_ms = 0;
  std::vector<TabInfo> tabs;
  StoreHandle store;
};

// A cheap handle: copies share one WorldState behind one readers–writer lock. The only setting it reads is
// context_ttl_ms (0 = parts never expire), fixed for the run.
class WorldModel {
 public:
  explicit WorldModel(std::uint64_t context_ttl_ms = 30000);
  // Takes context_ttl_ms from the settings loaded at start.
  explicit WorldModel(const settings::CoreSettings& settings);
  std::uint64_t context_ttl_ms() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  friend Snapshot snapshot(const WorldModel&);
  friend void set_foreground(const WorldModel&, ForegroundWindow);
  friend void set_last_action(const WorldModel&, LastAction);
  friend void set_tabs(const WorldModel&, std::vector<TabInfo>);
  friend StoreHandle store_handle(const WorldModel&);
  friend void attach_store(const WorldModel&, StoreHandle);
};

// A copy of the live state without the timed parts that are context_ttl_ms old or older.
Snapshot snapshot(const WorldModel& wm);
// The setters replace one part, then record_snapshot. They may be called from any thread.
void set_foreground(const WorldModel& wm, ForegroundWindow fg);
void set_last_action(const WorldModel& wm, LastAction action);
// Keeps the first 25 tabs.
void set_tabs(const WorldModel& wm, std::vector<TabInfo> tabs);
// With a store attached: stores the current snapshot on a detached runtime task; without one: nothing.
void record_snapshot(const WorldModel& wm);
// With a store attached: stores one trace run on a detached runtime task; without one: nothing.
void record_trace_run(const WorldModel& wm, std::string transcript, std::string payload, std::int64_t started_ms);
StoreHandle store_handle(const WorldModel& wm);
void attach_store(const WorldModel& wm, StoreHandle store);

// Never ends: a pass at once, then every 60 s, pruning with the cut-off now - window ("pruner failed: {}" on error).
kit::Task<void> run_retention(WorldModel wm, std::chrono::seconds window);

// Boot's database step: opens USERPROFILE/.ostrel/ostrel.db; on success attaches a SqliteStore, starts
// run_retention with a 3600 s window and logs "world model persistence: {path}"; on failure logs
// "world model persistence disabled ({}); falling back to memory-only" and leaves the model memory-only.
// Without USERPROFILE it does nothing. Never fails.
kit::Task<void> open_persistence(WorldModel wm);

}  // namespace ostrel::world_model
