#pragma once
// Stand-in network: the adapter list and the WLAN service as the test or the scene describes them, and a
// connectivity probe whose public address goes where the scene routes it. By default it goes nowhere, so no
// run of this build reaches a public address.
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/network.hpp"

namespace ostrel::platform::sim {

class SimNetwork : public Network {
 public:
  SimNetwork();
  ~SimNetwork() override;
  SimNetwork(const SimNetwork&) = delete;
  SimNetwork& operator=(const SimNetwork&) = delete;

  AdaptersReply adapters_addresses(std::uint32_t family, std::uint32_t flags, std::uint32_t buffer_bytes) override;
  std::expected<std::unique_ptr<WlanClient>, std::uint32_t> wlan_open(std::uint32_t client_version) override;
  bool tcp_probe(std::array<std::uint8_t, 4> ipv4, std::uint16_t port, std::chrono::milliseconds limit) override;

  void set_adapters(std::vector<AdapterAddresses> adapters);
  // The buffer sizes the list needs at successive calls (the last one stays); by default 1,024 bytes per adapter.
  void set_required_bytes(std::vector<std::uint32_t> sizes);
  // GetAdaptersAddresses fails with this code (0: it answers again).
  void fail_adapters(std::uint32_t code);
  // The calls made so far with the buffer size each was given.
  std::vector<std::uint32_t> adapter_calls() const;

  struct WlanInterface {
    std::array<std::uint8_t, 16> guid{};
    std::optional<WlanConnection> connection;  // none: not connected
  };
  void set_wlan_interfaces(std::vector<WlanInterface> list);
  // WlanOpenHandle or WlanEnumInterfaces fails with the code (0: it answers again).
  void fail_wlan_open(std::uint32_t code);
  void fail_wlan_enum(std::uint32_t code);
  // WLAN handles not yet closed.
  int open_wlan_handles() const;

  // Where a probe of any non-loopback address goes.
  enum class Route {
    Nowhere,   // no route: the attempt fails at once
    Listener,  // a loopback listener that accepts
    Closed,    // a loopback port nobody listens on: refused
    Silent,    // a loopback listener whose backlog is full: the connection never completes
  };
  void route_public(Route r);
  // Probes made, with the address each asked for.
  std::vector<std::array<std::uint8_t, 4>> probes() const;

  // The "network" scene key (see README.md).
  void apply_scene(const nlohmann::json& scene);

  struct State;

 private:
  std::shared_ptr<State> s_;
};

}  // namespace ostrel::platform::sim
