#pragma once
// Showing the user a place on the screen: a visible glide of the real pointer (screen.point), a parked pointer
// sprite with a label (screen.point.park), and dismissing parked sprites (screen.point.dismiss).
#include "core/tools/tool.hpp"

namespace ostrel::actuator::screen_point {

// {"x", "y", "label"?, "dwell_ms"?} → glides the real pointer there in 260 ms; never clicks.
class PointTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

// {"x", "y", "label"?, "narration"?} → a sprite flies from the pointer to the place and stays; data.session_id.
class ParkTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

// {"session_id"?, "all"?} → fades one parked sprite, or all of them.
class DismissTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::screen_point
