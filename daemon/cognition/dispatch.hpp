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
#include "core/tools/registry.hpp"
#include "core/world_model/world_model.hpp"
#include "daemon/cognition/envelope.hpp"

namespace ostrel::realtime_cog {

inline constexpr std::uint64_t kTimeLimitCeilingMs = 30000;
inline constexpr std::uint64_t kDefaultTimeLimitMs = 5000;
inline constexpr std::size_t kDataCap = 6144;
inline constexpr std::size_t kArrayTarget = kDataCap - 128;
inline constexpr std::size_t kNestedArrayTarget = kDataCap - 256;

// Whether a call of this tool needs `"confirmed": true` and the user's Yes: the tool's own flag, or the
// user's "ask" for it in permissions.toml. The task agent's host uses it to add `confirmed` itself.
bool requires_confirmation(const tools::ToolRegistry& registry, std::string_view name);

// Never fails: every outcome, refusals included, is an envelope. `name` is the registry's dotted name and
// `arguments` the argument text exactly as the model sent it.
kit::Task<ToolEnvelope> dispatch_tool_call(std::shared_ptr<tools::ToolRegistry> registry,
                                           world_model::WorldModel world, std::string name, std::string arguments);

// "ok", "failed: {}", "fail" or "skipped".
std::string verification_text(const tools::Verification& v);

// Byte length of the value written as compact JSON.
std::size_t json_size(const nlohmann::json& value);

// The tool's data as the envelope carries it: unchanged up to 6144 bytes, else trimmed with a marker or
// replaced by an oversize notice.
nlohmann::json cap_data(nlohmann::json data);

}  // namespace ostrel::realtime_cog
