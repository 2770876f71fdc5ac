#include "daemon/senses/audio/capture.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <span>
#include <thread>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "platform/errors.hpp"
#include "daemon/senses/audio/stream.hpp"

namespace ostrel::audio::capture {

namespace {

using platform::HResult;

constexpr std::chrono::milliseconds kNoPacketLimit{3000};
constexpr std::uint32_t kErrorTimeout = 1460;  // ERROR_TIMEOUT

// While nobody listens the thread takes the engine's packets a few periods at a time: its buffer holds 200 ms,
// and the pre-roll keeps the latest of them.
constexpr std::chrono::milliseconds kIdlePace{50};

// The latest kPreRollSamples of sound while nobody listens, whatever the engine's packets: a packet longer
// than the pre-roll leaves only its end. Fixed room, so a packet nobody asked for costs one copy and no
// allocation.
class PreRoll {
 public:
  // `silent`: the packet counts as silence, whatever its buffer holds. `end_ms`: when its last sample ended.
  void keep(std::span<const std::int16_t> samples, bool silent, std::int64_t end_ms) {
    end_ms_ = end_ms;
    const std::size_t n = std::min(samples.size(), ring_.size());
    const std::size_t skip = samples.size() - n;
    for (std::size_t i = 0; i < n; ++i) {
      ring_[next_] = silent ? std::int16_t{0} : samples[skip + i];
      next_ = (next_ + 1) % ring_.size();
    }
    held_ = std::min(held_ + n, ring_.size());
  }
  // What is kept, oldest first, as one frame; nothing when empty. False once the gate has gone.
  template <class Send>
  bool drain(Send&& send) {
    if (held_ == 0) return true;
    hud::AudioFrame frame;
    frame.samples.reserve(held_);
    for (std::size_t i = held_; i > 0; --i)
      frame.samples.push_back(ring_[(next_ + ring_.size() - i) % ring_.size()]);
    frame.recorded_at_ms = end_ms_ - static_cast<std::int64_t>(held_) / hud::kSamplesPerMs;
    held_ = 0;
    return send(frame);
  }

 private:
  std::array<std::int16_t, kPreRollSamples> ring_{};
  std::size_t next_ = 0;
  std::size_t held_ = 0;
  std::int64_t end_ms_ = 0;
};

// One attempt: nothing when the gate has gone (the thread ends), else the error that ended it.
std::optional<HResult> run_attempt(kit::Channel<hud::AudioFrame>& frames, DeviceStatusWatch& status,
                                   const HeardUntil* heard_until) {
  auto opened = stream::Attempt::open(platform::AudioFlow::Capture);
  if (!opened) return opened.error();
  auto& a = **opened;
  if (auto hr = a.start(); stream::failed(hr)) return hr;
  status.send(AudioDeviceStatus::running());
  auto log = log::get("ostrel::audio");
  log->debug("WASAPI capture started — {} Hz mono i16", stream::kRate);

  bool warned = false;  // one warning per run of drops
  // A shared-mode stream delivers a packet every period, silence included: an engine that keeps signalling
  // without any (a sound server that went away under Wine) has lost its device although no call says so.
  auto clock = kit::clock();
  std::int64_t last_packet_ms = clock->steady_ms();

  PreRoll pre_roll;
  // False once the gate has gone.
  auto hand_on = [&](hud::AudioFrame& frame) {
    switch (frames.try_send(frame)) {
      case kit::Channel<hud::AudioFrame>::TrySend::Closed:
        log->debug("capture consumer dropped; exiting");
        return false;
      case kit::Channel<hud::AudioFrame>::TrySend::Full:
        if (!warned) log->warn("capture channel full — dropping frames");
        warned = true;
        break;
      case kit::Channel<hud::AudioFrame>::TrySend::Sent:
        warned = false;
        break;
    }
    return true;
  };
  for (;;) {
    if (auto w = a.wait_for_engine("WaitForSingleObject"); !w) return w.error();
    for (bool first = true;; first = false) {
      auto size = a.capture().next_packet_size();
      if (!size) return size.error();
      if (*size == 0 && first && clock->steady_ms() - last_packet_ms >= kNoPacketLimit.count()) {
        log->error("capture: the engine signals but has delivered no packet for {}s", kNoPacketLimit.count() / 1000);
        return platform::hresult_from_win32(kErrorTimeout);
      }
      if (*size == 0) break;
      last_packet_ms = clock->steady_ms();
      auto packet = a.capture().get_buffer();
      if (!packet) return packet.error();
      const auto count = static_cast<std::uint32_t>(packet->samples.size());
      // Dated on the process clock, as the key's times are: by the engine's own date when it gives one, else as
      // ending now. A packet cannot have begun less than its own length ago: a driver that dates a packet by
      // when it filled it (Wine's) would otherwise put the whole packet that much later than it was said.
      const std::int64_t now_ms = clock->steady_ms();
      const std::int64_t span_ms = static_cast<std::int64_t>(count) / hud::kSamplesPerMs;
      std::int64_t begun_ms = now_ms - span_ms;
      if (packet->age)
        begun_ms = std::min(begun_ms,
                            now_ms - std::chrono::duration_cast<std::chrono::milliseconds>(*packet->age).count());
      const bool heard = !heard_until || begun_ms < heard_until->load(std::memory_order_relaxed);
      const bool silent = (packet->flags & platform::kBufferFlagsSilent) != 0;
      hud::AudioFrame frame;
      frame.recorded_at_ms = begun_ms;
      if (!heard)
        pre_roll.keep(packet->samples, silent, begun_ms + span_ms);
      else if (silent)
        frame.samples.assign(count, 0);
      else
        frame.samples.assign(packet->samples.begin(), packet->samples.end());
      if (auto hr = a.capture().release_buffer(count); stream::failed(hr)) return hr;
      if (!heard) {
        if (frames.is_closed()) {
          log->debug("capture consumer dropped; exiting");
          return std::nullopt;
        }
        continue;
      }
      if (!pre_roll.drain(hand_on) || !hand_on(frame)) return std::nullopt;
    }
    if (heard_until && heard_until->load(std::memory_order_relaxed) != kKeyHeld)
      std::this_thread::sleep_for(kIdlePace);
  }
}

}  // namespace

void thread_main(std::shared_ptr<kit::Channel<hud::AudioFrame>> capture_frames,
                 std::shared_ptr<DeviceStatusWatch> status, std::shared_ptr<const HeardUntil> heard_until) {
  stream::run_attempts(
      "capture", *status, [&] { return run_attempt(*capture_frames, *status, heard_until.get()); },
      [&] { return capture_frames->is_closed(); });
  capture_frames->close();
  status->close();
}

}  // namespace ostrel::audio::capture
