#pragma once
// One typed request answered end to end: a fresh session, the request as user text, the model's tool calls,
// the trace and the logs, two timing lines, and the reply.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/ambient/sink.hpp"
#include "core/context_layer/layer.hpp"
#include "core/kit/async.hpp"
#include "core/kit/error.hpp"
#include "core/settings.hpp"
#include "core/tools/registry.hpp"
#include "core/world_model/world_model.hpp"
#include "daemon/trace.hpp"

namespace ostrel::realtime_cog {

struct TextTurnOutcome {
  std::string reply;  // every assistant transcript piece in arrival order, untrimmed
  std::vector<trace::TurnToolCall> calls;
};

// How long the model has to end its turn, counted from the moment the request was sent.
inline constexpr std::chrono::milliseconds kTextTurnDeadline{60000};
// Tests shorten the deadline of a child process with this variable (whole milliseconds).
inline constexpr const char* kTextTurnDeadlineEnv = "OSTREL_TEXT_TURN_DEADLINE_MS";

kit::Task<kit::Result<TextTurnOutcome>> run_text_turn(std::shared_ptr<const settings::CoreSettings> settings,
                                                       std::shared_ptr<tools::ToolRegistry> registry,
                                                       world_model::WorldModel world,
                                                       std::shared_ptr<context_layer::ContextLayer> layer,
                                                       std::shared_ptr<ambient::AmbientSink> sink, std::string request);

// The two "##OSTREL_PERF##" objects, exactly as printed.
struct TextTurnTimers {
  std::uint64_t e2e_us = 0, ws_connect_us = 0, schema_serialize_us = 0, world_snapshot_us = 0, session_sent_us = 0;
  std::optional<std::uint64_t> first_event_us, first_text_us, first_fc_us, first_audio_us;
  std::uint64_t tool_total_us = 0, tool_count = 0, trace_write_us = 0;
};
nlohmann::json perf_summary(const TextTurnTimers& t);
nlohmann::json perf_feel(const TextTurnTimers& t);

}  // namespace ostrel::realtime_cog
