#include "windows/audio/playback.hpp"

namespace ostrel::audio::playback {

void thread_main(std::shared_ptr<kit::Channel<hud::AudioFrame>> playback_chunks,
                 std::shared_ptr<DeviceStatusWatch> status) {
  playback_chunks->close();
  status->close();
}

}  // namespace ostrel::audio::playback
