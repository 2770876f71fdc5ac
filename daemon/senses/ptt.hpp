#pragma once
// The push-to-talk gate: microphone frames become utterances while right Alt is held.
#include <atomic>
#include <cstdint>
#include <memory>

#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"
#include "daemon/senses/audio/capture.hpp"
#include "daemon/senses/hotkeys.hpp"
#include "daemon/hud/hud.hpp"

namespace ostrel::ptt {

// How long after right Alt went down (by the injected clock) a hold's sound waits before the first frame goes
// out. AltGr and the key it types go down well within it. Counted in time, not in samples: the microphone's
// packets may be far longer than the window, and its pre-roll is sound from before the press.
inline constexpr std::int64_t kChordWindowMs = 300;

// Root mean square of the samples over 32768; 0 for an empty frame.
float mic_level(const hud::AudioFrame& frame);

// How long after the key went up the gate waits for the frame that holds the moment it went up; longer than
// the longest packet a device delivers.
inline constexpr std::int64_t kReleaseWaitMs = 1500;

// While right Alt is held, frames go on to `utterances` (those of its first kChordWindowMs together),
// then End when it goes up. A frame that carries its recording time is cut by it: a press sends the
// audio::capture::kPreRollMs before the key went down and everything up to the moment it went up, whatever the
// packets' length; an undated frame is judged when the gate takes it. A chord (PttChord) drops the hold: nothing
// when its frames were still held back, else Cancel, on which the driver takes back what went out.
// Ctrl+Shift+F9 sends the frames so far and Cancel. Runs until the hotkey copy or `capture_frames` closes, or
// the driver has gone (`utterances` closed). On its way out it closes all four channels, which tells the
// capture thread, the driver and the level forwarder. `levels` may be null.
// `heard_until`, when given, tells the capture thread which sound is wanted; after a release the gate then waits
// (at most kReleaseWaitMs) for the frames up to the release before it sends End.
kit::Task<void> run_gate(std::shared_ptr<hotkeys::HotkeyChannel> hotkey_events,
                         std::shared_ptr<kit::Channel<hud::AudioFrame>> capture_frames,
                         std::shared_ptr<kit::Channel<hud::UtteranceEvent>> utterances,
                         std::shared_ptr<kit::Channel<float>> levels,
                         std::shared_ptr<audio::capture::HeardUntil> heard_until = nullptr);

}  // namespace ostrel::ptt
