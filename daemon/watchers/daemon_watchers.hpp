#pragma once
// The daemon's small tasks around the session driver: the microphone level, the one start-up device check,
// the indicator's idle debounce and the coaching toggle; and the start of a window thread with its report.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"
#include "daemon/senses/audio/device_status.hpp"
#include "daemon/senses/hotkeys.hpp"
#include "daemon/hud/hud.hpp"
#include "daemon/hud/overlay.hpp"
#include "daemon/cognition/cog.hpp"

namespace ostrel::main {

// Continuous coaching; written only by toggle_coaching.
extern std::atomic<bool> COACH_MODE;

kit::Task<void> forward_mic_level(hud::IndicatorHandle indicator, std::shared_ptr<kit::Channel<float>> levels);
kit::Task<void> check_audio_devices(hud::IndicatorHandle indicator, std::shared_ptr<audio::DeviceStatusWatch> capture,
                                    std::shared_ptr<audio::DeviceStatusWatch> playback);
kit::Task<void> hud_idle_debounce(hud::IndicatorHandle indicator, std::shared_ptr<realtime_cog::IdleSignal> signals);
kit::Task<void> toggle_coaching(hud::IndicatorHandle indicator, std::shared_ptr<hotkeys::HotkeyChannel> events,
                                std::shared_ptr<kit::Channel<realtime_cog::SystemEventText>> system_events);

// What the daemon start logs about one window thread.
struct WindowThreadLines {
  std::string target;   // log target
  std::string ready;    // INFO; "{}" takes the window handle, 0x and lower-case hexadecimal
  std::string failed;   // WARN, after a failure report
  std::string aborted;  // WARN, after an end without a report; "{}" takes the channel's error text
  std::string spawn;    // the internal error when the thread cannot be created, before ": {system error}"
};

// Starts the named thread with `body` and a start report whose sending end belongs to the thread: a thread
// that ends (or panics) without reporting closes it. Waits for the report without a time limit and without
// holding a runtime worker, and logs the outcome: the window, or none after a failure or an end without report.
kit::Task<std::optional<std::uint64_t>> start_window_thread(std::string name,
                                                           std::move_only_function<void(hud::StartReport)> body,
                                                           WindowThreadLines lines);

}  // namespace ostrel::main
