#pragma once
// An in-memory PersistenceStore that records every call and can be told to fail an operation.
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/world_model/store.hpp"

namespace ostrel::testing {

class FakeStore : public world_model::PersistenceStore {
 public:
  // Operation names that fail with "disk I/O error" from now on ("insert_task", "append_task_step", ...).
  void fail(std::string op);
  void heal(const std::string& op);
  // Every call made, by operation name, in order.
  std::vector<std::string> calls() const;

  std::vector<world_model::TaskRow> tasks;
  std::vector<world_model::TaskStepRow> steps;
  std::vector<world_model::JournalRow> journal;
  std::vector<world_model::TraceRunRow> trace_runs;
  std::vector<world_model::AmbientRow> ambient;
  std::vector<world_model::SnapshotRow> snapshots;
  mutable std::mutex mu;

  kit::Task<kit::Status> save_snapshot(world_model::Snapshot snapshot, std::int64_t taken_ms) override;
  kit::Task<kit::Status> save_trace_run(std::string transcript, std::string payload, std::int64_t started_ms) override;
  kit::Task<kit::Status> apply_retention(std::int64_t cutoff_ms) override;
  kit::Task<kit::Result<std::vector<world_model::SnapshotRow>>> query_snapshots(std::int64_t from_ms,
                                                                                std::int64_t to_ms,
                                                                                std::uint32_t limit) override;
  kit::Task<kit::Result<std::vector<world_model::TraceRunRow>>> query_trace_runs(std::int64_t from_ms,
                                                                                 std::int64_t to_ms,
                                                                                 std::uint32_t limit) override;
  kit::Task<kit::Status> insert_ambient(ambient::AmbientEvent event) override;
  kit::Task<kit::Result<std::vector<world_model::AmbientRow>>> query_ambient(
      std::int64_t from_ms, std::int64_t to_ms, std::optional<std::vector<std::string>> kinds,
      std::uint32_t limit) override;
  kit::Task<kit::Result<std::uint64_t>> purge_ambient(std::optional<std::int64_t> older_than_ms) override;
  kit::Task<kit::Result<std::int64_t>> insert_task(std::string goal, std::string mode, std::int64_t now_ms) override;
  kit::Task<kit::Status> set_task_status(std::int64_t id, std::string status, std::string outcome,
                                         std::int64_t updated_ms) override;
  kit::Task<kit::Status> append_task_step(world_model::TaskStepRow step) override;
  kit::Task<kit::Status> update_task_goal(std::int64_t id, std::string goal) override;
  kit::Task<kit::Result<std::vector<world_model::TaskRow>>> list_tasks(std::optional<std::string> status,
                                                                       std::uint32_t limit) override;
  kit::Task<kit::Result<std::vector<world_model::TaskStepRow>>> list_task_steps(std::int64_t task_id,
                                                                                std::uint32_t limit) override;
  kit::Task<kit::Result<std::int64_t>> add_journal(std::string app, std::optional<std::int64_t> task_id,
                                                   std::string note, std::int64_t ts_ms) override;
  kit::Task<kit::Result<std::vector<world_model::JournalRow>>> query_journal(std::optional<std::string> app,
                                                                             std::uint32_t limit) override;

 private:
  // Records the call; true when it must fail.
  bool enter(const std::string& op);
  std::set<std::string> failing_;
  std::vector<std::string> calls_;
};

}  // namespace ostrel::testing
