#include "daemon/senses/audio/capture.hpp"

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "platform/errors.hpp"
#include "daemon/senses/audio/stream.hpp"

namespace ostrel::audio::capture {

namespace {

using platform::HResult;

constexpr std::chrono::milliseconds kNoPacketLimit{3000};
constexpr std::uint32_t kErrorTimeout = 1460;  // ERROR_TIMEOUT

// One attempt: nothing when the gate has gone (the thread ends), else the error that ended it.
std::optional<HResult> run_attempt(kit::Channel<hud::AudioFrame>& frames, DeviceStatusWatch& status) {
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
      hud::AudioFrame frame;
      if (packet->flags & platform::kBufferFlagsSilent)
        frame.samples.assign(count, 0);
      else
        frame.samples.assign(packet->samples.begin(), packet->samples.end());
      if (auto hr = a.capture().release_buffer(count); stream::failed(hr)) return hr;
      switch (frames.try_send(frame)) {
        case kit::Channel<hud::AudioFrame>::TrySend::Closed:
          log->debug("capture consumer dropped; exiting");
          return std::nullopt;
        case kit::Channel<hud::AudioFrame>::TrySend::Full:
          if (!warned) log->warn("capture channel full — dropping frames");
          warned = true;
          break;
        case kit::Channel<hud::AudioFrame>::TrySend::Sent:
          warned = false;
          break;
      }
    }
  }
}

}  // namespace

void thread_main(std::shared_ptr<kit::Channel<hud::AudioFrame>> capture_frames,
                 std::shared_ptr<DeviceStatusWatch> status) {
  stream::run_attempts(
      "capture", *status, [&] { return run_attempt(*capture_frames, *status); },
      [&] { return capture_frames->is_closed(); });
  capture_frames->close();
  status->close();
}

}  // namespace ostrel::audio::capture
