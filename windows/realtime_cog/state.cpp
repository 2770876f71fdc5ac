#include "windows/realtime_cog/state.hpp"

namespace ostrel::realtime_cog {

std::atomic<bool> REALTIME_CONNECTED{false};

}  // namespace ostrel::realtime_cog
