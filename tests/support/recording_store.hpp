#pragma once
// A PersistenceStore that keeps what was stored (whole snapshots and events), lets a test wait for detached
// writes, or fails every call with a given message.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/world_model/store.hpp"

namespace ostrel::testing {

class RecordingStore : public world_model::PersistenceStore {
 public:
  // Every operation fails with this message when set.
  explicit RecordingStore(std::optional<std::string> fail_with = std::nullopt) : fail_with_(std::move(fail_with)) {}

  struct SavedSnapshot {
    world_model::Snapshot snapshot;
    std::int64_t taken_ms;
  };
  struct SavedTrace {
    std::string transcript;
    std::string payload;
    std::int64_t started_ms;
  };
  std::vector<SavedSnapshot> snapshots() const;
  std::vector<SavedTrace> trace_runs() const;
  std::vector<ambient::AmbientEvent> ambient_events() const;
  std::vector<std::int64_t> retention_cutoffs() const;
  // Number of calls that have finished (successful or failed).
  std::size_t calls() const;
  // Waits (up to 10 s) until `n` calls have finished; false when they did not.
  bool wait_for_calls(std::size_t n) const;

  kit::Task<kit::Status> save_snapshot(world_model::Snapshot snapshot, std::int64_t taken_ms) override;
  kit::Task<kit::Status> save_trace_run(std::string transcript, std::string payload, std::int64_t started_ms) override;
  kit::Task<kit::Status> apply_retention(std::int64_t cutoff_ms) override;
  kit::Task<kit::Result<std::vector<world_model::SnapshotRow>>> query_snapshots(std::int64_t, std::int64_t,
                                                                                std::uint32_t) override;
  kit::Task<kit::Result<std::vector<world_model::TraceRunRow>>> query_trace_runs(std::int64_t, std::int64_t,
                                                                                 std::uint32_t) override;
  kit::Task<kit::Status> insert_ambient(ambient::AmbientEvent event) override;
  kit::Task<kit::Result<std::vector<world_model::AmbientRow>>> query_ambient(std::int64_t, std::int64_t,
                                                                             std::optional<std::vector<std::string>>,
                                                                             std::uint32_t) override;
  kit::Task<kit::Result<std::uint64_t>> purge_ambient(std::optional<std::int64_t>) override;
  kit::Task<kit::Result<std::int64_t>> insert_task(std::string, std::string, std::int64_t) override;
  kit::Task<kit::Status> set_task_status(std::int64_t, std::string, std::string, std::int64_t) override;
  kit::Task<kit::Status> append_task_step(world_model::TaskStepRow) override;
  kit::Task<kit::Status> update_task_goal(std::int64_t, std::string) override;
  kit::Task<kit::Result<std::vector<world_model::TaskRow>>> list_tasks(std::optional<std::string>,
                                                                       std::uint32_t) override;
  kit::Task<kit::Result<std::vector<world_model::TaskStepRow>>> list_task_steps(std::int64_t, std::uint32_t) override;
  kit::Task<kit::Result<std::int64_t>> add_journal(std::string, std::optional<std::int64_t>, std::string,
                                                   std::int64_t) override;
  kit::Task<kit::Result<std::vector<world_model::JournalRow>>> query_journal(std::optional<std::string>,
                                                                             std::uint32_t) override;

 private:
  // Records one finished call; returns the configured failure, if any.
  kit::Status finish(std::function<void()> record = {});

  std::optional<std::string> fail_with_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::size_t calls_ = 0;
  std::vector<SavedSnapshot> snapshots_;
  std::vector<SavedTrace> traces_;
  std::vector<ambient::AmbientEvent> events_;
  std::vector<std::int64_t> cutoffs_;
};

}  // namespace ostrel::testing
