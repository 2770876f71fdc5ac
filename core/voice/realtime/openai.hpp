#pragma once
// The OpenAI realtime provider: client events, the session set-up and the reading of server events.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tools/tool.hpp"

namespace ostrel::voice::realtime::openai {

using Json = nlohmann::json;

// What the `session.update` message is made of.
struct SessionSetup {
  std::string persona;
  std::string context;  // the session-start context; may be empty
  std::vector<std::string> modalities;
  std::string voice;
  std::string reasoning_effort;
  std::vector<tools::ToolSpec> tools;  // in the registry's order
};

// The persona alone, or the persona followed by the "## SESSION CONTEXT" block.
std::string instructions_text(std::string_view persona, std::string_view context);

// Client events as compact JSON texts (keys in ascending byte order). Texts that are not valid UTF-8 are sent
// with the bad bytes replaced by U+FFFD rather than failing the operation.
std::string session_update_event(const SessionSetup& setup);
std::string audio_append_event(std::span<const std::uint8_t> pcm);
std::string user_text_event(std::string_view text);
std::string context_event(std::string_view text);
// `output` is the tool result already written as JSON text.
std::string tool_output_event(std::string_view call_id, std::string_view output);
// Events that carry only their type: response.create, response.cancel, input_audio_buffer.commit/.clear.
std::string bare_event(std::string_view type);

}  // namespace ostrel::voice::realtime::openai
