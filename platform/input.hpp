#pragma once
// Keyboard and mouse input as the desktop delivers it: the low-level hooks see every key and mouse event of the
// session before any application does; SendInput synthesises mouse input.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "platform/windowing.hpp"

namespace ostrel::platform {

// The messages a low-level keyboard hook receives.
inline constexpr std::uint32_t kWmKeyDown = 0x0100;
inline constexpr std::uint32_t kWmKeyUp = 0x0101;
inline constexpr std::uint32_t kWmSysKeyDown = 0x0104;
inline constexpr std::uint32_t kWmSysKeyUp = 0x0105;

// Flags of a key event (LLKHF_*).
inline constexpr std::uint32_t kKeyExtended = 0x01;
inline constexpr std::uint32_t kKeyInjected = 0x10;
inline constexpr std::uint32_t kKeyAltDown = 0x20;
inline constexpr std::uint32_t kKeyUp = 0x80;

// Virtual keys the program names.
inline constexpr std::uint32_t kVkShift = 0x10;
inline constexpr std::uint32_t kVkTab = 0x09;
inline constexpr std::uint32_t kVkControl = 0x11;
inline constexpr std::uint32_t kVkMenu = 0x12;
inline constexpr std::uint32_t kVkF9 = 0x78;
inline constexpr std::uint32_t kVkLShift = 0xA0;
inline constexpr std::uint32_t kVkRShift = 0xA1;
inline constexpr std::uint32_t kVkLControl = 0xA2;
inline constexpr std::uint32_t kVkRControl = 0xA3;
inline constexpr std::uint32_t kVkLMenu = 0xA4;
inline constexpr std::uint32_t kVkRMenu = 0xA5;
inline constexpr std::uint32_t kVkLWin = 0x5B;
inline constexpr std::uint32_t kVkRWin = 0x5C;
// Assigned to no key: pressed between a held Alt or Windows key and its injected release, so that the system
// does not take the release for a tap (the menu bar, the Start menu).
inline constexpr std::uint32_t kVkMenuMask = 0xE8;

// The extended keys: their key events carry kKeyExtended, and SendInput needs KEYEVENTF_EXTENDEDKEY to tell them
// from their twins on the numeric keypad (or the left-hand modifiers).
constexpr bool is_extended_key(std::uint32_t vk) {
  switch (vk) {
    case 0x21: case 0x22: case 0x23: case 0x24:  // Page Up, Page Down, End, Home
    case 0x25: case 0x26: case 0x27: case 0x28:  // the arrows
    case 0x2C: case 0x2D: case 0x2E:             // Print Screen, Insert, Delete
    case 0x5B: case 0x5C: case 0x5D:             // the Windows keys, Applications
    case 0x6F: case 0x90:                        // numeric keypad Divide, Num Lock
    case kVkRControl: case kVkRMenu:
    case 0xA6: case 0xA7: case 0xA8: case 0xA9: case 0xAA: case 0xAB: case 0xAC:  // browser keys
    case 0xAD: case 0xAE: case 0xAF: case 0xB0: case 0xB1: case 0xB2: case 0xB3:  // volume and media keys
    case 0xB4: case 0xB5: case 0xB6: case 0xB7:                                   // mail and application keys
      return true;
    default:
      return false;
  }
}

// dwExtraInfo of every key record the program injects: its own hook tells them from the user's keys.
inline constexpr std::uintptr_t kOwnInputTag = 0x4F53544Cu;

// dwFlags of a SendInput keyboard record (KEYEVENTF_*).
inline constexpr std::uint32_t kKeyEventExtendedKey = 0x0001;
inline constexpr std::uint32_t kKeyEventKeyUp = 0x0002;
inline constexpr std::uint32_t kKeyEventUnicode = 0x0004;
inline constexpr std::uint32_t kKeyEventScanCode = 0x0008;
// The virtual key a Unicode record arrives as.
inline constexpr std::uint32_t kVkPacket = 0xE7;

// One key event as the hook sees it (KBDLLHOOKSTRUCT).
struct KeyboardEvent {
  std::uint32_t vk_code = 0;
  std::uint32_t scan_code = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra_info = 0;
};

// A low-level keyboard hook procedure: hook code, message (kWmKeyDown ...), the key. Its result decides whether
// the key goes on: it should return what call_next_hook returned.
using KeyboardHookProc = std::intptr_t (*)(int code, std::uintptr_t message, const KeyboardEvent* key);
using HookHandle = std::uintptr_t;

// Mouse messages a low-level mouse hook receives, beside kWmMouseMove, kWmLButtonDown and kWmLButtonUp.
inline constexpr std::uint32_t kWmRButtonDown = 0x0204;
inline constexpr std::uint32_t kWmRButtonUp = 0x0205;
inline constexpr std::uint32_t kWmMButtonDown = 0x0207;
inline constexpr std::uint32_t kWmMButtonUp = 0x0208;
inline constexpr std::uint32_t kWmMouseWheel = 0x020A;
inline constexpr std::uint32_t kWmMouseHWheel = 0x020E;

// dwFlags of a SendInput mouse record (MOUSEEVENTF_*).
inline constexpr std::uint32_t kMouseMove = 0x0001;
inline constexpr std::uint32_t kMouseLeftDown = 0x0002;
inline constexpr std::uint32_t kMouseLeftUp = 0x0004;
inline constexpr std::uint32_t kMouseRightDown = 0x0008;
inline constexpr std::uint32_t kMouseRightUp = 0x0010;
inline constexpr std::uint32_t kMouseMiddleDown = 0x0020;
inline constexpr std::uint32_t kMouseMiddleUp = 0x0040;
inline constexpr std::uint32_t kMouseWheel = 0x0800;
inline constexpr std::uint32_t kMouseHWheel = 0x1000;
inline constexpr std::uint32_t kMouseVirtualDesk = 0x4000;
inline constexpr std::uint32_t kMouseAbsolute = 0x8000;

// One SendInput record of type INPUT_MOUSE (MOUSEINPUT).
struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra_info = 0;
  bool operator==(const MouseInput&) const = default;
};

