#pragma once
// The store interface over the local database, and the rows its queries return. Every operation runs its
// database work on the blocking pool and resumes the caller on the caller's own executor.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/ambient/event.hpp"
#include "core/kit/async.hpp"
#include "core/kit/error.hpp"
#include "core/world_model/records.hpp"

namespace ostrel::world_model {

// Times read back from the database: a negative stored value reads as 0.
struct SnapshotRow {
  std::uint64_t taken_ms = 0;
  std::string payload;  // the Snapshot's JSON text
  bool operator==(const SnapshotRow&) const = default;
};

struct TraceRunRow {
  std::uint64_t started_ms = 0;
  std::string transcript;
  std::string payload;
  bool operator==(const TraceRunRow&) const = default;
};

struct AmbientRow {
  std::uint64_t ts_ms = 0;
  std::string kind;     // the kind tag
  std::string payload;  // the AmbientEvent's JSON text
  bool operator==(const AmbientRow&) const = default;
};

struct TaskRow {
  std::int64_t id = 0;
  std::uint64_t created_ms = 0;
  std::uint64_t updated_ms = 0;
  std::string goal;
  std::string mode;
  std::string status;
  std::string outcome;
  bool operator==(const TaskRow&) const = default;
};

// Written by the task ledger and read back by the recall tools; a negative seq reads as 0, any non-zero ok as true.
struct TaskStepRow {
  std::int64_t task_id = 0;
  std::uint32_t seq = 0;
  std::uint64_t ts_ms = 0;
  std::string tool;
  std::string params;
  bool ok = false;
  std::string result;
  std::string observation;
  bool operator==(const TaskStepRow&) const = default;
};

// How many steps a task has, and its last step in seq order.
struct StepTally {
  std::uint64_t count = 0;
  std::optional<TaskStepRow> last;
  bool operator==(const StepTally&) const = default;
};

struct JournalRow {
  std::int64_t id = 0;
  std::uint64_t ts_ms = 0;
  std::string app;
  std::optional<std::int64_t> task_id;
  std::string note;
  bool operator==(const JournalRow&) const = default;
};

// Created once at boot and shared; safe to use from any task at once. Every time, id and limit goes to the
// database as a signed 64-bit integer. Errors carry the database driver's message; nothing is retried.
class PersistenceStore {
 public:
  virtual ~PersistenceStore() = default;

  virtual kit::Task<kit::Status> save_snapshot(Snapshot snapshot, std::int64_t taken_ms) = 0;
  virtual kit::Task<kit::Status> save_trace_run(std::string transcript, std::string payload,
                                                std::int64_t started_ms) = 0;
  // Prunes snapshots and trace runs older than cutoff_ms, the timeline and idle tasks after 7 days, the journal
  // after 90 days; all or nothing.
  virtual kit::Task<kit::Status> apply_retention(std::int64_t cutoff_ms) = 0;
  // Rows with from_ms <= time <= to_ms, newest first, at most `limit`.
  virtual kit::Task<kit::Result<std::vector<SnapshotRow>>> query_snapshots(std::int64_t from_ms, std::int64_t to_ms,
                                                                           std::uint32_t limit) = 0;
  virtual kit::Task<kit::Result<std::vector<TraceRunRow>>> query_trace_runs(std::int64_t from_ms,
                                                                            std::int64_t to_ms,
                                                                            std::uint32_t limit) = 0;
  virtual kit::Task<kit::Status> insert_ambient(ambient::AmbientEvent event) = 0;
  // An absent or empty kinds list reads every kind.
  virtual kit::Task<kit::Result<std::vector<AmbientRow>>> query_ambient(
      std::int64_t from_ms, std::int64_t to_ms, std::optional<std::vector<std::string>> kinds,
      std::uint32_t limit) = 0;
  // Deletes rows older than older_than_ms, or every row; returns how many went.
  virtual kit::Task<kit::Result<std::uint64_t>> purge_ambient(std::optional<std::int64_t> older_than_ms) = 0;

  // New task, status "active" and empty outcome; returns its id.
  virtual kit::Task<kit::Result<std::int64_t>> insert_task(std::string goal, std::string mode,
                                                           std::int64_t now_ms) = 0;
  virtual kit::Task<kit::Status> set_task_status(std::int64_t id, std::string status, std::string outcome,
                                                 std::int64_t updated_ms) = 0;
  // Stores the step and moves its task's updated_ms to the step's ts_ms, together or not at all.
  virtual kit::Task<kit::Status> append_task_step(TaskStepRow step) = 0;
  virtual kit::Task<kit::Status> update_task_goal(std::int64_t id, std::string goal) = 0;
  // Most recently updated first.
  virtual kit::Task<kit::Result<std::vector<TaskRow>>> list_tasks(std::optional<std::string> status,
                                                                  std::uint32_t limit) = 0;
  // Lowest seq first.
  virtual kit::Task<kit::Result<std::vector<TaskStepRow>>> list_task_steps(std::int64_t task_id,
                                                                           std::uint32_t limit) = 0;
  // A shortcut for readers that want only the count and the last step; the default reads every step.
  virtual kit::Task<kit::Result<StepTally>> tally_task_steps(std::int64_t task_id);
  virtual kit::Task<kit::Result<std::int64_t>> add_journal(std::string app, std::optional<std::int64_t> task_id,
                                                           std::string note, std::int64_t ts_ms) = 0;
  // Newest first; with an app, only that app's notes ("" = the general notes).
  virtual kit::Task<kit::Result<std::vector<JournalRow>>> query_journal(std::optional<std::string> app,
                                                                        std::uint32_t limit) = 0;
};

using StoreHandle = std::shared_ptr<PersistenceStore>;

}  // namespace ostrel::world_model
