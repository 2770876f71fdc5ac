#pragma once
// Clipboard text for the tools, the side panel's copy button and the input tools' paste: clipboard.write and
// clipboard.read.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::clipboard {

// The most UTF-16 units a read takes when no zero unit comes earlier (2^20 + 1).
inline constexpr std::size_t kMaxReadUnits = 1'048'577;

// Blocking; holds the clipboard only between its open and close and never waits for it. Errors are I/O error
// texts ("Access is denied. (os error 5)" while another program holds it open).
std::expected<void, std::string> set_text(std::string_view text);
// The clipboard's text; unpaired surrogates read as U+FFFD. Fails when it holds no text.
std::expected<std::string, std::string> get_text();
// Whether the clipboard holds something other than text (an image, copied files), which a paste by typing
// would not carry over.
bool holds_non_text();

// {"text": string} → replaces the clipboard's text; data {"chars", "previous_clipboard"}. The undo tool reads
// "previous_clipboard" back to restore what was there.
class ClipboardWriteTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
};

// No parameters → data {"text"}.
class ClipboardReadTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::clipboard
