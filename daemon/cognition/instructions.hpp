#pragma once
// The session instructions: the fixed persona prompt, followed by the session context of the context layer.
#include <memory>
#include <string_view>

#include "core/context_layer/layer.hpp"
#include "core/kit/async.hpp"
#include "core/kit/error.hpp"
#include "core/tools/registry.hpp"
#include "core/voice/voice.hpp"

namespace ostrel::realtime_cog {

// The persona prompt that opens every voice session (both speech providers).
std::string_view persona_prompt();

using OpenSessionResult = std::expected<std::shared_ptr<voice::VoiceSession>, kit::Error>;

// Renders the session context (the layer's session pass within its session budget) and opens a session with the
// persona prompt as its instructions. Failure: "open voice session: {voice error}".
kit::Task<OpenSessionResult> open_session(voice::VoiceAgent& agent, std::shared_ptr<tools::ToolRegistry> registry,
                                          const context_layer::ContextLayer& layer);

}  // namespace ostrel::realtime_cog
