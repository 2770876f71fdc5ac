#pragma once
// system.volume (master level and mute of the default playback device, checked afterwards) and system.lock.
#include <expected>
#include <memory>

#include "core/tools/tool.hpp"
#include "platform/audio.hpp"
#include "daemon/tools/screen/screen_capture.hpp"

namespace ostrel::actuator::system {

// The default render endpoint's volume control; blocking (COM calls).
std::expected<std::unique_ptr<platform::EndpointVolume>, IoError> endpoint_volume();

class VolumeTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
};

// Needs the user's confirmation (the catalogue's flag); the dispatcher asks before it calls.
class LockTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  boost::asio::awaitable<tools::Verification> verify(const tools::Json& params, tools::ToolContext& ctx,
                                                     const tools::ToolOutput& output) override;
};

}  // namespace ostrel::actuator::system
