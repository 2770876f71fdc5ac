#pragma once
// Synthetic keyboard input for the window that has the keyboard focus: key names, chords and text, and the
// target-application guard of the keyboard tools. input.key, input.shortcut and input.type.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::input {

// A failed injection: invalid input with its own text, a system error that reads as the system's message
// for the last error code followed by " (os error {code})", or typing stopped part-way (the call was abandoned,
// or another window came to the front).
struct InputError {
  enum class Kind { InvalidInput, System, Cancelled, WindowChanged };
  Kind kind = Kind::InvalidInput;
  std::string message;
  bool operator==(const InputError&) const = default;
};

// The virtual key of a key name ("enter", "f5", ...) or of a single character on the current layout.
std::optional<std::uint16_t> key_code(std::string_view name);
// The virtual key of a modifier name ("ctrl", "alt", "shift", "win", ...).
std::optional<std::uint16_t> modifier_code(std::string_view name);

// Blocking. A chord such as "ctrl+shift+t" in one SendInput call: modifiers down in order, the key down and up,
// the modifiers up in reverse order. Unknown modifiers are dropped; an unknown key sends nothing.
std::expected<void, InputError> send_combo(std::string_view combo);
// What a typing run checks before each chunk it sends. Keys that land after their call gave up, or in a window
// that came to the front meanwhile, cannot be taken back; chunks already sent stay sent.
struct TypingGuard {
  // Set once nobody waits for the call any more: the rest of the text is dropped.
  std::shared_ptr<std::atomic<bool>> cancel;
  // The window the keys are meant for: typing stops once another one has the foreground.
  std::optional<std::uint64_t> window;
};

// Blocking. Types the text as Unicode key records in chunks of 8 records, 2 ms apart, or pastes it through the
// clipboard when it holds a line feed or more than 40 characters (the clipboard's text restored afterwards).
// Returns "type" or "paste", or WindowChanged when the guard's window is gone at the end. The waits go through
// the program's clock.
std::expected<std::string, InputError> type_text(std::string_view text, const TypingGuard& guard = {});
// The guard's verdict now: Cancelled, WindowChanged (its text counts `done` of `total` characters), or nothing.
std::optional<InputError> typing_stopped(const TypingGuard& guard, std::size_t done, std::size_t total);

// Whether the foreground executable's file name contains the target (ASCII case ignored).
bool matches_target(std::string_view foreground_exe, std::string_view target);
// The refusal of a keyboard tool while another application is in front.
tools::ToolOutput wrong_window_output(std::string_view target, std::optional<std::string_view> foreground_exe);

// {"key", "targetApp"?} → one key pressed; data {"foreground_app", "key"}.
class InputKeyTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
};

// {"combo", "targetApp"?} → one chord; data {"combo", "foreground_app"}.
class InputShortcutTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
};

// {"text", "targetApp"?} → typed or pasted; data {"chars", "foreground_app", "method"}. The check reads the
// focused control back.
class InputTypeTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
};

}  // namespace ostrel::actuator::input
