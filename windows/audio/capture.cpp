#include "windows/audio/capture.hpp"

namespace ostrel::audio::capture {

void thread_main(std::shared_ptr<kit::Channel<hud::AudioFrame>> capture_frames,
                 std::shared_ptr<DeviceStatusWatch> status) {
  capture_frames->close();
  status->close();
}

}  // namespace ostrel::audio::capture
