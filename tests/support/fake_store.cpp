#include "tests/support/fake_store.hpp"

#include <algorithm>

namespace ostrel::testing {

namespace {
kit::Error io_error() { return kit::Error("disk I/O error"); }
}  // namespace

void FakeStore::fail(std::string op) {
  std::lock_guard lock(mu);
  failing_.insert(std::move(op));
}
void FakeStore::heal(const std::string& op) {
  std::lock_guard lock(mu);
  failing_.erase(op);
}
std::vector<std::string> FakeStore::calls() const {
  std::lock_guard lock(mu);
  return calls_;
}
bool FakeStore::enter(const std::string& op) {
  std::lock_guard lock(mu);
  calls_.push_back(op);
  return failing_.contains(op);
}

kit::Task<kit::Status> FakeStore::save_snapshot(world_model::Snapshot, std::int64_t taken_ms) {
  if (enter("save_snapshot")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  snapshots.push_back({static_cast<std::uint64_t>(taken_ms), ""});
  co_return kit::Status{};
}
kit::Task<kit::Status> FakeStore::save_trace_run(std::string transcript, std::string payload, std::int64_t started_ms) {
  if (enter("save_trace_run")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  trace_runs.push_back({static_cast<std::uint64_t>(started_ms), std::move(transcript), std::move(payload)});
  co_return kit::Status{};
}
kit::Task<kit::Status> FakeStore::apply_retention(std::int64_t) {
  if (enter("apply_retention")) co_return std::unexpected(io_error());
  co_return kit::Status{};
}
kit::Task<kit::Result<std::vector<world_model::SnapshotRow>>> FakeStore::query_snapshots(std::int64_t, std::int64_t,
                                                                                         std::uint32_t) {
  if (enter("query_snapshots")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  co_return snapshots;
}
kit::Task<kit::Result<std::vector<world_model::TraceRunRow>>> FakeStore::query_trace_runs(std::int64_t, std::int64_t,
                                                                                          std::uint32_t) {
  if (enter("query_trace_runs")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  co_return trace_runs;
}
kit::Task<kit::Status> FakeStore::insert_ambient(ambient::AmbientEvent) {
  if (enter("insert_ambient")) co_return std::unexpected(io_error());
  co_return kit::Status{};
}
kit::Task<kit::Result<std::vector<world_model::AmbientRow>>> FakeStore::query_ambient(
    std::int64_t, std::int64_t, std::optional<std::vector<std::string>>, std::uint32_t) {
  if (enter("query_ambient")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  co_return ambient;
}
kit::Task<kit::Result<std::uint64_t>> FakeStore::purge_ambient(std::optional<std::int64_t>) {
  if (enter("purge_ambient")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  auto n = ambient.size();
  ambient.clear();
  co_return n;
}
kit::Task<kit::Result<std::int64_t>> FakeStore::insert_task(std::string goal, std::string mode, std::int64_t now_ms) {
  if (enter("insert_task")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  world_model::TaskRow row;
  row.id = static_cast<std::int64_t>(tasks.size()) + 1;
  row.created_ms = row.updated_ms = static_cast<std::uint64_t>(now_ms);
  row.goal = std::move(goal);
  row.mode = std::move(mode);
  row.status = "active";
  tasks.push_back(row);
  co_return row.id;
}
kit::Task<kit::Status> FakeStore::set_task_status(std::int64_t id, std::string status, std::string outcome,
                                                  std::int64_t updated_ms) {
  if (enter("set_task_status")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  for (auto& t : tasks) {
    if (t.id == id) {
      t.status = std::move(status);
      t.outcome = std::move(outcome);
      t.updated_ms = static_cast<std::uint64_t>(updated_ms);
    }
  }
  co_return kit::Status{};
}
kit::Task<kit::Status> FakeStore::append_task_step(world_model::TaskStepRow step) {
  if (enter("append_task_step")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  steps.push_back(std::move(step));
  co_return kit::Status{};
}
kit::Task<kit::Status> FakeStore::update_task_goal(std::int64_t id, std::string goal) {
  if (enter("update_task_goal")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  for (auto& t : tasks)
    if (t.id == id) t.goal = goal;
  co_return kit::Status{};
}
kit::Task<kit::Result<std::vector<world_model::TaskRow>>> FakeStore::list_tasks(std::optional<std::string> status,
                                                                                std::uint32_t limit) {
  if (enter("list_tasks")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  std::vector<world_model::TaskRow> out;
  for (auto& t : tasks)
    if (!status || t.status == *status) out.push_back(t);
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.updated_ms > b.updated_ms; });
  if (out.size() > limit) out.resize(limit);
  co_return out;
}
kit::Task<kit::Result<std::vector<world_model::TaskStepRow>>> FakeStore::list_task_steps(std::int64_t task_id,
                                                                                         std::uint32_t limit) {
  if (enter("list_task_steps")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  std::vector<world_model::TaskStepRow> out;
  for (auto& s : steps)
    if (s.task_id == task_id) out.push_back(s);
  std::stable_sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.seq < b.seq; });
  if (out.size() > limit) out.resize(limit);
  co_return out;
}
kit::Task<kit::Result<std::int64_t>> FakeStore::add_journal(std::string app, std::optional<std::int64_t> task_id,
                                                            std::string note, std::int64_t ts_ms) {
  if (enter("add_journal")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  world_model::JournalRow row;
  row.id = static_cast<std::int64_t>(journal.size()) + 1;
  row.ts_ms = static_cast<std::uint64_t>(ts_ms);
  row.app = std::move(app);
  row.task_id = task_id;
  row.note = std::move(note);
  journal.push_back(row);
  co_return row.id;
}
kit::Task<kit::Result<std::vector<world_model::JournalRow>>> FakeStore::query_journal(std::optional<std::string>,
                                                                                      std::uint32_t) {
  if (enter("query_journal")) co_return std::unexpected(io_error());
  std::lock_guard lock(mu);
  co_return journal;
}

}  // namespace ostrel::testing
