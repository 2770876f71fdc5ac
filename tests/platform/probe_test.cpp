// The connectivity probe on the machine's own sockets.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/select.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/network.hpp"

namespace ostrel::platform {
namespace {

constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};

// A listening socket on 127.0.0.1; the port is the system's choice.
struct Listener {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  std::uint16_t port = 0;
  Listener() {
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof at;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 8) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      ADD_FAILURE() << "listener: " << std::strerror(errno);
    port = ntohs(at.sin_port);
  }
  ~Listener() { ::close(fd); }
};

TEST(ConnectProbe, ListenerAnswersAndAClosedPortDoesNot) {
  std::uint16_t closed = 0;
  {
    Listener gone;
    closed = gone.port;
  }
  Listener open;
  EXPECT_TRUE(tcp_connect_probe(kLoopback, open.port, std::chrono::seconds(30)));
  EXPECT_FALSE(tcp_connect_probe(kLoopback, closed, std::chrono::seconds(30)));
}

// A process with many files open hands the probe a descriptor beyond what select can watch.
TEST(ConnectProbe, DescriptorBeyondFdSetSize) {
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  const rlim_t wanted = FD_SETSIZE + 64;
  if (files.rlim_max != RLIM_INFINITY && files.rlim_max < wanted) GTEST_SKIP() << "the file limit is below " << wanted;
  const rlimit before = files;
  if (files.rlim_cur < wanted) {
    files.rlim_cur = wanted;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
  }
  Listener open;
  std::vector<int> fillers;
  for (int fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC); fd >= 0 && fd < FD_SETSIZE + 8;
       fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC))
    fillers.push_back(fd);
  const bool online = tcp_connect_probe(kLoopback, open.port, std::chrono::seconds(30));
  for (int fd : fillers) ::close(fd);
  ::setrlimit(RLIMIT_NOFILE, &before);
  EXPECT_TRUE(online);
}

}  // namespace
}  // namespace ostrel::platform
