#pragma once
// The seven playback tools (media.toggle, .play, .pause, .next, .prev, .status, .position): one tool type that
// acts on the part of its own name after "media.", on the session media.switch chose while it is listed, else
// on the system's current session. With no session at all they answer with a hint drawn from the last media
// call in the turn trace.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/tools/tool.hpp"
#include "daemon/tools/system/media_sessions.hpp"

namespace ostrel::actuator::media {

using media_sessions::Session;

// The pause between a transport request and reading the state again.
inline constexpr std::chrono::milliseconds kSettle{150};

// The blocking work of one call: the manager, the session, the action.
tools::ToolResult control(std::string_view action);
// play, pause, next, prev.
tools::ToolResult transport(const Session& session, std::string_view action);
tools::ToolResult toggle(const Session& session);
tools::ToolOutput status(const Session& session);
tools::ToolOutput position(const Session& session);
tools::ToolOutput action_result(std::string_view action, bool accepted, const std::string& from, const std::string& to);
std::string playback_name(const Session& session);

// The newest qualifying media call of a trace tail within the last 600 seconds of `now_s`, as hint text.
std::optional<std::string> hint_from(std::string_view tail, std::uint64_t now_s);
// The answer when there is no session, with the hint from `trace.jsonl`.
tools::ToolOutput no_session_hint();

class MediaTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::media
