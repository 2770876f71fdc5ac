#include "core/agent/ledger.hpp"

#include <chrono>

#include <fmt/format.h>

#include "core/kit/background.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"

namespace ostrel::agent {

struct LedgerAccess {
  static TaskLedger::State& state(TaskLedger& l) { return *l.state_; }
  static std::shared_ptr<TaskLedger::State> shared_state(TaskLedger& l) { return l.state_; }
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

// Marks a queued operation as run however its task ends, finished or dropped with the runtime.
class Ran {
 public:
  Ran(std::shared_ptr<TaskLedger::State> st, std::shared_ptr<kit::Notify> next, std::shared_ptr<kit::Notify> caller)
      : st_(std::move(st)), next_(std::move(next)), caller_(std::move(caller)) {}
  Ran(Ran&& o) noexcept = default;
  Ran(const Ran&) = delete;
  ~Ran() {
    if (!st_) return;
    {
      std::lock_guard lock(st_->mu);
      --st_->queued;
    }
    next_->notify();
    caller_->notify();
  }

 private:
  std::shared_ptr<TaskLedger::State> st_;
  std::shared_ptr<kit::Notify> next_, caller_;
};

template <class Op>
kit::Task<void> run_queued(TaskLedger ledger, std::shared_ptr<kit::Notify> before, [[maybe_unused]] Ran ran, Op op) {
  if (before) {
    auto waiting = before->wait();
    co_await std::move(waiting);
  }
  try {
    auto running = op(ledger);  // named: g++ 12 mishandles a temporary task inside the co_await expression
    co_await std::move(running);
  } catch (const std::exception& e) {
    log::get("ostrel::ledger")->warn("ledger write failed: {}", e.what());
  }
}

kit::Task<void> wait_for(std::shared_ptr<kit::Notify> ran) { co_await ran->wait(); }

kit::Task<void> nothing() { co_return; }

// Queues `op` behind the ledger's earlier operations (see the header). `what` names it in the warning of a full
// backlog.
template <class Op>
kit::Task<void> enqueue(TaskLedger& ledger, std::string_view what, Op op) {
  auto st = LedgerAccess::shared_state(ledger);
  auto mine = kit::Notify::make(), told = kit::Notify::make();
  std::shared_ptr<kit::Notify> before;
  {
    std::lock_guard lock(st->mu);
    if (st->queued >= TaskLedger::kBacklog) {
      log::get("ostrel::ledger")->warn("{} not recorded: {} ledger writes already waiting", what, st->queued);
      return nothing();
    }
    ++st->queued;
    before = std::exchange(st->last, mine);
  }
  kit::spawn_write(run_queued(ledger, std::move(before), Ran(st, mine, told), std::move(op)));
  return wait_for(std::move(told));
}

kit::Task<void> record_step_now(TaskLedger ledger, std::optional<std::string> observation, std::string transcript,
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

kit::Task<void> close_task_now(TaskLedger ledger, std::optional<std::string> final_goal, std::string outcome,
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

kit::Task<void> abandon_task_now(TaskLedger ledger) {
  auto store = ledger.store();
  if (!store) co_return;
  auto task = take_open_task(ledger);
  if (!task) co_return;
  auto r = co_await store->set_task_status(*task, "abandoned", "", now_ms());
  if (!r) warn("task_close (abandon) failed: ", r.error());
}

kit::Task<void> add_learning_now(TaskLedger ledger, std::string app, std::string note) {
  auto store = ledger.store();
  if (!store) co_return;
  auto trimmed = text::trim(note);
  if (trimmed.empty()) co_return;
  auto task = ledger.open_task();
  auto r = co_await store->add_journal(text::trim(app), task, cut(trimmed, 500), now_ms());
  if (!r) warn("journal_append failed: ", r.error());
}

}  // namespace

kit::Task<void> record_step(TaskLedger ledger, std::optional<std::string> observation, std::string transcript,
                            std::string tool, nlohmann::json params, nlohmann::json result, bool ok) {
  if (!ledger.store()) return nothing();
  const std::string what = fmt::format("step {}", tool);
  return enqueue(ledger, what,
                 [observation = std::move(observation), transcript = std::move(transcript), tool = std::move(tool),
                  params = std::move(params), result = std::move(result), ok](TaskLedger l) mutable {
                   return record_step_now(std::move(l), std::move(observation), std::move(transcript),
                                          std::move(tool), std::move(params), std::move(result), ok);
                 });
}

kit::Task<void> close_task(TaskLedger ledger, std::optional<std::string> final_goal, std::string outcome,
                           bool success) {
  if (!ledger.store()) return nothing();
  return enqueue(ledger, "task close",
                 [final_goal = std::move(final_goal), outcome = std::move(outcome), success](TaskLedger l) mutable {
                   return close_task_now(std::move(l), std::move(final_goal), std::move(outcome), success);
                 });
}

kit::Task<void> abandon_task(TaskLedger ledger) {
  if (!ledger.store()) return nothing();
  return enqueue(ledger, "task abandon", [](TaskLedger l) { return abandon_task_now(std::move(l)); });
}

kit::Task<void> add_learning(TaskLedger ledger, std::string app, std::string note) {
  if (!ledger.store()) return nothing();
  return enqueue(ledger, "learning", [app = std::move(app), note = std::move(note)](TaskLedger l) mutable {
    return add_learning_now(std::move(l), std::move(app), std::move(note));
  });
}

}  // namespace ledger
}  // namespace ostrel::agent
