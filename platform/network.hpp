#pragma once
// Network adapters as the IP Helper lists them, the WLAN service's interfaces and connection, and the
// connectivity probe's TCP connection attempt.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::platform {

inline constexpr std::uint16_t kAfInet = 2;
inline constexpr std::uint16_t kAfInet6 = 23;
inline constexpr std::uint32_t kAfUnspec = 0;
inline constexpr std::uint32_t kErrorBufferOverflow = 111;

// A SOCKET_ADDRESS of an adapter's list: the family and the address bytes (4 for IPv4, 16 for IPv6).
struct SocketAddress {
  std::uint16_t family = kAfInet;
  std::array<std::uint8_t, 16> bytes{};
};

// One IP_ADAPTER_ADDRESSES entry, the fields read. A list entry whose socket address pointer is null is none.
struct AdapterAddresses {
  std::optional<std::u16string> description;  // none: a null pointer
  std::uint32_t if_type = 0;
  std::uint32_t oper_status = 0;  // 1: up
  std::vector<std::optional<SocketAddress>> unicast;
  std::vector<std::optional<SocketAddress>> gateways;
};

// GetAdaptersAddresses: its return code, the size it asks for on kErrorBufferOverflow, and on success the list.
struct AdaptersReply {
  std::uint32_t code = 0;
  std::uint32_t size_needed = 0;
  std::vector<AdapterAddresses> adapters;
};

// WLAN_CONNECTION_ATTRIBUTES, the association's SSID (DOT11_SSID: a length and 32 bytes) and signal quality.
struct WlanConnection {
  std::uint32_t ssid_length = 0;
  std::array<std::uint8_t, 32> ssid{};
  std::uint32_t signal_quality = 0;
};

// A handle from WlanOpenHandle; closed when dropped.
class WlanClient {
 public:
  virtual ~WlanClient() = default;
  // WlanEnumInterfaces: the interfaces' GUIDs in list order, or its return code.
  virtual std::expected<std::vector<std::array<std::uint8_t, 16>>, std::uint32_t> enum_interfaces() = 0;
  // WlanQueryInterface(wlan_intf_opcode_current_connection); fails while the interface is not connected.
  virtual std::expected<WlanConnection, std::uint32_t> current_connection(const std::array<std::uint8_t, 16>& guid) = 0;
};

class Network {
 public:
  virtual ~Network() = default;
  virtual AdaptersReply adapters_addresses(std::uint32_t family, std::uint32_t flags, std::uint32_t buffer_bytes) = 0;
  // WlanOpenHandle with this client version, or its return code.
  virtual std::expected<std::unique_ptr<WlanClient>, std::uint32_t> wlan_open(std::uint32_t client_version) = 0;
  // Whether a TCP connection to the IPv4 address and port is established within the limit; nothing is sent
  // and the socket is closed at once.
  virtual bool tcp_probe(std::array<std::uint8_t, 4> ipv4, std::uint16_t port, std::chrono::milliseconds limit) = 0;
};

// The probe itself, on the machine's own sockets: a non-blocking connect, a wait for writability or an error
// within the limit, and SO_ERROR, which alone tells a connection from a refused or unreachable one.
bool tcp_connect_probe(std::array<std::uint8_t, 4> ipv4, std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace ostrel::platform
