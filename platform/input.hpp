#pragma once
// Keyboard input as the desktop delivers it: the low-level keyboard hook sees every key of the session before
// any application does.
#include <cstdint>
#include <expected>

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
inline constexpr std::uint32_t kVkControl = 0x11;
inline constexpr std::uint32_t kVkMenu = 0x12;
inline constexpr std::uint32_t kVkF9 = 0x78;
inline constexpr std::uint32_t kVkLShift = 0xA0;
inline constexpr std::uint32_t kVkRShift = 0xA1;
inline constexpr std::uint32_t kVkLControl = 0xA2;
inline constexpr std::uint32_t kVkRControl = 0xA3;
inline constexpr std::uint32_t kVkLMenu = 0xA4;
inline constexpr std::uint32_t kVkRMenu = 0xA5;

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

class Input {
 public:
  virtual ~Input() = default;
  // SetWindowsHookExW(WH_KEYBOARD_LL, proc, no module, thread 0). The hook belongs to the calling thread: the
  // system calls `proc` on that thread while it waits in Messages::get_message, and drops the hook when the
  // thread ends. The system's last error (a Win32 code) when the hook is refused.
  virtual std::expected<HookHandle, std::uint32_t> install_keyboard_hook(KeyboardHookProc proc) = 0;
  // CallNextHookEx without a hook handle: hands the key to the rest of the chain.
  virtual std::intptr_t call_next_hook(int code, std::uintptr_t message, const KeyboardEvent* key) = 0;
  // UnhookWindowsHookEx; false when the handle names no hook.
  virtual bool unhook(HookHandle hook) = 0;
};

}  // namespace ostrel::platform
