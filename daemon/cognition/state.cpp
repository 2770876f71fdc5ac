#include "daemon/cognition/state.hpp"

namespace ostrel::realtime_cog {

std::atomic<bool> REALTIME_CONNECTED{false};

}  // namespace ostrel::realtime_cog
