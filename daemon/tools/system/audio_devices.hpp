#pragma once
// audio.devices and audio.switch: declared and offered, but switching output devices is switched off; both
// say so.
#include <string_view>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::audio_devices {

// The one answer of both tools.
inline constexpr std::string_view kDisabledText =
    "audio.devices/switch temporarily disabled — the audio-device module is waiting for a repair.";

class AudioDevicesTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

class AudioSwitchTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::audio_devices
