#pragma once
// The session instructions: the fixed persona prompt, followed by the session context of the context layer.
#include <string_view>

namespace ostrel::realtime_cog {

// The persona prompt that opens every voice session (both speech providers).
std::string_view persona_prompt();

}  // namespace ostrel::realtime_cog
