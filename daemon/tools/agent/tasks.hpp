#pragma once
// task.recall and journal.recall: the task ledger's tasks with their steps, and the journal of learnings.
#include <cstdint>

#include "core/tools/tool.hpp"
#include "core/world_model/store.hpp"

namespace ostrel::actuator::tasks {

// "limit" as both tools read it: 1..20, 5 when absent, negative, fractional or of another type; 20 from 2^32 on.
std::uint32_t limit_param(const tools::Json& params);

class TaskRecallTool : public tools::Tool {
 public:
  TaskRecallTool(tools::ToolSpec spec, world_model::StoreHandle store) : Tool(std::move(spec)), store_(std::move(store)) {}
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;

 private:
  world_model::StoreHandle store_;
};

class JournalRecallTool : public tools::Tool {
 public:
  JournalRecallTool(tools::ToolSpec spec, world_model::StoreHandle store)
      : Tool(std::move(spec)), store_(std::move(store)) {}
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;

 private:
  world_model::StoreHandle store_;
};

}  // namespace ostrel::actuator::tasks
