#pragma once
// System-wide hotkeys: a key combination registered by one thread, reported to that thread's message queue
// wherever the focus is.
#include <cstdint>
#include <expected>

namespace ostrel::platform {

inline constexpr std::uint32_t kWmHotkey = 0x0312;

// Modifiers of a registration (MOD_*). Without kModNoRepeat, holding the keys repeats the hotkey.
inline constexpr std::uint32_t kModAlt = 0x0001;
inline constexpr std::uint32_t kModControl = 0x0002;
inline constexpr std::uint32_t kModShift = 0x0004;
inline constexpr std::uint32_t kModWin = 0x0008;
inline constexpr std::uint32_t kModNoRepeat = 0x4000;

// The system's code when another program holds the combination (ERROR_HOTKEY_ALREADY_REGISTERED).
inline constexpr std::uint32_t kErrorHotkeyAlreadyRegistered = 1409;

class Hotkeys {
 public:
  virtual ~Hotkeys() = default;
  // RegisterHotKey without a window: from now on each press of the combination posts WM_HOTKEY (wParam = id,
  // lParam = modifiers | vk << 16) to the calling thread's queue, until the thread ends. The system's last
  // error (a Win32 code) when refused.
  virtual std::expected<void, std::uint32_t> register_hotkey(int id, std::uint32_t modifiers, std::uint32_t vk) = 0;
};

}  // namespace ostrel::platform
