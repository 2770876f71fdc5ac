#include "windows/ptt.hpp"

namespace ostrel::ptt {

float mic_level(const hud::AudioFrame&) { return 0.0f; }

kit::Task<void> run_gate(std::shared_ptr<hotkeys::HotkeyChannel> hotkey_events,
                         std::shared_ptr<kit::Channel<hud::AudioFrame>> capture_frames,
                         std::shared_ptr<kit::Channel<hud::UtteranceEvent>> utterances,
                         std::shared_ptr<kit::Channel<float>> levels) {
  hotkey_events->close();
  capture_frames->close();
  utterances->close();
  if (levels) levels->close();
  co_return;
}

}  // namespace ostrel::ptt
