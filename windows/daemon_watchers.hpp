#pragma once
// The daemon's small tasks around the session driver: the microphone level, the one start-up device check,
// the indicator's idle debounce and the coaching toggle.
#include <atomic>
#include <memory>

#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"
#include "windows/audio/device_status.hpp"
#include "windows/hotkeys.hpp"
#include "windows/hud/hud.hpp"
#include "windows/realtime_cog/cog.hpp"

namespace ostrel::main {

// Continuous coaching; written only by toggle_coaching.
extern std::atomic<bool> COACH_MODE;

kit::Task<void> forward_mic_level(hud::IndicatorHandle indicator, std::shared_ptr<kit::Channel<float>> levels);
kit::Task<void> check_audio_devices(hud::IndicatorHandle indicator, std::shared_ptr<audio::DeviceStatusWatch> capture,
                                    std::shared_ptr<audio::DeviceStatusWatch> playback);
kit::Task<void> hud_idle_debounce(hud::IndicatorHandle indicator, std::shared_ptr<realtime_cog::IdleSignal> signals);
kit::Task<void> toggle_coaching(hud::IndicatorHandle indicator, std::shared_ptr<hotkeys::HotkeyChannel> events,
                                std::shared_ptr<kit::Channel<realtime_cog::SystemEventText>> system_events);

}  // namespace ostrel::main
