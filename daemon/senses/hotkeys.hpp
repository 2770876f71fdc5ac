#pragma once
// The keyboard as control events: right Alt is push-to-talk, four global hotkeys cancel, toggle the side
// panel, reset and toggle coaching. One thread owns the hook, the hotkeys and their message loop.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/kit/channel.hpp"
#include "core/kit/error.hpp"
#include "core/kit/slot.hpp"
#include "platform/input.hpp"

namespace ostrel::hotkeys {

// PttChord: another key went down while right Alt was held (AltGr typing a character), so the hold is no
// push-to-talk; PttUp still follows when right Alt goes up.
enum class HotkeyEvent : std::uint8_t {
  PttDown = 0, PttUp = 1, Cancel = 2, SidecarToggle = 3, Reset = 4, CoachToggle = 5, PttChord = 6
};

// The thread's one start report.
struct HotkeyStatus {
  std::vector<std::string> unavailable;  // labels of the hotkeys whose registration failed, in order
  bool hook_installed = false;
};

using HotkeyChannel = kit::Channel<HotkeyEvent>;

// Edge flag of right Alt: true from its first key-down to its key-up.
extern std::atomic<bool> PTT_DOWN;
// Set by the first other key that goes down while right Alt is held; cleared by the next press.
extern std::atomic<bool> PTT_CHORD;
// The sender the hook and the message loop send through; set once.
extern kit::OnceSlot<HotkeyChannel>& HOTKEY_SENDER;

struct Started {
  std::shared_ptr<HotkeyChannel> events;     // `hotkey_events`, unbounded
  kit::Oneshot<HotkeyStatus> status;
};

// Creates the channels, fills HOTKEY_SENDER and starts `ostrel-hotkeys`. A second call returns a closed event
// channel and a status without hook. Fails with "spawn hotkey thread: {error}" when the thread cannot start.
kit::Result<Started> start();

// The body of `ostrel-hotkeys`.
void thread_main(kit::Oneshot<HotkeyStatus> status);

// The low-level keyboard hook: right Alt's first key-down sends PttDown, its key-up after that PttUp, and the
// first other key-down in between PttChord. The program's own injected keys count for nothing. Every key is
// passed on.
std::intptr_t keyboard_hook_proc(int code, std::uintptr_t message, const platform::KeyboardEvent* key);

// Tests only: empties HOTKEY_SENDER and clears PTT_DOWN and PTT_CHORD.
void reset_for_tests();

}  // namespace ostrel::hotkeys
