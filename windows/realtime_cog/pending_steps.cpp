// A minimal form of the driver's step for voice events, so that the driver links and runs on its own;
// replaced by its full form.
#include "windows/realtime_cog/cog.hpp"

namespace ostrel::realtime_cog {

kit::Task<kit::Result<void>> handle_event(const voice::VoiceEvent& event, CogContext& ctx, voice::VoiceSession&) {
  if (event.is<voice::VoiceEvent::GoAway>()) ctx.goaway_pending->store(true);
  co_return kit::Result<void>{};
}

}  // namespace ostrel::realtime_cog
