#pragma once
// network.status: the adapters the system lists (kind, up, IPv4 addresses, first IPv4 gateway) and the Wi-Fi
// network the machine is connected to, from a 30-second disk cache or a fresh sample.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::network {

struct Adapter {
  std::string name;
  std::string kind;
  std::vector<std::string> ipv4;
  std::optional<std::string> gateway;
  bool up = false;
  bool operator==(const Adapter&) const = default;
};

struct Wifi {
  std::string ssid;
  std::uint32_t signal_pct = 0;
  bool operator==(const Wifi&) const = default;
};

struct NetSnapshot {
  std::vector<Adapter> adapters;
  std::optional<Wifi> wifi;
  // The cache record's `snapshot` (adapter keys name, kind, up, ipv4, gateway).
  nlohmann::ordered_json serialize() const;
  static std::expected<NetSnapshot, std::string> deserialize(const nlohmann::json& j);
  bool operator==(const NetSnapshot&) const = default;
};

// "ethernet", "wifi", "loopback" or "other" for an IANA interface type.
std::string_view kind_of(std::uint32_t if_type);

// Blocking; never fails (a failed query leaves its part empty).
NetSnapshot sample();
// network_snapshot.json; only a folder that cannot be made is logged.
void write_cache(const NetSnapshot& snapshot, std::uint64_t fetched_unix_ms);
std::string summary_text(const NetSnapshot& snapshot);
nlohmann::json snapshot_data(const NetSnapshot& snapshot);

class NetworkStatusTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::network
