// The connectivity probe over Winsock: a non-blocking connect that waits at most `limit`.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>

#include "platform/network.hpp"

namespace ostrel::platform {

bool tcp_connect_probe(std::array<std::uint8_t, 4> ipv4, std::uint16_t port, std::chrono::milliseconds limit) {
  WSADATA data;
  if (WSAStartup(MAKEWORD(2, 2), &data) != 0) return false;
  bool online = false;
  const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s != INVALID_SOCKET) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    std::memcpy(&to.sin_addr, ipv4.data(), 4);
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      online = true;
    } else if (WSAGetLastError() == WSAEWOULDBLOCK) {
      WSAPOLLFD watch{s, POLLWRNORM, 0};
      const auto wait = std::clamp<std::int64_t>(limit.count(), 0, INT_MAX);
      if (WSAPoll(&watch, 1, static_cast<INT>(wait)) > 0) {
        // A refused connect reports the socket as failed too: only a zero SO_ERROR is a connection.
        int error = -1;
        int len = sizeof error;
        online = (watch.revents & POLLWRNORM) != 0 &&
                 ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 && error == 0;
      }
    }
    ::closesocket(s);
  }
  WSACleanup();
  return online;
}

}  // namespace ostrel::platform
