#pragma once
// The microphone thread: the default communications microphone as 24000 Hz mono 16-bit frames, all the time.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include "core/kit/channel.hpp"
#include "daemon/senses/audio/device_status.hpp"
#include "daemon/hud/hud.hpp"

namespace ostrel::audio::capture {

// Sound kept while nobody listens, 100 ms at 24000 Hz: the words said as the key went down, before the gate
// has seen the key. Counted in samples, not packets: a device with a long period (Wine behind a sound server
// with a long latency) delivers packets of most of a second.
inline constexpr std::int64_t kPreRollMs = 100;
inline constexpr std::size_t kPreRollSamples = kPreRollMs * hud::kSamplesPerMs;

// The gate's word to the microphone: sound recorded before this time (steady ms of the process clock) is wanted.
// kKeyHeld while the push-to-talk key is held, the release's time after it, kNothingHeard before any press.
using HeardUntil = std::atomic<std::int64_t>;
inline constexpr std::int64_t kKeyHeld = std::numeric_limits<std::int64_t>::max();
inline constexpr std::int64_t kNothingHeard = std::numeric_limits<std::int64_t>::min();

// The body of `ostrel-audio-capture`: returns once the gate has closed `capture_frames`, then closes `status`.
// An engine that keeps signalling without a packet for 3 s (by the injected clock) has lost its device: the
// attempt fails with ERROR_TIMEOUT and the next one starts 5 s later.
// Every frame carries when its first sample was recorded: by the stream's start and the packet's device position,
// but never after the engine's date, nor less than the packet's own length before it was taken, nor more than two
// packets' length before the date (a driver may date a packet when it hands it on, a device clock may drift).
// A packet that begins at or after `heard_until` goes to the pre-roll rather than the channel; the pre-roll goes
// first with the next packet handed on. Without it every packet is handed on.
void thread_main(std::shared_ptr<kit::Channel<hud::AudioFrame>> capture_frames,
                 std::shared_ptr<DeviceStatusWatch> status,
                 std::shared_ptr<const HeardUntil> heard_until = nullptr);

}  // namespace ostrel::audio::capture
