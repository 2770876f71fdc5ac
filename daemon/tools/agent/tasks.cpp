#include "daemon/tools/agent/tasks.hpp"

#include <algorithm>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/text.hpp"

namespace ostrel::actuator::tasks {

namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;

constexpr std::uint32_t kDefaultLimit = 5;
constexpr std::uint32_t kMaxLimit = 20;
constexpr std::uint32_t kRecallWindow = 20;
constexpr std::uint32_t kStepsShown = 50;

const Json* member(const Json& params, const char* name) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(name);
  return it == params.end() ? nullptr : &*it;
}

std::optional<std::string> string_param(const Json& params, const char* name) {
  const Json* v = member(params, name);
  if (!v || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

}  // namespace

std::uint32_t limit_param(const Json& params) {
  const Json* v = member(params, "limit");
  if (!v) return kDefaultLimit;
  if (v->is_number_unsigned()) return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(v->get<std::uint64_t>(), 1, kMaxLimit));
  if (v->is_number_integer()) {
    auto n = v->get<std::int64_t>();
    return n < 0 ? kDefaultLimit : static_cast<std::uint32_t>(std::clamp<std::int64_t>(n, 1, kMaxLimit));
  }
  return kDefaultLimit;
}

boost::asio::awaitable<tools::ToolResult> TaskRecallTool::call(const Json& params, tools::ToolContext&) {
  std::optional<std::int64_t> id;
  if (const Json* v = member(params, "id"); v && v->is_number_integer()) {
    if (!v->is_number_unsigned() || v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
      id = v->get<std::int64_t>();
  }

  if (id) {
    auto listing = store_->list_tasks(std::nullopt, kRecallWindow);
    auto tasks = co_await std::move(listing);
    if (!tasks) co_return std::unexpected(ToolError::external(fmt::format("read tasks: {}", tasks.error().chain())));
    auto found = std::ranges::find_if(*tasks, [&](const world_model::TaskRow& t) { return t.id == *id; });
    if (found == tasks->end())
      co_return ToolOutput::failure({}, fmt::format("No task with id {} in the recent ledger.", *id));
    auto reading = store_->list_task_steps(*id, kStepsShown);
    auto steps = co_await std::move(reading);
    if (!steps) co_return std::unexpected(ToolError::external(fmt::format("read steps: {}", steps.error().chain())));
    Json shown = Json::array();
    for (const auto& s : *steps) {
      shown.push_back(Json{{"seq", s.seq},
                           {"tool", s.tool},
                           {"ok", s.ok},
                           {"params", s.params},
                           {"result", s.result},
                           {"observation", s.observation}});
    }
    Json task{{"id", found->id},         {"goal", found->goal},       {"mode", found->mode},
              {"status", found->status}, {"outcome", found->outcome}, {"updated_ms", found->updated_ms}};
    auto summary = fmt::format("Recalled task {} with {} steps.", *id, steps->size());
    co_return ToolOutput::success(std::move(summary), Json{{"task", std::move(task)}, {"steps", std::move(shown)}});
  }

  auto status = string_param(params, "status");
  auto listing = store_->list_tasks(status, limit_param(params));
  auto tasks = co_await std::move(listing);
  if (!tasks) co_return std::unexpected(ToolError::external(fmt::format("read tasks: {}", tasks.error().chain())));
  Json list = Json::array();
  for (const auto& t : *tasks) {
    list.push_back(Json{{"id", t.id},
                        {"goal", t.goal},
                        {"status", t.status},
                        {"outcome", t.outcome},
                        {"updated_ms", t.updated_ms}});
  }
  auto summary = fmt::format("Recalled {} task(s){}.", tasks->size(),
                             status ? fmt::format(" with status {}", *status) : std::string());
  co_return ToolOutput::success(std::move(summary), Json{{"tasks", std::move(list)}});
}

boost::asio::awaitable<tools::ToolResult> JournalRecallTool::call(const Json& params, tools::ToolContext&) {
  std::optional<std::string> app = string_param(params, "app");
  if (app && text::is_blank(*app)) app.reset();
  auto querying = store_->query_journal(app, limit_param(params));
  auto rows = co_await std::move(querying);
  if (!rows) co_return std::unexpected(ToolError::external(fmt::format("read journal: {}", rows.error().chain())));
  Json entries = Json::array();
  for (const auto& r : *rows) entries.push_back(Json{{"app", r.app}, {"note", r.note}, {"ts_ms", r.ts_ms}});
  auto summary = fmt::format("Recalled {} journal entr{}{}.", rows->size(), rows->size() == 1 ? "y" : "ies",
                             app ? fmt::format(" for {}", *app) : std::string());
  co_return ToolOutput::success(std::move(summary), Json{{"entries", std::move(entries)}});
}

}  // namespace ostrel::actuator::tasks
