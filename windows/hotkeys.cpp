#include "windows/hotkeys.hpp"

namespace ostrel::hotkeys {

std::atomic<bool> PTT_DOWN{false};
kit::OnceSlot<HotkeyChannel> HOTKEY_SENDER;

kit::Result<Started> start() {
  // Placeholder until the hook thread lands: no thread, a closed channel and a status without hook.
  Started s{HotkeyChannel::unbounded(), {}};
  s.events->close();
  s.status.send(HotkeyStatus{});
  return s;
}

void thread_main(kit::Oneshot<HotkeyStatus> status) { status.send(HotkeyStatus{}); }

void reset_for_tests() {
  HOTKEY_SENDER.reset_for_tests();
  PTT_DOWN = false;
}

}  // namespace ostrel::hotkeys
