// Until the Windows API version lands, this facility answers that it is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace {
class PendingNetwork final : public Network {
 public:
  AdaptersReply adapters_addresses(std::uint32_t, std::uint32_t, std::uint32_t) override {
    return AdaptersReply{not_available_code(Missing::Network), 0, {}};
  }
  std::expected<std::unique_ptr<WlanClient>, std::uint32_t> wlan_open(std::uint32_t) override {
    return std::unexpected(not_available_code(Missing::Network));
  }
  bool tcp_probe(std::array<std::uint8_t, 4> ipv4, std::uint16_t port, std::chrono::milliseconds limit) override {
    return tcp_connect_probe(ipv4, port, limit);
  }
};
}  // namespace

std::shared_ptr<Network> make_network() { return std::make_shared<PendingNetwork>(); }

}  // namespace ostrel::platform::win32
