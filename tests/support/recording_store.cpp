#include "tests/support/recording_store.hpp"

#include <chrono>

namespace ostrel::testing {

using namespace world_model;

kit::Status RecordingStore::finish(std::function<void()> record) {
  {
    std::lock_guard lock(mu_);
    if (!fail_with_ && record) record();
    ++calls_;
  }
  cv_.notify_all();
  if (fail_with_) return kit::fail(*fail_with_);
  return {};
}

template <class T>
static kit::Result<T> value_or_fail(const kit::Status& st, T v = {}) {
  if (!st) return std::unexpected(st.error());
  return v;
}

std::vector<RecordingStore::SavedSnapshot> RecordingStore::snapshots() const {
  std::lock_guard lock(mu_);
  return snapshots_;
}
std::vector<RecordingStore::SavedTrace> RecordingStore::trace_runs() const {
  std::lock_guard lock(mu_);
  return traces_;
}
std::vector<ambient::AmbientEvent> RecordingStore::ambient_events() const {
  std::lock_guard lock(mu_);
  return events_;
}
std::vector<std::int64_t> RecordingStore::retention_cutoffs() const {
  std::lock_guard lock(mu_);
  return cutoffs_;
}
std::size_t RecordingStore::calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}
bool RecordingStore::wait_for_calls(std::size_t n) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return calls_ >= n; });
}

kit::Task<kit::Status> RecordingStore::save_snapshot(Snapshot snapshot, std::int64_t taken_ms) {
  co_return finish([&] { snapshots_.push_back({std::move(snapshot), taken_ms}); });
}
kit::Task<kit::Status> RecordingStore::save_trace_run(std::string transcript, std::string payload, std::int64_t started_ms) {
  co_return finish([&] { traces_.push_back({std::move(transcript), std::move(payload), started_ms}); });
}
kit::Task<kit::Status> RecordingStore::apply_retention(std::int64_t cutoff_ms) {
  co_return finish([&] { cutoffs_.push_back(cutoff_ms); });
}
kit::Task<kit::Result<std::vector<SnapshotRow>>> RecordingStore::query_snapshots(std::int64_t, std::int64_t,
                                                                            std::uint32_t) {
  co_return value_or_fail<std::vector<SnapshotRow>>(finish());
}
kit::Task<kit::Result<std::vector<TraceRunRow>>> RecordingStore::query_trace_runs(std::int64_t, std::int64_t,
                                                                             std::uint32_t) {
  co_return value_or_fail<std::vector<TraceRunRow>>(finish());
}
kit::Task<kit::Status> RecordingStore::insert_ambient(ambient::AmbientEvent event) {
  co_return finish([&] { events_.push_back(std::move(event)); });
}
kit::Task<kit::Result<std::vector<AmbientRow>>> RecordingStore::query_ambient(std::int64_t, std::int64_t,
                                                                         std::optional<std::vector<std::string>>,
                                                                         std::uint32_t) {
  co_return value_or_fail<std::vector<AmbientRow>>(finish());
}
kit::Task<kit::Result<std::uint64_t>> RecordingStore::purge_ambient(std::optional<std::int64_t>) {
  co_return value_or_fail<std::uint64_t>(finish());
}
kit::Task<kit::Result<std::int64_t>> RecordingStore::insert_task(std::string, std::string, std::int64_t) {
  co_return value_or_fail<std::int64_t>(finish(), 1);
}
kit::Task<kit::Status> RecordingStore::set_task_status(std::int64_t, std::string, std::string, std::int64_t) {
  co_return finish();
}
kit::Task<kit::Status> RecordingStore::append_task_step(TaskStepRow) { co_return finish(); }
kit::Task<kit::Status> RecordingStore::update_task_goal(std::int64_t, std::string) { co_return finish(); }
kit::Task<kit::Result<std::vector<TaskRow>>> RecordingStore::list_tasks(std::optional<std::string>, std::uint32_t) {
  co_return value_or_fail<std::vector<TaskRow>>(finish());
}
kit::Task<kit::Result<std::vector<TaskStepRow>>> RecordingStore::list_task_steps(std::int64_t, std::uint32_t) {
  co_return value_or_fail<std::vector<TaskStepRow>>(finish());
}
kit::Task<kit::Result<std::int64_t>> RecordingStore::add_journal(std::string, std::optional<std::int64_t>, std::string,
                                                            std::int64_t) {
  co_return value_or_fail<std::int64_t>(finish(), 1);
}
kit::Task<kit::Result<std::vector<JournalRow>>> RecordingStore::query_journal(std::optional<std::string>, std::uint32_t) {
  co_return value_or_fail<std::vector<JournalRow>>(finish());
}

}  // namespace ostrel::testing
