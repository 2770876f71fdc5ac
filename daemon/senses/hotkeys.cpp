#include "daemon/senses/hotkeys.hpp"

#include <algorithm>
#include <array>

#include "core/kit/thread.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace ostrel::hotkeys {

std::atomic<bool> PTT_DOWN{false};
std::atomic<bool> PTT_CHORD{false};
kit::OnceSlot<HotkeyChannel>& HOTKEY_SENDER = *new kit::OnceSlot<HotkeyChannel>();

namespace {

auto hotkey_logger() { return log::get("ostrel::hotkeys"); }

struct HotkeyRegistration {
  int id;
  std::uint32_t vk;
  const char* keys;
  const char* label;
  HotkeyEvent event;
};

// In registration order. Without MOD_NOREPEAT, holding a combination repeats its event.
constexpr std::uint32_t kHotkeyModifiers = platform::kModControl | platform::kModShift;
constexpr std::array<HotkeyRegistration, 4> kHotkeyRegistrations{{
    {1, platform::kVkF9, "Ctrl+Shift+F9", "Ctrl+Shift+F9 (cancel)", HotkeyEvent::Cancel},
    {2, 0x54, "Ctrl+Shift+T", "Ctrl+Shift+T (sidecar)", HotkeyEvent::SidecarToggle},
    {3, 0x52, "Ctrl+Shift+R", "Ctrl+Shift+R (reset)", HotkeyEvent::Reset},
    {4, 0x43, "Ctrl+Shift+C", "Ctrl+Shift+C (coach)", HotkeyEvent::CoachToggle},
}};

// Never waits: the channel is unbounded. Dropped while the slot is empty or the channel closed.
void send_hotkey_event(HotkeyEvent e) {
  if (auto sender = HOTKEY_SENDER.get()) sender->offer(e);
}

std::string last_error_text(std::uint32_t last_error) {
  return platform::describe_error(platform::hresult_from_win32(last_error));
}

}  // namespace

std::intptr_t keyboard_hook_proc(int code, std::uintptr_t message, const platform::KeyboardEvent* key) {
  auto input = platform::input();
  auto pass_on = [&] { return input ? input->call_next_hook(code, message, key) : 0; };
  // The program's own keys (typing while the user still holds right Alt) neither press nor release it.
  if (code < 0 || key == nullptr || key->extra_info == platform::kOwnInputTag) return pass_on();
  const bool down = message == platform::kWmKeyDown || message == platform::kWmSysKeyDown;
  const bool up = message == platform::kWmKeyUp || message == platform::kWmSysKeyUp;
  if (key->vk_code != platform::kVkRMenu) {
    // On AltGr layouts right Alt types @, { or €: another key going down during the hold makes it a chord. The
    // left Ctrl that the system presses with AltGr is not another key.
    const bool altgr_ctrl = key->vk_code == platform::kVkLControl || key->vk_code == platform::kVkControl;
    if (down && !altgr_ctrl && PTT_DOWN.load() && !PTT_CHORD.exchange(true)) send_hotkey_event(HotkeyEvent::PttChord);
    return pass_on();
  }
  // The flags are not looked at: a right Alt injected by another program counts like the user's own.
  if (down) {
    if (!PTT_DOWN.exchange(true)) {
      PTT_CHORD = false;
      send_hotkey_event(HotkeyEvent::PttDown);
    }
  } else if (up) {
    if (PTT_DOWN.exchange(false)) send_hotkey_event(HotkeyEvent::PttUp);
  }
  return pass_on();
}

kit::Result<Started> start() {
  Started started{HotkeyChannel::unbounded(), {}};
  if (!HOTKEY_SENDER.set(started.events)) {
    started.events->close();
    hotkey_logger()->warn("hotkeys::start() called twice; ignoring second sender");
    started.status.send(HotkeyStatus{{}, false});
    return started;
  }
  auto spawned = kit::spawn_detached("ostrel-hotkeys", [status = started.status]() mutable {
    thread_main(std::move(status));
  });
  if (!spawned) return kit::fail("spawn hotkey thread", spawned.error());
  return started;
}

void thread_main(kit::Oneshot<HotkeyStatus> status) {
  auto input = platform::input();
  auto hotkeys = platform::hotkeys();
  auto messages = platform::messages();
  // The hook first: push-to-talk works from here on, before the hotkeys and the status.
  auto hook = input->install_keyboard_hook(&keyboard_hook_proc);
  if (!hook) {
    hotkey_logger()->error("SetWindowsHookExW failed: {}", last_error_text(hook.error()));
    status.send(HotkeyStatus{{}, false});
    return;
  }
  HotkeyStatus report{{}, true};
  for (const auto& r : kHotkeyRegistrations) {
    if (auto ok = hotkeys->register_hotkey(r.id, kHotkeyModifiers, r.vk); !ok) {
      hotkey_logger()->error("RegisterHotKey({}) failed: {}", r.keys, last_error_text(ok.error()));
      report.unavailable.emplace_back(r.label);
    }
  }
  status.send(std::move(report));  // nobody waiting any more is fine

  // The system calls the hook on this thread while it waits here.
  while (auto msg = messages->get_message()) {
    if (msg->message == platform::kWmHotkey) {
      auto it = std::ranges::find_if(kHotkeyRegistrations, [&](const HotkeyRegistration& r) {
        return static_cast<std::uint64_t>(r.id) == msg->wparam;
      });
      if (it != kHotkeyRegistrations.end()) {
        send_hotkey_event(it->event);
        continue;
      }
    }
    messages->translate_dispatch(*msg);
  }
  // The hotkeys stay: the system drops them with the thread.
  input->unhook(*hook);
}

void reset_for_tests() {
  HOTKEY_SENDER.reset_for_tests();
  PTT_DOWN = false;
  PTT_CHORD = false;
}

}  // namespace ostrel::hotkeys
