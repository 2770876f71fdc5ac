#include "daemon/tools/system/network.hpp"

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/system/status_cache.hpp"

namespace ostrel::actuator::network {
namespace {

namespace cache = status_cache;
using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

// GAA_FLAG_INCLUDE_GATEWAYS | SKIP_FRIENDLY_NAME | SKIP_DNS_SERVER | SKIP_MULTICAST | SKIP_ANYCAST.
constexpr std::uint32_t kAdapterFlags = 0xAE;
constexpr std::uint32_t kFirstBuffer = 16'384;
constexpr std::size_t kMaxDescriptionUnits = 257;

std::shared_ptr<spdlog::logger> network_log() { return log::get("ostrel::actuator::network"); }

std::optional<std::string> dotted(const std::optional<platform::SocketAddress>& a) {
  if (!a || a->family != platform::kAfInet) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", a->bytes[0], a->bytes[1], a->bytes[2], a->bytes[3]);
}

// The optional SSID as its debug form: None, or Some("...") with quotes and backslashes escaped.
std::string ssid_debug(const std::optional<Wifi>& wifi) {
  if (!wifi) return "None";
  std::string out = "Some(\"";
  for (char c : wifi->ssid) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\")";
}

std::vector<Adapter> sample_adapters(platform::Network& net) {
  auto reply = net.adapters_addresses(platform::kAfUnspec, kAdapterFlags, kFirstBuffer);
  if (reply.code == platform::kErrorBufferOverflow) {
    reply = net.adapters_addresses(platform::kAfUnspec, kAdapterFlags, reply.size_needed);
    if (reply.code != 0) {
      network_log()->warn("GetAdaptersAddresses retry failed: {}", reply.code);
      return {};
    }
  } else if (reply.code != 0) {
    network_log()->warn("GetAdaptersAddresses failed: {}", reply.code);
    return {};
  }
  std::vector<Adapter> out;
  for (const auto& a : reply.adapters) {
    Adapter ad;
    if (a.description) {
      std::u16string_view units = *a.description;
      units = units.substr(0, std::min(units.find(u'\0'), kMaxDescriptionUnits));
      ad.name = text::from_utf16_lossy(units);
    } else {
      ad.name = "?";
    }
    ad.kind = std::string(kind_of(a.if_type));
    ad.up = a.oper_status == 1;
    for (const auto& u : a.unicast)
      if (auto d = dotted(u)) ad.ipv4.push_back(*d);
    for (const auto& g : a.gateways)
      if (auto d = dotted(g)) {
        ad.gateway = *d;
        break;
      }
    out.push_back(std::move(ad));
  }
  return out;
}

std::optional<Wifi> sample_wifi(platform::Network& net) {
  auto client = net.wlan_open(2);
  if (!client) {
    network_log()->debug("WlanOpenHandle failed: {}", client.error());
    return std::nullopt;
  }
  auto interfaces = (*client)->enum_interfaces();
  if (!interfaces) {
    network_log()->debug("WlanEnumInterfaces failed: {}", interfaces.error());
    return std::nullopt;
  }
  for (const auto& guid : *interfaces) {
    auto connection = (*client)->current_connection(guid);
    if (!connection) continue;
    const std::size_t length = std::min<std::size_t>(connection->ssid_length, connection->ssid.size());
    if (length == 0) continue;
    const std::string raw(reinterpret_cast<const char*>(connection->ssid.data()), length);
    // Invalid UTF-8 sequences become U+FFFD on the way through UTF-16.
    return Wifi{text::from_utf16_lossy(text::to_utf16(raw)), connection->signal_quality};
  }
  return std::nullopt;
}

}  // namespace

std::string_view kind_of(std::uint32_t if_type) {
  switch (if_type) {
    case 6:
    case 9: return "ethernet";
    case 24: return "loopback";
    case 71:
    case 237: return "wifi";
    default: return "other";
  }
}

nlohmann::ordered_json NetSnapshot::serialize() const {
  nlohmann::ordered_json j;
  j["adapters"] = nlohmann::ordered_json::array();
  for (const auto& a : adapters) {
    nlohmann::ordered_json o;
    o["name"] = a.name;
    o["kind"] = a.kind;
    o["up"] = a.up;
    o["ipv4"] = a.ipv4;
    o["gateway"] = a.gateway ? nlohmann::ordered_json(*a.gateway) : nlohmann::ordered_json(nullptr);
    j["adapters"].push_back(std::move(o));
  }
  if (wifi) {
    nlohmann::ordered_json w;
    w["ssid"] = wifi->ssid;
    w["signal_pct"] = wifi->signal_pct;
    j["wifi"] = std::move(w);
  } else {
    j["wifi"] = nullptr;
  }
  return j;
}

std::expected<NetSnapshot, std::string> NetSnapshot::deserialize(const Json& j) {
  const auto missing = [](const char* key) { return std::unexpected(fmt::format("missing field `{}`", key)); };
  const auto bad = [](const char* key) { return std::unexpected(fmt::format("invalid value for field `{}`", key)); };
  if (!j.is_object()) return std::unexpected(std::string("invalid type: expected struct NetSnapshot"));
  NetSnapshot s;
  auto adapters = j.find("adapters");
  if (adapters == j.end()) return missing("adapters");
  if (!adapters->is_array()) return bad("adapters");
  for (const auto& a : *adapters) {
    if (!a.is_object()) return bad("adapters");
    for (const char* key : {"name", "kind", "up", "ipv4"})
      if (!a.contains(key)) return missing(key);
    Adapter ad;
    if (!a["name"].is_string()) return bad("name");
    if (!a["kind"].is_string()) return bad("kind");
    if (!a["up"].is_boolean()) return bad("up");
    if (!a["ipv4"].is_array()) return bad("ipv4");
    ad.name = a["name"].get<std::string>();
    ad.kind = a["kind"].get<std::string>();
    ad.up = a["up"].get<bool>();
    for (const auto& ip : a["ipv4"]) {
      if (!ip.is_string()) return bad("ipv4");
      ad.ipv4.push_back(ip.get<std::string>());
    }
    if (auto g = a.find("gateway"); g != a.end() && !g->is_null()) {
      if (!g->is_string()) return bad("gateway");
      ad.gateway = g->get<std::string>();
    }
    s.adapters.push_back(std::move(ad));
  }
  if (auto w = j.find("wifi"); w != j.end() && !w->is_null()) {
    if (!w->is_object()) return bad("wifi");
    if (!w->contains("ssid")) return missing("ssid");
    if (!w->contains("signal_pct")) return missing("signal_pct");
    const Json& sig = (*w)["signal_pct"];
    if (!(*w)["ssid"].is_string()) return bad("ssid");
    if (!sig.is_number_unsigned() || sig.get<std::uint64_t>() > 0xFFFFFFFFu) return bad("signal_pct");
    s.wifi = Wifi{(*w)["ssid"].get<std::string>(), sig.get<std::uint32_t>()};
  }
  return s;
}

NetSnapshot sample() {
  NetSnapshot s;
  auto net = platform::network();
  if (!net) return s;
  s.adapters = sample_adapters(*net);
  s.wifi = sample_wifi(*net);
  return s;
}

void write_cache(const NetSnapshot& snapshot, std::uint64_t fetched_unix_ms) {
  auto written = cache::write_record(cache::File::NetworkSnapshot, fetched_unix_ms, "snapshot", snapshot.serialize());
  if (!written && written.error().stage == cache::WriteFailure::Stage::Folder)
    network_log()->warn("network cache mkdir failed: {}", written.error().text);
}

std::string summary_text(const NetSnapshot& s) {
  if (!s.wifi) return fmt::format("{} adapter(s) seen.", s.adapters.size());
  return fmt::format("On WiFi \"{}\" ({}% signal).", s.wifi->ssid, s.wifi->signal_pct);
}

Json snapshot_data(const NetSnapshot& s) {
  Json adapters = Json::array();
  for (const auto& a : s.adapters)
    adapters.push_back(Json{{"name", a.name},
                            {"kind", a.kind},
                            {"up", a.up},
                            {"ipv4", a.ipv4},
                            {"gateway", a.gateway ? Json(*a.gateway) : Json(nullptr)}});
  Json wifi = s.wifi ? Json{{"ssid", s.wifi->ssid}, {"signal_pct", s.wifi->signal_pct}} : Json(nullptr);
  return Json{{"adapters", std::move(adapters)}, {"wifi", std::move(wifi)}};
}

boost::asio::awaitable<ToolResult> NetworkStatusTool::call(const Json&, tools::ToolContext&) {
  const std::uint64_t start = cache::unix_now_ms();
  auto reading = kit::blocking([start]() -> std::optional<NetSnapshot> {
    auto record = cache::read_record(cache::File::NetworkSnapshot, "snapshot");
    if (!record) return std::nullopt;
    auto age = cache::fresh_age(cache::File::NetworkSnapshot, start, record->fetched_unix_ms);
    if (!age) return std::nullopt;
    auto cached = NetSnapshot::deserialize(record->payload);
    if (!cached) return std::nullopt;
    network_log()->info("network.status cache=hit age_ms={} adapters={} wifi_ssid={}", *age, cached->adapters.size(),
                        ssid_debug(cached->wifi));
    return std::move(*cached);
  });
  std::optional<NetSnapshot> hit = co_await std::move(reading);
  NetSnapshot snapshot;
  if (hit) {
    snapshot = std::move(*hit);
  } else {
    try {
      auto sampling = kit::blocking([start] {
        NetSnapshot fresh = sample();
        network_log()->info("network.status cache=miss adapters={} wifi_ssid={}", fresh.adapters.size(),
                            ssid_debug(fresh.wifi));
        write_cache(fresh, start);
        return fresh;
      });
      snapshot = co_await std::move(sampling);
    } catch (const std::exception& e) {
      co_return std::unexpected(ToolError::internal(fmt::format("network join: {}", e.what())));
    }
  }
  ToolOutput out = ToolOutput::success(summary_text(snapshot), snapshot_data(snapshot));
  co_return out;
}

}  // namespace ostrel::actuator::network
