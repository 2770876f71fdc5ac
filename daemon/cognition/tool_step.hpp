#pragma once
// What a voice turn and a typed turn do alike for one tool call once they have decided to run it: the
// dispatch, the activity event, the look at the screen after a UI tool, the last action, the ledger step and
// the call's record for the trace.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/agent/ledger.hpp"
#include "core/ambient/sink.hpp"
#include "core/kit/async.hpp"
#include "core/kit/timeout.hpp"
#include "core/tools/registry.hpp"
#include "core/world_model/world_model.hpp"
#include "daemon/cognition/envelope.hpp"
#include "daemon/trace.hpp"

namespace ostrel::realtime_cog {

// The pause after a successful UI tool before the screen is looked at again.
inline constexpr std::int64_t kSettleMs = 250;

// The registry's dotted name for a name as the model wrote it; unknown names get every "_" turned into ".".
std::string resolve_call_name(const tools::ToolRegistry& registry, std::string_view wire_name);

// The argument text parsed back for the call's records, each text kept to its first kRecordedTextChars
// characters and "…"; JSON null when it is not JSON.
nlohmann::json args_value(const std::string& args_text);
inline constexpr std::size_t kRecordedTextChars = 2000;

// "step_failed" when some call's result is an object whose "ok" is false, else "final".
std::string turn_label(const std::vector<trace::TurnToolCall>& calls);

struct ToolStepScope {
  std::shared_ptr<tools::ToolRegistry> registry;
  world_model::WorldModel world;
  std::shared_ptr<ambient::AmbientSink> sink;  // optional
  agent::TaskLedger ledger;
  std::string transcript;  // what the user said or typed this turn
  std::shared_ptr<kit::StopSwitch> stop{};  // optional: the user's stop of the answer the call belongs to
};

// The voice loop's additions, each optional: `acting` runs once the call is logged, `dispatched` as soon as
// the dispatcher answered, and `amend` may add to the envelope before its JSON is taken.
struct ToolStepHooks {
  std::function<void()> acting;
  std::function<void()> dispatched;
  std::function<void(ToolEnvelope&)> amend;
};

struct ToolStepOutcome {
  ToolEnvelope envelope;
  trace::TurnToolCall call;
  std::uint64_t dispatch_us = 0;
};

// Runs one call that passed its caller's checks; the caller sends `call.result` back to the model.
kit::Task<ToolStepOutcome> run_tool_step(ToolStepScope scope, std::string call_id, std::string name,
                                         std::string args_text, ToolStepHooks hooks = {});

}  // namespace ostrel::realtime_cog
