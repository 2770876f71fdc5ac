#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>

#include "platform/sockets.hpp"
#include "daemon/control_api.hpp"

namespace ostrel::platform::sockets {
namespace {

struct Winsock {
  Winsock() {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);
  }
  ~Winsock() { ::WSACleanup(); }
};

// The control interface's port stays its own: the listener claims it exclusively before its bind, and a second
// socket that asks to share the address (SO_REUSEADDR) cannot bind it.
TEST(SocketsTest, TheControlListenerKeepsItsPortToItself) {
  Winsock winsock;
  SOCKET probe = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(probe, INVALID_SOCKET);
  EXPECT_FALSE(claim_address_exclusively(static_cast<std::intptr_t>(probe)));
  BOOL exclusive = FALSE;
  int size = sizeof exclusive;
  ASSERT_EQ(::getsockopt(probe, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&exclusive), &size), 0)
      << ::WSAGetLastError();
  EXPECT_TRUE(exclusive);
  ::closesocket(probe);

  auto server = control_api::HttpServer::bind("127.0.0.1:0");
  ASSERT_TRUE(server) << server.error().chain();
  const auto port = (*server)->port();
  ASSERT_NE(port, 0);
  SOCKET intruder = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  ASSERT_NE(intruder, INVALID_SOCKET);
  const BOOL share = TRUE;
  ::setsockopt(intruder, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&share), sizeof share);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = ::htons(port);
  at.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(intruder, reinterpret_cast<const sockaddr*>(&at), sizeof at), SOCKET_ERROR);
  const int why = ::WSAGetLastError();
  EXPECT_TRUE(why == WSAEADDRINUSE || why == WSAEACCES) << why;
  ::closesocket(intruder);
}

}  // namespace
}  // namespace ostrel::platform::sockets
