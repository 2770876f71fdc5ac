#include <gtest/gtest.h>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <algorithm>
#include <array>
#include <chrono>

#include "platform/network.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {

// The flags the network sampling asks with.
constexpr std::uint32_t kFlags = GAA_FLAG_INCLUDE_GATEWAYS | GAA_FLAG_SKIP_FRIENDLY_NAME | GAA_FLAG_SKIP_DNS_SERVER |
                                 GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_ANYCAST;
constexpr std::array<std::uint8_t, 4> kLoopback{127, 0, 0, 1};

TEST(NetworkTest, AdapterListAsksForRoomThenListsTheLoopback) {
  auto network = win32::make_network();
  const AdaptersReply small = network->adapters_addresses(kAfUnspec, kFlags, 16);
  ASSERT_EQ(small.code, kErrorBufferOverflow);
  EXPECT_GT(small.size_needed, 16u);
  EXPECT_TRUE(small.adapters.empty());

  const AdaptersReply full = network->adapters_addresses(kAfUnspec, kFlags, small.size_needed);
  ASSERT_EQ(full.code, 0u);
  ASSERT_FALSE(full.adapters.empty());
  const auto loopback = std::find_if(full.adapters.begin(), full.adapters.end(),
                                     [](const AdapterAddresses& a) { return a.if_type == IF_TYPE_SOFTWARE_LOOPBACK; });
  ASSERT_NE(loopback, full.adapters.end()) << "no loopback adapter among " << full.adapters.size();
  EXPECT_TRUE(loopback->description.has_value());
  const bool has_127 = std::any_of(loopback->unicast.begin(), loopback->unicast.end(), [](const auto& a) {
    return a && a->family == kAfInet && std::equal(kLoopback.begin(), kLoopback.end(), a->bytes.begin());
  });
  EXPECT_TRUE(has_127);

  // IPv4 only: no other family among the addresses.
  const AdaptersReply v4 = network->adapters_addresses(kAfInet, kFlags, 64 * 1024);
  ASSERT_EQ(v4.code, 0u);
  for (const auto& a : v4.adapters) {
    for (const auto& u : a.unicast) {
      if (u) {
        EXPECT_EQ(u->family, kAfInet);
      }
    }
  }
}

TEST(NetworkTest, WlanServiceAnswersOrSaysWhyNot) {
  auto network = win32::make_network();
  auto client = network->wlan_open(2);
  if (!client) {
    EXPECT_NE(client.error(), 0u);
    OSTREL_WINE_GAP("the WLAN service refused to open: code " << client.error());
  }
  const auto interfaces = (*client)->enum_interfaces();
  if (!interfaces) {
    EXPECT_NE(interfaces.error(), 0u);
    OSTREL_WINE_GAP("the WLAN service lists no interfaces: code " << interfaces.error());
  }
  // Each listed interface answers its connection or the code of why not; an unknown one is refused.
  for (const auto& guid : *interfaces) {
    const auto connection = (*client)->current_connection(guid);
    if (connection) {
      EXPECT_LE(connection->ssid_length, 32u);
    } else {
      EXPECT_NE(connection.error(), 0u);
    }
  }
  const auto unknown = (*client)->current_connection(std::array<std::uint8_t, 16>{0xEE, 0xEE});
  EXPECT_FALSE(unknown.has_value());
}

class Winsock : public ::testing::Test {
 protected:
  void SetUp() override {
    WSADATA data;
    ASSERT_EQ(::WSAStartup(MAKEWORD(2, 2), &data), 0);
  }
  void TearDown() override { ::WSACleanup(); }

  // A loopback listener and its port.
  SOCKET listen_on_loopback(std::uint16_t& port) {
    SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = ::htonl(INADDR_LOOPBACK);
    int len = sizeof at;
    if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(s, 4) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&at), &len) != 0)
      return INVALID_SOCKET;
    port = ::ntohs(at.sin_port);
    return s;
  }
};

TEST_F(Winsock, ProbeTellsAListenerFromAClosedPort) {
  auto network = win32::make_network();
  std::uint16_t open_port = 0;
  const SOCKET open = listen_on_loopback(open_port);
  ASSERT_NE(open, INVALID_SOCKET);
  std::uint16_t closed_port = 0;
  const SOCKET closed = listen_on_loopback(closed_port);
  ASSERT_NE(closed, INVALID_SOCKET);
  ::closesocket(closed);

  EXPECT_TRUE(network->tcp_probe(kLoopback, open_port, std::chrono::seconds(30)));
  // A refused connect ends the wait early; the limit is generous only for a loaded machine.
  EXPECT_FALSE(network->tcp_probe(kLoopback, closed_port, std::chrono::seconds(30)));
  EXPECT_TRUE(tcp_connect_probe(kLoopback, open_port, std::chrono::seconds(30)));
  ::closesocket(open);
}

}  // namespace
}  // namespace ostrel::platform
