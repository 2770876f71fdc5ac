#include "core/voice/voice.hpp"

namespace ostrel::voice {

// The OpenAI realtime session arrives with core/voice/realtime/openai.cpp, which replaces this file.
kit::Task<ConnectResult> OpenAIRealtimeAgent::connect(std::shared_ptr<tools::ToolRegistry>, std::string,
                                                      std::string) {
  co_return std::unexpected(VoiceError::config("the openai_realtime provider is not available in this build"));
}

}  // namespace ostrel::voice