// A point in physical screen pixels on the virtual desktop.
struct ScreenPoint {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const ScreenPoint&) const = default;
};

// Flags of a low-level mouse event (LLMHF_*): the event was synthesised by a program.
inline constexpr std::uint32_t kMouseEventInjected = 0x01;

// One mouse event as a low-level hook sees it (MSLLHOOKSTRUCT).
struct MouseEvent {
  ScreenPoint pt;
  std::uint32_t mouse_data = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra_info = 0;
};

// A low-level mouse hook procedure: hook code, message (kWmMouseMove ...), the event; it should return what
// call_next_mouse_hook returned.
using MouseHookProc = std::intptr_t (*)(int code, std::uintptr_t message, const MouseEvent* event);

// One SendInput record of type INPUT_KEYBOARD (KEYBDINPUT).
struct KeyInput {
  std::uint16_t vk = 0;
  std::uint16_t scan = 0;
  std::uint32_t flags = 0;
  std::uint32_t time = 0;
  std::uintptr_t extra_info = 0;
  bool operator==(const KeyInput&) const = default;
};

class Input {
 public:
  virtual ~Input() = default;
  // SetWindowsHookExW(WH_KEYBOARD_LL, proc, the program's module, thread 0). The hook belongs to the calling thread: the
  // system calls `proc` on that thread while it waits in Messages::get_message, and drops the hook when the
  // thread ends. The system's last error (a Win32 code) when the hook is refused.
  virtual std::expected<HookHandle, std::uint32_t> install_keyboard_hook(KeyboardHookProc proc) = 0;
  // CallNextHookEx without a hook handle: hands the key to the rest of the chain.
  virtual std::intptr_t call_next_hook(int code, std::uintptr_t message, const KeyboardEvent* key) = 0;
  // UnhookWindowsHookEx (keyboard or mouse hook); false when the handle names no hook.
  virtual bool unhook(HookHandle hook) = 0;

  // --- the keyboard's SendInput ---
  // SendInput of keyboard records, in one call: the number of records the system injected. A virtual-key
  // record goes out with the key's scan code, and one of an extended key (is_extended_key) with
  // KEYEVENTF_EXTENDEDKEY too.
  virtual std::uint32_t send_key_input(std::span<const KeyInput> records) = 0;
  // GetAsyncKeyState: whether the key is down now.
  virtual bool key_held(std::uint32_t vk) = 0;
  // The calling thread's last error after a SendInput that injected fewer records than given.
  virtual std::uint32_t last_input_error() = 0;
  // VkKeyScanW for the current keyboard layout: virtual key in the low byte, shift state in the high byte; -1
  // when no key types the character.
  virtual std::int16_t vk_key_scan(char16_t c) = 0;

  // --- the mouse ---
  // SendInput of mouse records, in one call: the number of records the system injected (fewer when input is
  // blocked, for example by an elevated window in front).
  virtual std::uint32_t send_input(std::span<const MouseInput> records) = 0;
  // GetCursorPos; none when the call fails.
  virtual std::optional<ScreenPoint> cursor_pos() = 0;
  // SetWindowsHookExW(WH_MOUSE_LL, proc, module, thread 0): runs on the calling thread as the keyboard hook does.
  virtual std::expected<HookHandle, std::uint32_t> install_mouse_hook(MouseHookProc proc) = 0;
  // CallNextHookEx for a mouse event.
  virtual std::intptr_t call_next_mouse_hook(int code, std::uintptr_t message, const MouseEvent* event) = 0;
};

}  // namespace ostrel::platform
