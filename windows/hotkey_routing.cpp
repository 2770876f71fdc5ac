#include "windows/hotkey_routing.hpp"

namespace ostrel::main {

kit::Task<void> watch_hotkey_status(hud::IndicatorHandle, kit::Oneshot<hotkeys::HotkeyStatus>) { co_return; }
kit::Task<void> fan_out_hotkeys(std::shared_ptr<hotkeys::HotkeyChannel>,
                                std::array<std::shared_ptr<hotkeys::HotkeyChannel>, 5> consumers) {
  for (auto& c : consumers) c->close();
  co_return;
}
kit::Task<void> hotkeys_to_hud(hud::IndicatorHandle, std::shared_ptr<hotkeys::HotkeyChannel>) { co_return; }
kit::Task<void> toggle_sidecar(std::shared_ptr<hotkeys::HotkeyChannel>, std::shared_ptr<hud::SidecarHandle>) {
  co_return;
}
kit::Task<void> forward_reset(std::shared_ptr<hotkeys::HotkeyChannel>, std::shared_ptr<kit::Channel<bool>>) {
  co_return;
}

}  // namespace ostrel::main
