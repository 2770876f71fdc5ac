#include "daemon/senses/audio/capture.hpp"

#include <algorithm>
#include <array>
#include <chrono>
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

// The latest packets while nobody listens, oldest first once drained; the buffers are reused, so a packet
// nobody asked for costs one copy and no allocation.
class PreRoll {
 public:
  hud::AudioFrame& next_slot() {
    auto& slot = ring_[next_];
    next_ = (next_ + 1) % ring_.size();
    held_ = std::min(held_ + 1, ring_.size());
    return slot;
  }
  template <class Send>
  bool drain(Send&& send) {
    for (; held_ > 0; --held_) {
      if (!send(ring_[(next_ + ring_.size() - held_) % ring_.size()])) return false;
    }
    return true;
  }

 private:
  std::array<hud::AudioFrame, kPreRollPackets> ring_;
  std::size_t next_ = 0;
  std::size_t held_ = 0;
};

// One attempt: nothing when the gate has gone (the thread ends), else the error that ended it.
std::optional<HResult> run_attempt(kit::Channel<hud::AudioFrame>& frames, DeviceStatusWatch& status,
                                   const std::atomic<bool>* listening) {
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
      const bool heard = !listening || listening->load(std::memory_order_relaxed);
      hud::AudioFrame fresh;
      hud::AudioFrame& frame = heard ? fresh : pre_roll.next_slot();
      if (packet->flags & platform::kBufferFlagsSilent)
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
    if (listening && !listening->load(std::memory_order_relaxed)) std::this_thread::sleep_for(kIdlePace);
  }
}

}  // namespace

void thread_main(std::shared_ptr<kit::Channel<hud::AudioFrame>> capture_frames,
                 std::shared_ptr<DeviceStatusWatch> status, std::shared_ptr<const std::atomic<bool>> listening) {
  stream::run_attempts(
      "capture", *status, [&] { return run_attempt(*capture_frames, *status, listening.get()); },
      [&] { return capture_frames->is_closed(); });
  capture_frames->close();
  status->close();
}

}  // namespace ostrel::audio::capture
