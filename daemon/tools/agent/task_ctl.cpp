#include "daemon/tools/agent/task_ctl.hpp"

#include <fmt/format.h>

#include "core/config_file.hpp"
#include "core/text.hpp"
#include "daemon/tools/agent/task_manager.hpp"

namespace ostrel::actuator::task_ctl {

namespace {

using tools::Json;
using tools::ToolOutput;

// A parameter of another type counts as absent.
std::string text_param(const Json& params, const char* name) {
  if (!params.is_object()) return {};
  auto it = params.find(name);
  return it != params.end() && it->is_string() ? it->get<std::string>() : std::string();
}

ToolOutput refused(std::string error) { return ToolOutput::failure({}, std::move(error)); }

}  // namespace

boost::asio::awaitable<tools::ToolResult> TaskStartTool::call(const Json& params, tools::ToolContext&) {
  const std::string goal = text_param(params, "goal");
  auto started = task_manager::start(goal);
  if (!started) co_return refused(started.error());
  co_return ToolOutput::success(fmt::format(
      "Background task started: {}. Progress will arrive as [TASK] events \u2014 tell the user it's underway in one "
      "short sentence.",
      config_file::quote(goal)));
}

boost::asio::awaitable<tools::ToolResult> TaskSteerTool::call(const Json& params, tools::ToolContext&) {
  const std::string instruction = text_param(params, "instruction");
  if (text::is_blank(instruction)) co_return refused("task.steer needs a non-empty instruction");
  switch (task_manager::steer(instruction)) {
    case task_manager::SteerResult::Applied:
      co_return ToolOutput::success(
          fmt::format("Steering applied to the running task: {}.", config_file::quote(instruction)));
    case task_manager::SteerResult::Echo:
      co_return refused(
          "rejected: that instruction is the task's OWN progress narration echoed back, not the user. task.steer is "
          "ONLY for things the USER actually said \u2014 do not re-send [TASK] events as steering.");
    case task_manager::SteerResult::NoTask: break;
  }
  co_return refused(
      "no background task is running \u2014 nothing to steer (use task.start, or handle the request directly)");
}

boost::asio::awaitable<tools::ToolResult> TaskStopTool::call(const Json&, tools::ToolContext&) {
  if (!task_manager::stop()) co_return refused("no background task is running");
  co_return ToolOutput::success("Stop requested \u2014 the task will halt before its next step.");
}

boost::asio::awaitable<tools::ToolResult> TaskStatusTool::call(const Json&, tools::ToolContext&) {
  Json status = task_manager::status_json();
  auto running = status.find("running");
  const bool busy = running != status.end() && running->is_boolean() && running->get<bool>();
  co_return ToolOutput::success(busy ? "A background task is running \u2014 details in data."
                                     : "No background task is running.",
                                std::move(status));
}

}  // namespace ostrel::actuator::task_ctl
