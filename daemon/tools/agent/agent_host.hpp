#pragma once
// The desktop host of the task agent: the mission's tool calls go through the voice conversation's dispatcher,
// and its view of the screen is made from the foreground window and the window and screen tools.
#include <memory>
#include <string>

#include "core/agent/host.hpp"
#include "core/tools/registry.hpp"
#include "core/world_model/world_model.hpp"

namespace ostrel::agent_host {

// How long a user-interface action is given to show on screen before the foreground is read again.
inline constexpr std::int64_t kAgentSettleMs = 250;
// Bounds of the observation.
inline constexpr std::size_t kObservedWindows = 10;
inline constexpr std::size_t kObservedScreenBytes = 1600;

class DesktopAgentHost final : public agent::AgentHost {
 public:
  DesktopAgentHost(std::shared_ptr<tools::ToolRegistry> registry, world_model::WorldModel world)
      : registry(std::move(registry)), world(std::move(world)) {}

  kit::Task<agent::HostCallResult> call_tool(std::string name, nlohmann::json params, std::string why) override;
  kit::Task<std::string> observe() override;
  kit::Task<std::string> foreground_process() override;

  const std::shared_ptr<tools::ToolRegistry> registry;
  const world_model::WorldModel world;
};

}  // namespace ostrel::agent_host
