#pragma once
// Process-wide state of the realtime loop that other modules read.
#include <atomic>

namespace ostrel::realtime_cog {

// Set by the session driver while a voice session is open; read by the control interface.
extern std::atomic<bool> REALTIME_CONNECTED;

}  // namespace ostrel::realtime_cog
