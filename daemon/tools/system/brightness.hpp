#pragma once
// system.brightness: declared and offered, but the screen brightness is not reachable yet; it says so.
#include "core/tools/tool.hpp"

namespace ostrel::actuator::brightness {

class BrightnessTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
};

}  // namespace ostrel::actuator::brightness
