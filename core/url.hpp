#pragma once
// URLs read the way browsers read them (the URL Standard's basic parser): what a web page links to, what a
// redirect names and what the web guard vets must all be understood as a browser would, host forms included
// (hexadecimal, octal and shortened IPv4 numbers, IPv6 in brackets, percent-encoded and international domains).
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::url {

enum class HostKind { None, Domain, Ipv4, Ipv6, Opaque, Empty };

struct Url {
  std::string scheme;  // lower case
  std::string username, password;
  HostKind host_kind = HostKind::None;
  std::string host;  // serialised: lower-case ASCII domain, dotted IPv4, "[v6]", opaque host, or empty
  std::uint32_t ipv4 = 0;
  std::array<std::uint16_t, 8> ipv6{};
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  bool opaque_path = false;
  std::string opaque;               // the path of a URL with an opaque path (mailto:, about:)
  std::vector<std::string> path;    // segments otherwise
  std::optional<std::string> query, fragment;

  bool special() const;
  bool has_host() const { return host_kind != HostKind::None; }
  // The explicit port, else the scheme's default port, else none.
  std::optional<std::uint16_t> port_or_default() const;
  // The URL as the parser writes it back.
  std::string serialize() const;
};

// Parses `input`, relative to `base` when given. The error is a short description ("relative URL without a
// base", "invalid IPv4 address", ...).
std::expected<Url, std::string> parse(std::string_view input, const Url* base = nullptr);

}  // namespace ostrel::url
