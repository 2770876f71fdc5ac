#pragma once
// The microphone thread: the default communications microphone as 24000 Hz mono 16-bit frames, all the time.
#include <atomic>
#include <cstddef>
#include <memory>

#include "core/kit/channel.hpp"
#include "daemon/senses/audio/device_status.hpp"
#include "daemon/hud/hud.hpp"

namespace ostrel::audio::capture {

// Sound kept while nobody listens, 100 ms at 24000 Hz: the words said as the key went down, before the gate
// has seen the key. Counted in samples, not packets: a device with a long period (Wine behind a sound server
// with a long latency) delivers packets of most of a second.
inline constexpr std::size_t kPreRollSamples = 2400;

// The body of `ostrel-audio-capture`: returns once the gate has closed `capture_frames`, then closes `status`.
// An engine that keeps signalling without a packet for 3 s (by the injected clock) has lost its device: the
// attempt fails with ERROR_TIMEOUT and the next one starts 5 s later.
// While `listening` (the gate's "key held") is clear, packets go to the pre-roll rather than the channel; the
// pre-roll goes first once it is set. Without it every packet is handed on.
void thread_main(std::shared_ptr<kit::Channel<hud::AudioFrame>> capture_frames,
                 std::shared_ptr<DeviceStatusWatch> status,
                 std::shared_ptr<const std::atomic<bool>> listening = nullptr);

}  // namespace ostrel::audio::capture
