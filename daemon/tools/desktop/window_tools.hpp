#pragma once
// The window tools: windows.list, and the state and arrangement of one window (window.maximize,
// window.minimize, window.snap, window.switch).
#include "core/tools/tool.hpp"

namespace ostrel::actuator::windows_list {

// {"limit"?} → data {"rows_returned", "total_seen", "windows": [{"exe", "hwnd", "minimized", "monitor_index",
// "title"}]}; always ok.
class WindowsListTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::windows_list

namespace ostrel::actuator::window {

// {"appName"?}: the named application's window, else the foreground window.
class MaximizeTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
};

class MinimizeTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
};

// {"direction", "appName"?}: a half of the work area, a centred window, restore or maximise.
class SnapTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

// Alt+Tab.
class SwitchTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
};

}  // namespace ostrel::actuator::window
