#include "daemon/senses/audio/capture.hpp"

#include "core/log.hpp"
#include "daemon/senses/audio/stream.hpp"

namespace ostrel::audio::capture {

namespace {

using platform::HResult;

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
  for (;;) {
    if (auto w = a.wait_for_engine("WaitForSingleObject"); !w) return w.error();
    for (;;) {
      auto size = a.capture().next_packet_size();
      if (!size) return size.error();
      if (*size == 0) break;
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
