#include "platform/sim/system/network.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace ostrel::platform::sim {

struct SimNetwork::State {
  mutable std::mutex mu;
  std::vector<AdapterAddresses> adapters;
  std::vector<std::uint32_t> required;
  std::size_t size_calls = 0;
  std::uint32_t adapters_error = 0;
  std::vector<std::uint32_t> calls;
  std::vector<WlanInterface> wlan;
  std::uint32_t wlan_open_error = 0;
  std::uint32_t wlan_enum_error = 0;
  int open_handles = 0;
  Route route = Route::Nowhere;
  std::vector<std::array<std::uint8_t, 4>> probes;
  // Loopback sockets behind the routes: the listener, and the silent listener with the connections that fill it.
  int listener = -1;
  std::uint16_t listener_port = 0;
  int silent = -1;
  std::uint16_t silent_port = 0;
  std::vector<int> fillers;
  std::uint16_t closed_port = 0;

  ~State() {
    for (int fd : fillers) ::close(fd);
    if (listener >= 0) ::close(listener);
    if (silent >= 0) ::close(silent);
  }
};

namespace {

int loopback_listener(int backlog, std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("stand-in network: no socket");
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, backlog) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&at), &len) != 0) {
    ::close(fd);
    throw std::runtime_error("stand-in network: no loopback listener");
  }
  port = ntohs(at.sin_port);
  return fd;
}

class SimWlanClient : public WlanClient {
 public:
  explicit SimWlanClient(std::shared_ptr<SimNetwork::State> s) : s_(std::move(s)) {}
  ~SimWlanClient() override {
    std::lock_guard lock(s_->mu);
    --s_->open_handles;
  }
  std::expected<std::vector<std::array<std::uint8_t, 16>>, std::uint32_t> enum_interfaces() override {
    std::lock_guard lock(s_->mu);
    if (s_->wlan_enum_error != 0) return std::unexpected(s_->wlan_enum_error);
    std::vector<std::array<std::uint8_t, 16>> out;
    for (const auto& i : s_->wlan) out.push_back(i.guid);
    return out;
  }
  std::expected<WlanConnection, std::uint32_t> current_connection(const std::array<std::uint8_t, 16>& guid) override {
    std::lock_guard lock(s_->mu);
    for (const auto& i : s_->wlan)
      if (i.guid == guid) {
        if (!i.connection) return std::unexpected(0x0000139Fu);  // ERROR_INVALID_STATE
        return *i.connection;
      }
    return std::unexpected(0x00000057u);  // ERROR_INVALID_PARAMETER
  }

 private:
  std::shared_ptr<SimNetwork::State> s_;
};

std::optional<SocketAddress> address_from(const nlohmann::json& j) {
  if (j.is_null()) return std::nullopt;
  const auto text = j.get<std::string>();
  SocketAddress a;
  if (text.find(':') != std::string::npos) {
    a.family = kAfInet6;
    if (::inet_pton(AF_INET6, text.c_str(), a.bytes.data()) != 1) throw std::runtime_error("bad IPv6 address " + text);
  } else {
    a.family = kAfInet;
    if (::inet_pton(AF_INET, text.c_str(), a.bytes.data()) != 1) throw std::runtime_error("bad IPv4 address " + text);
  }
  return a;
}

std::u16string utf16_ascii(const std::string& s) { return std::u16string(s.begin(), s.end()); }

}  // namespace

SimNetwork::SimNetwork() : s_(std::make_shared<State>()) {}
SimNetwork::~SimNetwork() = default;

AdaptersReply SimNetwork::adapters_addresses(std::uint32_t, std::uint32_t, std::uint32_t buffer_bytes) {
  std::lock_guard lock(s_->mu);
  s_->calls.push_back(buffer_bytes);
  AdaptersReply reply;
  if (s_->adapters_error != 0) {
    reply.code = s_->adapters_error;
    return reply;
  }
  std::uint32_t needed = static_cast<std::uint32_t>(s_->adapters.size() * 1024);
  if (!s_->required.empty()) needed = s_->required[std::min(s_->size_calls, s_->required.size() - 1)];
  ++s_->size_calls;
  if (buffer_bytes < needed) {
    reply.code = kErrorBufferOverflow;
    reply.size_needed = needed;
    return reply;
  }
  reply.adapters = s_->adapters;
  return reply;
}

std::expected<std::unique_ptr<WlanClient>, std::uint32_t> SimNetwork::wlan_open(std::uint32_t) {
  std::lock_guard lock(s_->mu);
  if (s_->wlan_open_error != 0) return std::unexpected(s_->wlan_open_error);
  ++s_->open_handles;
  return std::make_unique<SimWlanClient>(s_);
}

bool SimNetwork::tcp_probe(std::array<std::uint8_t, 4> ipv4, std::uint16_t port, std::chrono::milliseconds limit) {
  std::uint16_t to = port;
  {
    std::lock_guard lock(s_->mu);
    s_->probes.push_back(ipv4);
    if (ipv4[0] != 127) {
      switch (s_->route) {
        case Route::Nowhere: return false;
        case Route::Listener: to = s_->listener_port; break;
        case Route::Closed: to = s_->closed_port; break;
        case Route::Silent: to = s_->silent_port; break;
      }
      ipv4 = {127, 0, 0, 1};
    }
  }
  return tcp_connect_probe(ipv4, to, limit);
}

void SimNetwork::set_adapters(std::vector<AdapterAddresses> adapters) {
  std::lock_guard lock(s_->mu);
  s_->adapters = std::move(adapters);
}

