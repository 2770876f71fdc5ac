#pragma once
// The task ledger: the durable record of each task arc (a `tasks` row), its tool steps and its learnings.
// No operation fails its caller: store errors become one warning on "ostrel::ledger" and are dropped.
// Bookkeeping never holds a tool's answer: each operation is queued at the call, runs after the ones queued
// before it on the same ledger, and the task it returns only tells when it has run; a caller may drop it.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/kit/async.hpp"
#include "core/world_model/store.hpp"

namespace ostrel::agent {

class TaskLedger {
 public:
  // Without a store every operation returns at once and writes nothing.
  explicit TaskLedger(world_model::StoreHandle store = nullptr);

  // Operations waiting or running; past this a new one is given up with a warning.
  static constexpr std::size_t kBacklog = 64;

  struct State {
    std::mutex mu;
    std::optional<std::int64_t> open_task;
    std::uint32_t next_seq = 1;
    std::shared_ptr<kit::Notify> last;  // fires once the operation queued last has run
    std::size_t queued = 0;
  };

  const world_model::StoreHandle& store() const { return store_; }
  // The open task's id, if any (copies of a ledger share it).
  std::optional<std::int64_t> open_task() const;

 private:
  friend struct LedgerAccess;
  world_model::StoreHandle store_;
  std::shared_ptr<State> state_;
};

namespace ledger {

// Records one tool step of the open task, opening a task (goal: the trimmed transcript, or "(no transcript)")
// when none is open.
kit::Task<void> record_step(TaskLedger ledger, std::optional<std::string> observation, std::string transcript,
                            std::string tool, nlohmann::json params, nlohmann::json result, bool ok);
// Closes the open task as "done" or "failed", with an optional final goal; nothing when no task is open.
kit::Task<void> close_task(TaskLedger ledger, std::optional<std::string> final_goal, std::string outcome,
                           bool success);
kit::Task<void> abandon_task(TaskLedger ledger);
kit::Task<void> add_learning(TaskLedger ledger, std::string app, std::string note);

}  // namespace ledger
}  // namespace ostrel::agent
