#include "windows/daemon_watchers.hpp"

namespace ostrel::main {

std::atomic<bool> COACH_MODE{false};

kit::Task<void> forward_mic_level(hud::IndicatorHandle, std::shared_ptr<kit::Channel<float>>) { co_return; }
kit::Task<void> check_audio_devices(hud::IndicatorHandle, std::shared_ptr<audio::DeviceStatusWatch>,
                                    std::shared_ptr<audio::DeviceStatusWatch>) {
  co_return;
}
kit::Task<void> hud_idle_debounce(hud::IndicatorHandle, std::shared_ptr<realtime_cog::IdleSignal>) { co_return; }
kit::Task<void> toggle_coaching(hud::IndicatorHandle, std::shared_ptr<hotkeys::HotkeyChannel>,
                                std::shared_ptr<kit::Channel<realtime_cog::SystemEventText>>) {
  co_return;
}

}  // namespace ostrel::main
