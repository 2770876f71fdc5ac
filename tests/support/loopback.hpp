#pragma once
// The serving part every local peer shares: an acceptor on 127.0.0.1 with a port the system picks, and the
// one thread that runs the peer's connections. Declare it first in a peer, so that it is destroyed last.
#include <cstdint>
#include <string>
#include <functional>
#include <thread>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace ostrel::testing {

class LoopbackServer {
 public:
  boost::asio::io_context io{1};
  boost::asio::ip::tcp::acceptor acceptor{io};

  // Binds `address` (a loopback address), listens, then runs `accept_loop` (and all it spawns on `io`) on
  // the server's thread.
  void start(boost::asio::awaitable<void> accept_loop, const char* address = "127.0.0.1");
  // Closes the acceptor and runs `cut_connections` on the server's thread, then waits until every
  // connection's work has ended and the thread is gone.
  void stop(std::function<void()> cut_connections);
  std::uint16_t port() const { return port_; }

 private:
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace ostrel::testing
