#include "daemon/tools/system/brightness.hpp"

#include <fmt/format.h>

#include "core/log.hpp"

namespace ostrel::actuator::brightness {

boost::asio::awaitable<tools::ToolResult> BrightnessTool::call(const tools::Json& params, tools::ToolContext&) {
  if (!params.is_object() || !params.contains("action") || !params["action"].is_string())
    co_return std::unexpected(tools::ToolError::bad_params("system.brightness requires action"));
  const std::string action = params["action"].get<std::string>();
  if (action != "up" && action != "down" && action != "set")
    co_return std::unexpected(tools::ToolError::bad_params(fmt::format("system.brightness: unknown action {}", action)));
  log::get("ostrel::actuator")->debug("system.brightness stub: {}", action);
  tools::ToolOutput out = tools::ToolOutput::failure("", "system.brightness not implemented yet (TODO N3.x)");
  co_return out;
}

boost::asio::awaitable<tools::Verification> BrightnessTool::verify(const tools::Json&, tools::ToolContext&,
                                                                   const tools::ToolOutput&) {
  co_return tools::Verification::not_checked("brightness dispatch is a stub; real WMI impl in N3.x");
}

}  // namespace ostrel::actuator::brightness
