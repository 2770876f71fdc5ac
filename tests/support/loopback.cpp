#include "tests/support/loopback.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

namespace ostrel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void LoopbackServer::start(asio::awaitable<void> accept_loop, const char* address) {
  tcp::endpoint ep(asio::ip::make_address(address), 0);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  port_ = acceptor.local_endpoint().port();
  asio::co_spawn(asio::make_strand(io), std::move(accept_loop), asio::detached);
  thread_ = std::thread([this] { io.run(); });
}

void LoopbackServer::stop(std::function<void()> cut_connections) {
  if (!thread_.joinable()) return;
  asio::post(io, [this, cut = std::move(cut_connections)] {
    boost::system::error_code ec;
    acceptor.close(ec);
    cut();
  });
  thread_.join();
}

}  // namespace ostrel::testing
