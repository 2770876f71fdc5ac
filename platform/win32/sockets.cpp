#include "platform/sockets.hpp"

#include <winsock2.h>

namespace ostrel::platform::sockets {

std::error_code claim_address_exclusively(std::intptr_t native) {
  const BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(native), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0)
    return {::WSAGetLastError(), std::system_category()};
  return {};
}

}  // namespace ostrel::platform::sockets
