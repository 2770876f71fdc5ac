#pragma once
// Boot: the shared state of every mode that talks to a model. Never fails; failures degrade to a working state.
#include <memory>
#include <utility>

#include "core/kit/async.hpp"
#include "core/settings.hpp"
#include "core/tools/registry.hpp"
#include "core/world_model/world_model.hpp"

namespace ostrel::main {

struct Booted {
  world_model::WorldModel world;
  std::shared_ptr<tools::ToolRegistry> registry;
};

// The world model (with its database and retention task when USERPROFILE is set and the database opens), the
// registry filled by actuator::register_all, the process-wide permission table, and the persona prompt's
// check against the registry.
kit::Task<Booted> boot(std::shared_ptr<const settings::CoreSettings> settings);

// Logs the drift of `prompt` against the registry (console ERROR and daemon-log line); nothing when none.
void check_prompt_drift(std::string_view prompt, const tools::ToolRegistry& registry);

}  // namespace ostrel::main
