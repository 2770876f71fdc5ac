#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/network.hpp"

namespace ostrel::platform {

bool tcp_connect_probe(std::array<std::uint8_t, 4> ipv4, std::uint16_t port, std::chrono::milliseconds limit) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  std::memcpy(&to.sin_addr, ipv4.data(), 4);

  const int flags = ::fcntl(fd, F_GETFL, 0);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  bool online = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    online = true;
  } else if (errno == EINPROGRESS || errno == EWOULDBLOCK) {
    // poll, not select: the descriptor may lie beyond FD_SETSIZE in a process with many files open.
    pollfd watch{fd, POLLOUT, 0};
    const auto until = std::chrono::steady_clock::now() + limit;
    int ready;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      ready = ::poll(&watch, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
      if (ready >= 0 || errno != EINTR) break;
    }
    if (ready > 0) {
      // A refused connect also reports the socket writable: only a zero SO_ERROR is a connection.
      int error = -1;
      socklen_t len = sizeof error;
      online = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  ::close(fd);
  return online;
}

}  // namespace ostrel::platform
