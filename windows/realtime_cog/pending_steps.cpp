// Minimal forms of the driver's steps for voice events, background texts and the commit's screenshot refresh,
// so that the driver links and runs on its own; replaced by their full forms.
#include "windows/realtime_cog/cog.hpp"

namespace ostrel::realtime_cog {

kit::Task<kit::Result<void>> handle_event(const voice::VoiceEvent& event, CogContext& ctx, voice::VoiceSession&) {
  if (event.is<voice::VoiceEvent::GoAway>()) ctx.goaway_pending->store(true);
  co_return kit::Result<void>{};
}

kit::Task<RelayOutcome> relay_system_event(SystemEventText, voice::VoiceSession&, CogContext&,
                                           kit::Channel<SystemEventText>&) {
  co_return RelayOutcome::Nothing;
}

kit::Task<void> auto_vision() { co_return; }

}  // namespace ostrel::realtime_cog
