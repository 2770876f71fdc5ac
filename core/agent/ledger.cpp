#include "core/agent/ledger.hpp"

#include <chrono>

#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"

namespace ostrel::agent {

struct LedgerAccess {
  static TaskLedger::State& state(TaskLedger& l) { return *l.state_; }
};

TaskLedger::TaskLedger(world_model::StoreHandle store)
    : store_(std::move(store)), state_(std::make_shared<State>()) {}

std::optional<std::int64_t> TaskLedger::open_task() const {
  std::lock_guard lock(state_->mu);
  return state_->open_task;
}

namespace ledger {

namespace {

std::int64_t now_ms() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

std::string cut(std::string_view s, std::size_t n) { return std::string(text::utf8_prefix(s, n)); }

// Takes the open task away: from here on the ledger has none.
std::optional<std::int64_t> take_open_task(TaskLedger& ledger) {
  auto& st = LedgerAccess::state(ledger);
  std::lock_guard lock(st.mu);
  return std::exchange(st.open_task, std::nullopt);
}

void warn(std::string_view prefix, const kit::Error& e) {
  log::get("ostrel::ledger")->warn("{}{}", prefix, e.chain());
}

}  // namespace

kit::Task<void> record_step(TaskLedger ledger, std::optional<std::string> observation, std::string transcript,
                            std::string tool, nlohmann::json params, nlohmann::json result, bool ok) {
  auto store = ledger.store();
  if (!store) co_return;
  auto& st = LedgerAccess::state(ledger);
  std::int64_t now = now_ms();
  std::optional<std::int64_t> task;
  std::uint32_t seq = 1;
  {
    std::lock_guard lock(st.mu);
    task = st.open_task;
    seq = st.next_seq;
  }
  if (!task) {
    std::string goal = secrets::mask(text::trim(transcript));
    if (goal.empty()) goal = "(no transcript)";
    auto id = co_await store->insert_task(goal, "act", now);
    if (!id) {
      warn("task_open failed: ", id.error());
      co_return;
    }
    task = *id;
    seq = 1;
    // Open from here on: an end that comes while the step is written closes it.
    std::lock_guard lock(st.mu);
    st.open_task = task;
    st.next_seq = seq;
  }
  world_model::TaskStepRow row;
  row.task_id = *task;
  row.seq = seq;
  row.ts_ms = static_cast<std::uint64_t>(now);
  // Masked before the cut, so that no part of a secret the model quoted is kept.
  secrets::mask(params);
  secrets::mask(result);
  row.tool = std::move(tool);
  row.params = cut(params.dump(), 600);
  row.ok = ok;
  row.result = cut(result.dump(), 800);
  row.observation = secrets::mask(observation.value_or(""));
  auto appended = co_await store->append_task_step(std::move(row));
  if (!appended) warn("task_step_append failed: ", appended.error());
  // A task closed meanwhile stays closed.
  std::lock_guard lock(st.mu);
  if (st.open_task == task) st.next_seq = seq + 1;
}

kit::Task<void> close_task(TaskLedger ledger, std::optional<std::string> final_goal, std::string outcome,
                           bool success) {
  auto store = ledger.store();
  if (!store) co_return;
  auto task = take_open_task(ledger);
  if (!task) co_return;
  if (final_goal) {
    auto goal = secrets::mask(text::trim(*final_goal));
    if (!goal.empty()) {
      auto r = co_await store->update_task_goal(*task, cut(goal, 300));
      if (!r) warn("task_set_goal failed: ", r.error());
    }
  }
  auto r = co_await store->set_task_status(*task, success ? "done" : "failed", cut(secrets::mask(std::move(outcome)), 400), now_ms());
  if (!r) warn("task_close failed: ", r.error());
}

kit::Task<void> abandon_task(TaskLedger ledger) {
  auto store = ledger.store();
  if (!store) co_return;
  auto task = take_open_task(ledger);
  if (!task) co_return;
  auto r = co_await store->set_task_status(*task, "abandoned", "", now_ms());
  if (!r) warn("task_close (abandon) failed: ", r.error());
}

kit::Task<void> add_learning(TaskLedger ledger, std::string app, std::string note) {
  auto store = ledger.store();
  if (!store) co_return;
  auto trimmed = text::trim(note);
  if (trimmed.empty()) co_return;
  auto task = ledger.open_task();
  auto r = co_await store->add_journal(text::trim(app), task, cut(trimmed, 500), now_ms());
  if (!r) warn("journal_append failed: ", r.error());
}

}  // namespace ledger
}  // namespace ostrel::agent
