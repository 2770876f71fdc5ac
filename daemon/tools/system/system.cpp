#include "daemon/tools/system/system.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace ostrel::actuator::system {
namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;
using tools::Verification;

constexpr platform::HResult kEPointer = 0x80004003;  // E_POINTER: a call succeeded without an interface

std::shared_ptr<spdlog::logger> system_log() { return log::get("ostrel::actuator"); }

IoError com_error(const platform::ComFailure& f) { return io_error(f.hr, f.description); }

// The optional level as its debug form: None, or Some(0.5), Some(1.0).
std::string level_debug(std::optional<double> level) {
  if (!level) return "None";
  std::string shown = fmt::format("{}", *level);
  if (std::isfinite(*level) && shown.find_first_of(".e") == std::string::npos) shown += ".0";
  return "Some(" + shown + ")";
}

std::optional<double> level_of(const Json& params) {
  auto it = params.find("level");
  if (it == params.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::expected<void, std::string> apply(const std::string& action, std::optional<double> level) {
  auto volume = endpoint_volume();
  if (!volume) return std::unexpected(volume.error().message);
  platform::EndpointVolume& v = **volume;
  const auto step = [&](double by) -> std::expected<void, std::string> {
    auto now = v.master_level();
    if (!now) return std::unexpected(com_error(now.error()).message);
    const float next = static_cast<float>(std::clamp(static_cast<double>(*now) + by, 0.0, 1.0));
    if (auto set = v.set_master_level(next); !set) return std::unexpected(com_error(set.error()).message);
    return {};
  };
  if (action == "up") return step(0.1);
  if (action == "down") return step(-0.1);
  if (action == "set") {
    if (!level) return std::unexpected(std::string("set requires level 0.0..1.0"));
    if (auto set = v.set_master_level(static_cast<float>(std::clamp(*level, 0.0, 1.0))); !set)
      return std::unexpected(com_error(set.error()).message);
    return {};
  }
  if (action == "mute" || action == "unmute") {
    if (auto set = v.set_mute(action == "mute"); !set) return std::unexpected(com_error(set.error()).message);
    return {};
  }
  return std::unexpected(fmt::format("unknown volume action: {}", action));
}

Verification check(const std::string& action, std::optional<double> level) {
  if (action == "mute" || action == "unmute") {
    auto volume = endpoint_volume();
    if (!volume) return Verification::failed(fmt::format("muted-state read failed: {}", volume.error().message));
    auto muted = (*volume)->mute();
    if (!muted) return Verification::failed(fmt::format("muted-state read failed: {}", com_error(muted.error()).message));
    const bool expected = action == "mute";
    if (*muted == expected) return Verification::passed();
    return Verification::failed(fmt::format("mute={}, expected {}", *muted, expected));
  }
  if (action == "set") {
    if (!level) return Verification::not_checked();
    auto volume = endpoint_volume();
    if (!volume) return Verification::failed(fmt::format("level read failed: {}", volume.error().message));
    auto actual = (*volume)->master_level();
    if (!actual) return Verification::failed(fmt::format("level read failed: {}", com_error(actual.error()).message));
    // Against the level as asked, not clamped: a level outside 0..1 cannot be met.
    if (std::abs(static_cast<double>(*actual) - *level) < 0.02) return Verification::passed();
    return Verification::failed(fmt::format("level {:.3f}, expected {:.3f} (±0.02)", static_cast<double>(*actual), *level));
  }
  return Verification::not_checked("relative volume change has no recorded pre-state");
}

}  // namespace

std::expected<std::unique_ptr<platform::EndpointVolume>, IoError> endpoint_volume() {
  auto audio = platform::audio();
  if (!audio) return std::unexpected(io_error(platform::kENotFound));
  // The thread may be initialised already; the apartment stays for the thread's life.
  (void)audio->initialize_com();
  auto enumerator = audio->create_enumerator();
  if (!enumerator) return std::unexpected(io_error(enumerator.error()));
  if (!*enumerator) return std::unexpected(io_error(kEPointer));
  auto device = (*enumerator)->default_endpoint(platform::AudioFlow::Render);
  if (!device) return std::unexpected(io_error(device.error()));
  if (!*device) return std::unexpected(io_error(kEPointer));
  auto volume = (*device)->activate_endpoint_volume();
  if (!volume) return std::unexpected(com_error(volume.error()));
  if (!*volume) return std::unexpected(io_error(kEPointer));
  return std::move(*volume);
}

boost::asio::awaitable<ToolResult> VolumeTool::call(const Json& params, tools::ToolContext&) {
  if (!params.is_object() || !params.contains("action") || !params["action"].is_string())
    co_return std::unexpected(ToolError::bad_params("system.volume requires action"));
  std::string action = params["action"].get<std::string>();
  const std::optional<double> level = level_of(params);
  system_log()->debug("system.volume: {} level={}", action, level_debug(level));
  auto acting = kit::blocking([action, level] { return apply(action, level); });
  auto done = co_await std::move(acting);
  if (!done) co_return std::unexpected(ToolError::external(done.error()));
  ToolOutput out = ToolOutput::success(fmt::format("Volume {}.", action));
  co_return out;
}

boost::asio::awaitable<Verification> VolumeTool::verify(const Json& params, tools::ToolContext&, const ToolOutput&) {
  if (!params.is_object() || !params.contains("action") || !params["action"].is_string())
    co_return Verification::not_checked();
  std::string action = params["action"].get<std::string>();
  const std::optional<double> level = level_of(params);
  auto checking = kit::blocking([action, level] { return check(action, level); });
  Verification v = co_await std::move(checking);
  co_return v;
}

boost::asio::awaitable<ToolResult> LockTool::call(const Json&, tools::ToolContext&) {
  system_log()->debug("system.lock");
  auto locking = kit::blocking([]() -> std::expected<void, std::string> {
    auto system = platform::system_status();
    if (!system) return std::unexpected(io_error(platform::hresult_from_win32(120)).message);  // not supported
    auto locked = system->lock_workstation();
    if (!locked) return std::unexpected(io_error(platform::hresult_from_win32(locked.error())).message);
    return {};
  });
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(ToolError::external(locked.error()));
  ToolOutput out = ToolOutput::success("Locked.");
  co_return out;
}

boost::asio::awaitable<Verification> LockTool::verify(const Json&, tools::ToolContext&, const ToolOutput&) {
  co_return Verification::not_checked("locked workstation has no observable post-state");
}

}  // namespace ostrel::actuator::system
