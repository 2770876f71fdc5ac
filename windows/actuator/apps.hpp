#pragma once
// The application tools: app.focus and app.close.
#include "core/tools/tool.hpp"

namespace ostrel::actuator::apps {

// {"appName"} → the application's window in front; ok false with {"app", "foreground_blocked"} when the
// foreground lock refused.
class FocusTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
};

// {"appName"} → WM_CLOSE to the application's window, as its close button; the verification waits for it.
class CloseTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
};

}  // namespace ostrel::actuator::apps
