#pragma once
// Runs one tool call for the speech model, the typed request or the task agent, and answers it with an
// envelope: registry and permission checks, the user's confirmation, the time limit, verification and the
// size cap on the tool's data.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/kit/async.hpp"
#include "core/kit/timeout.hpp"
#include "core/tools/registry.hpp"
#include "core/world_model/world_model.hpp"
#include "daemon/cognition/envelope.hpp"

namespace ostrel::realtime_cog {

inline constexpr std::uint64_t kTimeLimitCeilingMs = 30000;
inline constexpr std::uint64_t kDefaultTimeLimitMs = 5000;

// Whether a call of this tool needs `"confirmed": true` and the user's Yes: the tool's own flag, or the
// user's "ask" for it in permissions.toml. The task agent's host uses it to add `confirmed` itself.
bool requires_confirmation(const tools::ToolRegistry& registry, std::string_view name);

// Never fails: every outcome, refusals included, is an envelope. `name` is the registry's dotted name and
// `arguments` the argument text exactly as the model sent it. `stop`, when given, cuts the call as its time
// limit would, and closes its confirmation box as No.
kit::Task<ToolEnvelope> dispatch_tool_call(std::shared_ptr<tools::ToolRegistry> registry,
                                           world_model::WorldModel world, std::string name, std::string arguments,
                                           std::shared_ptr<kit::StopSwitch> stop = nullptr);

// "ok", "failed: {}", "fail" or "skipped".
std::string verification_text(const tools::Verification& v);

}  // namespace ostrel::realtime_cog
