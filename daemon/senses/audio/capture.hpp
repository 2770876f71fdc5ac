#pragma once
// The microphone thread: the default communications microphone as 24000 Hz mono 16-bit frames, all the time.
#include <memory>

#include "core/kit/channel.hpp"
#include "daemon/senses/audio/device_status.hpp"
#include "daemon/hud/hud.hpp"

namespace ostrel::audio::capture {

// The body of `ostrel-audio-capture`: returns once the gate has closed `capture_frames`, then closes `status`.
// An engine that keeps signalling without a packet for 3 s (by the injected clock) has lost its device: the
// attempt fails with ERROR_TIMEOUT and the next one starts 5 s later.
void thread_main(std::shared_ptr<kit::Channel<hud::AudioFrame>> capture_frames,
                 std::shared_ptr<DeviceStatusWatch> status);

}  // namespace ostrel::audio::capture
