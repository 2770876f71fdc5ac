// Adapters from the IP Helper, the WLAN service's interfaces, and the connectivity probe on Winsock.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>
#include <wlanapi.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "platform/network.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform {

namespace {

std::optional<SocketAddress> address_of(const SOCKET_ADDRESS& a) {
  if (a.lpSockaddr == nullptr) return std::nullopt;
  SocketAddress out;
  out.family = static_cast<std::uint16_t>(a.lpSockaddr->sa_family);
  if (out.family == AF_INET && a.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(a.lpSockaddr);
    std::memcpy(out.bytes.data(), &in->sin_addr, 4);
  } else if (out.family == AF_INET6 && a.iSockaddrLength >= static_cast<INT>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(a.lpSockaddr);
    std::memcpy(out.bytes.data(), &in6->sin6_addr, 16);
  }
  return out;
}

AdapterAddresses adapter_of(const IP_ADAPTER_ADDRESSES& a) {
  AdapterAddresses out;
  if (a.Description != nullptr) {
    out.description = std::u16string(reinterpret_cast<const char16_t*>(a.Description));
  }
  out.if_type = a.IfType;
  out.oper_status = static_cast<std::uint32_t>(a.OperStatus);
  for (auto* u = a.FirstUnicastAddress; u != nullptr; u = u->Next) out.unicast.push_back(address_of(u->Address));
  for (auto* g = a.FirstGatewayAddress; g != nullptr; g = g->Next) out.gateways.push_back(address_of(g->Address));
  return out;
}

class WinWlanClient : public WlanClient {
 public:
  explicit WinWlanClient(HANDLE h) : handle_(h) {}
  ~WinWlanClient() override { ::WlanCloseHandle(handle_, nullptr); }
  WinWlanClient(const WinWlanClient&) = delete;
  WinWlanClient& operator=(const WinWlanClient&) = delete;

  std::expected<std::vector<std::array<std::uint8_t, 16>>, std::uint32_t> enum_interfaces() override {
    WLAN_INTERFACE_INFO_LIST* list = nullptr;
    const DWORD code = ::WlanEnumInterfaces(handle_, nullptr, &list);
    if (code != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(code));
    if (list == nullptr) return std::unexpected(static_cast<std::uint32_t>(ERROR_INVALID_DATA));
    std::vector<std::array<std::uint8_t, 16>> out;
    for (DWORD i = 0; i < list->dwNumberOfItems; ++i) {
      std::array<std::uint8_t, 16> guid{};
      std::memcpy(guid.data(), &list->InterfaceInfo[i].InterfaceGuid, guid.size());
      out.push_back(guid);
    }
    ::WlanFreeMemory(list);
    return out;
  }

  std::expected<WlanConnection, std::uint32_t> current_connection(const std::array<std::uint8_t, 16>& guid) override {
    GUID id;
    std::memcpy(&id, guid.data(), sizeof id);
    DWORD size = 0;
    void* data = nullptr;
    const DWORD code = ::WlanQueryInterface(handle_, &id, wlan_intf_opcode_current_connection, nullptr, &size, &data,
                                            nullptr);
    if (code != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(code));
    if (data == nullptr || size < sizeof(WLAN_CONNECTION_ATTRIBUTES)) {
      if (data != nullptr) ::WlanFreeMemory(data);
      return std::unexpected(static_cast<std::uint32_t>(ERROR_INVALID_DATA));
    }
    const auto* attributes = static_cast<const WLAN_CONNECTION_ATTRIBUTES*>(data);
    WlanConnection out;
    const auto& ssid = attributes->wlanAssociationAttributes.dot11Ssid;
    out.ssid_length = ssid.uSSIDLength;
    std::memcpy(out.ssid.data(), ssid.ucSSID, std::min<std::size_t>(sizeof ssid.ucSSID, out.ssid.size()));
    out.signal_quality = attributes->wlanAssociationAttributes.wlanSignalQuality;
    ::WlanFreeMemory(data);
    return out;
  }

 private:
  HANDLE handle_;
};

class WinNetwork : public Network {
 public:
  AdaptersReply adapters_addresses(std::uint32_t family, std::uint32_t flags, std::uint32_t buffer_bytes) override {
    // Eight-byte units: the list's entries hold 64-bit fields.
    std::vector<std::uint64_t> buffer((buffer_bytes + 7) / 8);
    ULONG size = buffer_bytes;
    auto* first = buffer_bytes == 0 ? nullptr : reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
    AdaptersReply reply;
    reply.code = ::GetAdaptersAddresses(family, flags, nullptr, first, &size);
    if (reply.code == ERROR_BUFFER_OVERFLOW) reply.size_needed = size;
    if (reply.code != ERROR_SUCCESS) return reply;
    for (auto* a = first; a != nullptr; a = a->Next) reply.adapters.push_back(adapter_of(*a));
    return reply;
  }

  std::expected<std::unique_ptr<WlanClient>, std::uint32_t> wlan_open(std::uint32_t client_version) override {
    DWORD negotiated = 0;
    HANDLE handle = nullptr;
    const DWORD code = ::WlanOpenHandle(client_version, nullptr, &negotiated, &handle);
    if (code != ERROR_SUCCESS) return std::unexpected(static_cast<std::uint32_t>(code));
    return std::make_unique<WinWlanClient>(handle);
  }

  bool tcp_probe(std::array<std::uint8_t, 4> ipv4, std::uint16_t port, std::chrono::milliseconds limit) override {
    return tcp_connect_probe(ipv4, port, limit);
  }
};

// Winsock is started once and never cleaned up: other threads may hold sockets until the process ends.
bool winsock_ready() {
  static const bool ready = [] {
    WSADATA data;
    return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

}  // namespace

bool tcp_connect_probe(std::array<std::uint8_t, 4> ipv4, std::uint16_t port, std::chrono::milliseconds limit) {
  if (!winsock_ready()) return false;
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = ::htons(port);
  std::memcpy(&to.sin_addr, ipv4.data(), 4);

  u_long non_blocking = 1;
  bool online = false;
  if (::ioctlsocket(s, FIONBIO, &non_blocking) == 0) {
    if (::connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
      online = true;
    } else if (::WSAGetLastError() == WSAEWOULDBLOCK) {
      // select, not WSAPoll: WSAPoll misses a refused connect on older Windows 10 builds. A failed connect is
      // reported in the exception set, a made one in the write set.
      fd_set writable, failed;
      FD_ZERO(&writable);
      FD_ZERO(&failed);
      FD_SET(s, &writable);
      FD_SET(s, &failed);
      const auto ms = std::clamp<std::int64_t>(limit.count(), 0, 0x7FFFFFFF);
      timeval wait{static_cast<long>(ms / 1000), static_cast<long>((ms % 1000) * 1000)};
      if (::select(0, nullptr, &writable, &failed, &wait) > 0 && FD_ISSET(s, &writable)) {
        int error = -1;
        int len = sizeof error;
        online = ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &len) == 0 && error == 0;
      }
    }
  }
  ::closesocket(s);
  return online;
}

namespace win32 {
std::shared_ptr<Network> make_network() { return std::make_shared<WinNetwork>(); }
}  // namespace win32

}  // namespace ostrel::platform
