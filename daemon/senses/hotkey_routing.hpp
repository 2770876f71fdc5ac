#pragma once
// The daemon's tasks that turn the one stream of hotkey events into the reactions of the indicator, the side
// panel, the session driver and the push-to-talk gate, and the check of the hotkey thread's start.
#include <array>
#include <memory>

#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"
#include "daemon/senses/hotkeys.hpp"
#include "daemon/hud/hud.hpp"

namespace ostrel::main {

// Waits up to 3 s for the start report and tells the user about a missing hook or unavailable hotkeys.
kit::Task<void> watch_hotkey_status(hud::IndicatorHandle indicator, kit::Oneshot<hotkeys::HotkeyStatus> status);

// Copies every event to the five consumers (gate, indicator, side-panel toggle, reset forwarder, coaching
// toggle); closes the five when `hotkey_events` closes.
kit::Task<void> fan_out_hotkeys(std::shared_ptr<hotkeys::HotkeyChannel> hotkey_events,
                                std::array<std::shared_ptr<hotkeys::HotkeyChannel>, 5> consumers);

kit::Task<void> hotkeys_to_hud(hud::IndicatorHandle indicator, std::shared_ptr<hotkeys::HotkeyChannel> events);
kit::Task<void> toggle_sidecar(std::shared_ptr<hotkeys::HotkeyChannel> events,
                               std::shared_ptr<hud::SidecarHandle> panel);
kit::Task<void> forward_reset(std::shared_ptr<hotkeys::HotkeyChannel> events,
                              std::shared_ptr<kit::Channel<bool>> reset_requests);

}  // namespace ostrel::main
