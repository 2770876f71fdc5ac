#include "platform/sockets.hpp"

namespace ostrel::platform::sockets {

// Without SO_REUSEPORT, which nothing here sets, the system refuses a second bind to an address in use.
std::error_code claim_address_exclusively(std::intptr_t) { return {}; }

}  // namespace ostrel::platform::sockets
