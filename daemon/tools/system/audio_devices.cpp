#include "daemon/tools/system/audio_devices.hpp"

namespace ostrel::actuator::audio_devices {

boost::asio::awaitable<tools::ToolResult> AudioDevicesTool::call(const tools::Json&, tools::ToolContext&) {
  co_return std::unexpected(tools::ToolError::external(std::string(kDisabledText)));
}

boost::asio::awaitable<tools::ToolResult> AudioSwitchTool::call(const tools::Json& params, tools::ToolContext&) {
  const auto is_string = [&](const char* key) {
    return params.is_object() && params.contains(key) && params[key].is_string();
  };
  if (is_string("deviceId") || is_string("name"))
    co_return std::unexpected(tools::ToolError::external(std::string(kDisabledText)));
  co_return std::unexpected(tools::ToolError::bad_params("audio.switch requires at least one of deviceId or name"));
}

}  // namespace ostrel::actuator::audio_devices