void SimNetwork::set_required_bytes(std::vector<std::uint32_t> sizes) {
  std::lock_guard lock(s_->mu);
  s_->required = std::move(sizes);
  s_->size_calls = 0;
}

void SimNetwork::fail_adapters(std::uint32_t code) {
  std::lock_guard lock(s_->mu);
  s_->adapters_error = code;
}

std::vector<std::uint32_t> SimNetwork::adapter_calls() const {
  std::lock_guard lock(s_->mu);
  return s_->calls;
}

void SimNetwork::set_wlan_interfaces(std::vector<WlanInterface> list) {
  std::lock_guard lock(s_->mu);
  s_->wlan = std::move(list);
}

void SimNetwork::fail_wlan_open(std::uint32_t code) {
  std::lock_guard lock(s_->mu);
  s_->wlan_open_error = code;
}

void SimNetwork::fail_wlan_enum(std::uint32_t code) {
  std::lock_guard lock(s_->mu);
  s_->wlan_enum_error = code;
}

int SimNetwork::open_wlan_handles() const {
  std::lock_guard lock(s_->mu);
  return s_->open_handles;
}

void SimNetwork::route_public(Route r) {
  std::lock_guard lock(s_->mu);
  s_->route = r;
  if (r == Route::Listener && s_->listener < 0) s_->listener = loopback_listener(16, s_->listener_port);
  if (r == Route::Closed && s_->closed_port == 0) {
    // A port that was just free: bound, then closed again.
    const int fd = loopback_listener(1, s_->closed_port);
    ::close(fd);
  }
  if (r == Route::Silent && s_->silent < 0) {
    s_->silent = loopback_listener(0, s_->silent_port);
    // Fill the accept queue; further handshakes are dropped and never complete.
    for (int i = 0; i < 4; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      if (fd < 0) break;
      sockaddr_in at{};
      at.sin_family = AF_INET;
      at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      at.sin_port = htons(s_->silent_port);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at);
      s_->fillers.push_back(fd);
    }
  }
}

std::vector<std::array<std::uint8_t, 4>> SimNetwork::probes() const {
  std::lock_guard lock(s_->mu);
  return s_->probes;
}

// "network": {"adapters": [{"description": text or null, "if_type": N, "up": bool, "unicast": [addr, ...],
//             "gateways": [addr, ...]}], "required_bytes": [N, ...], "adapters_error": code,
//             "wlan": {"open_error": code, "enum_error": code, "interfaces": [{"ssid": text, "ssid_bytes": [N..],
//             "signal": N} or null]}, "resolver": "nowhere" | "listener" | "closed" | "silent"}
void SimNetwork::apply_scene(const nlohmann::json& scene) {
  auto it = scene.find("network");
  if (it == scene.end()) return;
  const auto& n = *it;
  if (!n.is_object()) throw std::runtime_error("network must be an object");
  if (auto a = n.find("adapters"); a != n.end()) {
    std::vector<AdapterAddresses> list;
    for (const auto& j : *a) {
      AdapterAddresses ad;
      if (auto d = j.find("description"); d == j.end() || !d->is_null())
        ad.description = utf16_ascii(j.value("description", std::string("Adapter")));
      ad.if_type = j.value("if_type", 6u);
      ad.oper_status = j.value("up", true) ? 1 : 2;
      for (const auto& u : j.value("unicast", nlohmann::json::array())) ad.unicast.push_back(address_from(u));
      for (const auto& g : j.value("gateways", nlohmann::json::array())) ad.gateways.push_back(address_from(g));
      list.push_back(std::move(ad));
    }
    set_adapters(std::move(list));
  }
  if (auto r = n.find("required_bytes"); r != n.end()) set_required_bytes(r->get<std::vector<std::uint32_t>>());
  if (auto e = n.find("adapters_error"); e != n.end()) fail_adapters(e->get<std::uint32_t>());
  if (auto w = n.find("wlan"); w != n.end()) {
    if (auto e = w->find("open_error"); e != w->end()) fail_wlan_open(e->get<std::uint32_t>());
    if (auto e = w->find("enum_error"); e != w->end()) fail_wlan_enum(e->get<std::uint32_t>());
    std::vector<WlanInterface> list;
    std::uint8_t next = 1;
    for (const auto& j : w->value("interfaces", nlohmann::json::array())) {
      WlanInterface i;
      i.guid[0] = next++;
      if (!j.is_null()) {
        WlanConnection c;
        std::vector<std::uint8_t> bytes;
        if (auto b = j.find("ssid_bytes"); b != j.end()) bytes = b->get<std::vector<std::uint8_t>>();
        else {
          const auto t = j.value("ssid", std::string());
          bytes.assign(t.begin(), t.end());
        }
        c.ssid_length = j.value("ssid_length", static_cast<std::uint32_t>(bytes.size()));
        for (std::size_t k = 0; k < bytes.size() && k < c.ssid.size(); ++k) c.ssid[k] = bytes[k];
        c.signal_quality = j.value("signal", 0u);
        i.connection = c;
      }
      list.push_back(i);
    }
    set_wlan_interfaces(std::move(list));
  }
  if (auto r = n.find("resolver"); r != n.end()) {
    const auto v = r->get<std::string>();
    if (v == "nowhere") route_public(Route::Nowhere);
    else if (v == "listener") route_public(Route::Listener);
    else if (v == "closed") route_public(Route::Closed);
    else if (v == "silent") route_public(Route::Silent);
    else throw std::runtime_error("unknown network resolver route: " + v);
  }
}

}  // namespace ostrel::platform::sim
