#pragma once
// Listening sockets that no other program can share: on Windows a second socket may otherwise bind the same
// address with SO_REUSEADDR and take connections meant for this one. Real sockets in every build, so this
// family is not part of the installed set.
#include <cstdint>
#include <system_error>

namespace ostrel::platform::sockets {

// Called on an open socket before its bind (`native` is the descriptor, or a Windows SOCKET's value): no other
// socket may bind its address while it is bound. Windows sets SO_EXCLUSIVEADDRUSE; elsewhere a second bind to a
// port in use fails already and nothing is set.
std::error_code claim_address_exclusively(std::intptr_t native);

}  // namespace ostrel::platform::sockets
