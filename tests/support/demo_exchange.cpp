#include "tests/support/demo_exchange.hpp"

namespace ostrel::testing {

std::vector<GeminiLivePeer::Step> demo_exchange() {
  namespace gl = gemini_live;
  return {{GeminiLivePeer::Trigger::UserText,
           {gl::output_transcription("Let me look at your activity. "),
            gl::tool_call({{"call-1", "ambient_summary", nlohmann::json{{"minutes", 60}}}})}},
          {GeminiLivePeer::Trigger::ToolResponse,
           {gl::output_transcription("Nothing has happened on this desktop yet in the last hour."),
            gl::turn_complete()}}};
}

}  // namespace ostrel::testing
