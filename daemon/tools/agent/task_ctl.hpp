#pragma once
// task.start, task.steer, task.stop and task.status: the speech model's handles on the background task.
#include "core/tools/tool.hpp"

namespace ostrel::actuator::task_ctl {

#define OSTREL_TASK_CTL_TOOL(Name)                                                                              \
  class Name : public tools::Tool {                                                                             \
   public:                                                                                                      \
    using Tool::Tool;                                                                                           \
    boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override; \
  };
OSTREL_TASK_CTL_TOOL(TaskStartTool)
OSTREL_TASK_CTL_TOOL(TaskSteerTool)
OSTREL_TASK_CTL_TOOL(TaskStopTool)
OSTREL_TASK_CTL_TOOL(TaskStatusTool)
#undef OSTREL_TASK_CTL_TOOL

}  // namespace ostrel::actuator::task_ctl
