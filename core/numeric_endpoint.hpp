#pragma once
// The endpoint of a numeric address (an IPv4 or IPv6 literal, without brackets) and port, made directly: Asio
// runs every lookup on a thread of its own, which a connection to such an address would start for nothing.
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ostrel {

// Nothing when `host` is a name (or `port` not a number): that still takes a lookup.
inline std::optional<boost::asio::ip::tcp::resolver::results_type> numeric_endpoint(const std::string& host,
                                                                                    const std::string& port) {
  boost::system::error_code ec;
  const auto ip = boost::asio::ip::make_address(host, ec);
  if (ec) return std::nullopt;
  std::uint16_t number = 0;
  const char* end = port.data() + port.size();
  auto [p, pec] = std::from_chars(port.data(), end, number);
  if (pec != std::errc() || p != end || port.empty()) return std::nullopt;
  return boost::asio::ip::tcp::resolver::results_type::create(boost::asio::ip::tcp::endpoint(ip, number), host, port);
}

}  // namespace ostrel
