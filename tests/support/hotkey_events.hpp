#pragma once
// Readable gtest failure messages for hotkey events.
#include <ostream>

#include "daemon/senses/hotkeys.hpp"

namespace ostrel::hotkeys {

inline void PrintTo(HotkeyEvent e, std::ostream* os) {
  constexpr const char* kNames[] = {"PttDown", "PttUp", "Cancel", "SidecarToggle", "Reset", "CoachToggle", "PttChord"};
  const auto i = static_cast<std::size_t>(e);
  *os << (i < std::size(kNames) ? kNames[i] : "?");
}

}  // namespace ostrel::hotkeys
