#include "core/context_layer/providers/task_recap.hpp"

#include <fmt/format.h>

#include "core/kit/clock.hpp"

namespace ostrel::context_layer::task_recap {

std::string age_text(std::uint64_t age_ms) {
  if (age_ms < 120'000) return fmt::format("{} s ago", age_ms / 1000);
  if (age_ms < 7'200'000) return fmt::format("{} min ago", age_ms / 60'000);
  return fmt::format("{} h ago", age_ms / 3'600'000);
}

TaskRecapProvider::TaskRecapProvider(world_model::StoreHandle store) : store_(std::move(store)) {}

kit::Task<ContextSection> TaskRecapProvider::gather(bool) {
  ContextSection empty{"", name(), 0, 3};
  if (!store_) co_return empty;
  std::optional<std::string> status = "active";
  auto tasks = co_await store_->list_tasks(std::move(status), 1);
  if (!tasks || tasks->empty()) co_return empty;
  const auto task = std::move(tasks->front());

  const std::int64_t now = kit::now_ms();
  const std::uint64_t now_u = now > 0 ? static_cast<std::uint64_t>(now) : 0;
  const std::uint64_t age = now_u > task.updated_ms ? now_u - task.updated_ms : 0;
  if (age > kMaxAgeMs) co_return empty;

  // Counted over every step, so that the count is the task's own and the last step is its newest.
  auto tally = co_await store_->tally_task_steps(task.id);
  const std::uint64_t n = tally ? tally->count : 0;
  std::string last = "no steps were completed";
  if (n > 0 && tally->last) {
    const auto& s = *tally->last;
    last = fmt::format("last step: {} ({}){}", s.tool, s.ok ? "ok" : "FAILED",
                       s.observation.empty() ? "" : " — " + s.observation);
  }
  auto body = fmt::format(
      "UNFINISHED TASK ({}, task id {}): \"{}\" — {} step(s) done; {}. If the user's request relates to this, offer "
      "to continue it (use task.recall with id {} for the full step log). If they start something new, just "
      "proceed — do not nag about this.",
      age_text(age), task.id, task.goal, n, last, task.id);
  co_return ContextSection{std::move(body), name(), 700, 1};
}

}  // namespace ostrel::context_layer::task_recap
