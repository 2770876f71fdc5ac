#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tests/support/files.hpp"
#include "tests/support/status_fixture.hpp"
#include "daemon/tools/system/network.hpp"

namespace ostrel::actuator::network {
namespace {

namespace fs = std::filesystem;
using tools::Json;

class NetworkStatus : public testing::StatusTest {
 protected:
  NetworkStatus() {
    desktop->apply_scene(Json::parse(R"({"network": {
      "adapters": [
        {"description": "Intel(R) Ethernet", "if_type": 6, "up": true,
         "unicast": ["fe80::1", "192.168.1.20", null, "10.0.0.5"], "gateways": ["fe80::fe", null, "192.168.1.1", "192.168.1.254"]},
        {"description": "Loopback Pseudo-Interface 1", "if_type": 24, "up": true, "unicast": ["::1", "127.0.0.1"]},
        {"description": "Teredo Tunneling", "if_type": 131, "up": false},
        {"description": null, "if_type": 53, "up": false},
        {"description": "Wireless-AC 9560", "if_type": 71, "up": true, "unicast": ["192.168.50.7"]}
      ],
      "wlan": {"interfaces": [null, {"ssid": "", "signal": 10}, {"ssid": "Home \"5G\"", "signal": 72}, {"ssid": "Later", "signal": 99}]}
    }})"));
  }
  tools::ToolOutput call() {
    auto r = kit::run_sync(tool.call(Json::object(), ctx));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : tools::ToolOutput{};
  }
  fs::path record() const { return cache_dir() / "network_snapshot.json"; }
  NetworkStatusTool tool{tools::ToolSpec{"network.status", "", Json::object(), false}};
  tools::ToolContext ctx;
};

TEST_F(NetworkStatus, AdaptersAsTheSystemListsThem) {
  const NetSnapshot s = sample();
  ASSERT_EQ(s.adapters.size(), 5u);
  EXPECT_EQ(s.adapters[0], (Adapter{"Intel(R) Ethernet", "ethernet", {"192.168.1.20", "10.0.0.5"}, "192.168.1.1", true}));
  EXPECT_EQ(s.adapters[1], (Adapter{"Loopback Pseudo-Interface 1", "loopback", {"127.0.0.1"}, std::nullopt, true}));
  EXPECT_EQ(s.adapters[2], (Adapter{"Teredo Tunneling", "other", {}, std::nullopt, false}));
  EXPECT_EQ(s.adapters[3], (Adapter{"?", "other", {}, std::nullopt, false}));
  EXPECT_EQ(s.adapters[4].kind, "wifi");
  ASSERT_TRUE(s.wifi);
  EXPECT_EQ(s.wifi->ssid, "Home \"5G\"") << "the first connected interface with a name wins";
  EXPECT_EQ(s.wifi->signal_pct, 72u);
  EXPECT_EQ(desktop->network->open_wlan_handles(), 0);

  const std::pair<std::uint32_t, const char*> kinds[] = {{6, "ethernet"}, {9, "ethernet"}, {24, "loopback"},
                                                          {71, "wifi"},    {237, "wifi"},   {131, "other"},
                                                          {53, "other"},   {0, "other"}};
  for (const auto& [type, kind] : kinds) EXPECT_EQ(kind_of(type), kind) << type;
}

TEST_F(NetworkStatus, DescriptionsStopAtTheirEndAndTwoHundredFiftySevenUnits) {
  platform::AdapterAddresses a;
  a.description = std::u16string(u"Adapter\xD800 one") + u'\0' + u"junk";
  platform::AdapterAddresses b;
  b.description = std::u16string(300, u'n');
  desktop->network->set_adapters({a, b});
  const auto s = sample();
  EXPECT_EQ(s.adapters.at(0).name, "Adapter\xEF\xBF\xBD one");
  EXPECT_EQ(s.adapters.at(1).name, std::string(257, 'n'));
}

TEST_F(NetworkStatus, OneRetryWithTheSizeTheSystemAskedFor) {
  desktop->network->set_required_bytes({20'000});
  EXPECT_EQ(sample().adapters.size(), 5u);
  EXPECT_EQ(desktop->network->adapter_calls(), (std::vector<std::uint32_t>{16'384, 20'000}));

  log::Capture logs;
  desktop->network->set_required_bytes({20'000, 40'000});
  EXPECT_TRUE(sample().adapters.empty());
  EXPECT_TRUE(logs.contains("WARN ostrel::actuator::network: GetAdaptersAddresses retry failed: 111"));

  desktop->network->fail_adapters(232);
  const auto failed = sample();
  EXPECT_TRUE(failed.adapters.empty());
  EXPECT_TRUE(failed.wifi) << "Wi-Fi is sampled all the same";
  EXPECT_TRUE(logs.contains("GetAdaptersAddresses failed: 232"));
}

TEST_F(NetworkStatus, WifiNamesAndFailures) {
  using W = platform::sim::SimNetwork::WlanInterface;
  auto connected = [](std::vector<std::uint8_t> ssid, std::uint32_t length) {
    W w;
    w.guid[0] = 9;
    platform::WlanConnection c;
    for (std::size_t i = 0; i < ssid.size() && i < 32; ++i) c.ssid[i] = ssid[i];
    c.ssid_length = length;
    c.signal_quality = 50;
    w.connection = c;
    return w;
  };
  desktop->network->set_wlan_interfaces({connected(std::vector<std::uint8_t>(32, 0xFF), 32)});
  EXPECT_EQ(sample().wifi->ssid.find("\xEF\xBF\xBD"), 0u);
  EXPECT_TRUE(text::is_valid_utf8(sample().wifi->ssid));
  // A name cut inside its last character ends in one replacement, not one per byte.
  desktop->network->set_wlan_interfaces({connected({'C', 'a', 'f', 0xE2, 0x82}, 5)});
  EXPECT_EQ(sample().wifi->ssid, "Caf\uFFFD");
  // A length beyond the 32 bytes of the field is cut to them.
  desktop->network->set_wlan_interfaces({connected(std::vector<std::uint8_t>(32, 'a'), 40)});
  EXPECT_EQ(sample().wifi->ssid, std::string(32, 'a'));

  log::Capture logs;
  desktop->network->fail_wlan_enum(1062);
  EXPECT_FALSE(sample().wifi);
  EXPECT_TRUE(logs.contains("DEBUG ostrel::actuator::network: WlanEnumInterfaces failed: 1062"));
  EXPECT_EQ(desktop->network->open_wlan_handles(), 0);
  desktop->network->fail_wlan_open(1062);
  EXPECT_FALSE(sample().wifi);
  EXPECT_TRUE(logs.contains("WlanOpenHandle failed: 1062"));
}

TEST_F(NetworkStatus, MissThenHitsUntilThirtySeconds) {
  log::Capture logs;
  const auto first = call();
  EXPECT_EQ(first.summary, "On WiFi \"Home \"5G\"\" (72% signal).");
  EXPECT_TRUE(logs.contains(R"(network.status cache=miss adapters=5 wifi_ssid=Some("Home \"5G\""))"));
  EXPECT_EQ(first.data["adapters"][0],
            (Json{{"name", "Intel(R) Ethernet"}, {"kind", "ethernet"}, {"up", true},
                  {"ipv4", {"192.168.1.20", "10.0.0.5"}}, {"gateway", "192.168.1.1"}}));
  const std::string written = testing::read_file(record());
  EXPECT_EQ(written.rfind(R"({"version":1,"fetched_unix_ms":)" + std::to_string(clock->now_ms()) +
                              R"(,"snapshot":{"adapters":[{"name":"Intel(R) Ethernet","kind":"ethernet","up":true,)"
                              R"("ipv4":["192.168.1.20","10.0.0.5"],"gateway":"192.168.1.1"},)",
                          0),
            0u)
      << written;
  EXPECT_NE(written.find(R"("wifi":{"ssid":"Home \"5G\"","signal_pct":72}})"), std::string::npos) << written;

  desktop->network->set_adapters({});
  desktop->network->set_wlan_interfaces({});
  clock->advance(std::chrono::milliseconds(30'000));
  logs.clear();
  const auto hit = call();
  EXPECT_TRUE(logs.contains("network.status cache=hit age_ms=30000 adapters=5"));
  EXPECT_EQ(hit.data, first.data);
  EXPECT_EQ(testing::read_file(record()), written);

  clock->advance(std::chrono::milliseconds(1));
  logs.clear();
  const auto miss = call();
  EXPECT_TRUE(logs.contains("network.status cache=miss adapters=0 wifi_ssid=None"));
  EXPECT_EQ(miss.summary, "0 adapter(s) seen.");
  EXPECT_EQ(miss.data, (Json{{"adapters", Json::array()}, {"wifi", nullptr}}));
}

TEST_F(NetworkStatus, RecordsThatCannotServeAreRewritten) {
  const std::string now = std::to_string(clock->now_ms());
  const std::string cases[] = {
      R"({"version":2,"fetched_unix_ms":)" + now + R"(,"snapshot":{"adapters":[],"wifi":null}})",
      R"({"version":1,"fetched_unix_ms":)" + now + "}",
      R"({"version":1,"fetched_unix_ms":)" + now + R"(,"snapshot":{"adapters":[{"name":"x","kind":"other","ipv4":[]}],"wifi":null}})",
  };
  for (const auto& bytes : cases) {
    testing::write_file(record(), bytes);
    EXPECT_EQ(call().data["adapters"].size(), 5u) << bytes;
    EXPECT_EQ(testing::read_file(record()).rfind(R"({"version":1,"fetched_unix_ms":)" + now + R"(,"snapshot":{"adapters":[{)", 0), 0u);
  }
  // Unknown keys are ignored; a stamp a little ahead is age 0.
  testing::write_file(record(), R"({"version":1,"fetched_unix_ms":)" + std::to_string(clock->now_ms() + 5'000) +
                                    R"(,"snapshot":{"adapters":[],"wifi":{"ssid":"Cafe","signal_pct":3,"band":"5"}},"x":1})");
  EXPECT_EQ(call().summary, "On WiFi \"Cafe\" (3% signal).");
}

TEST_F(NetworkStatus, AFolderThatCannotBeMadeIsLoggedAndTheAnswerStands) {
  testing::write_file(state_dir(), "a file where the folder should be");
  log::Capture logs;
  EXPECT_EQ(call().data["adapters"].size(), 5u);
  EXPECT_TRUE(logs.contains("WARN ostrel::actuator::network: network cache mkdir failed: "));
}

}  // namespace
}  // namespace ostrel::actuator::network
