#pragma once
// The application tools: app.open, app.focus and app.close.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::apps {

// The DevTools port Chrome is started with for the browser tools.
inline constexpr std::uint16_t kChromeDebugPort = 9222;

// The shell's "open" verb on `file` with command-line `parameters`; on a shell code of 32 or less the text
// "ShellExecuteW(open, {file}) failed: code {code}". A bare name is handed over as the program the system finds
// by that name (never a file of the working folder); one it does not find fails with the shell's "not found"
// code (2). Blocks until the shell has handed the request on.
std::expected<void, std::string> shell_open(std::string_view file, std::string_view parameters);

// {"appName"} → the shell starts the application; the call waits up to 3 s for its window and brings it to the
// front, and for Chrome up to 5 s more for its debugging port. Paths, protocols, command interpreters and names
// of files that run code (other than a program the system finds by its name) open only after the user's yes.
class OpenTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
  // The port Chrome is told to open and that the call waits for (a test points it at a listener of its own).
  void set_debug_port(std::uint16_t port) { port_ = port; }

 private:
  std::uint16_t port_ = kChromeDebugPort;
};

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
