#include "tests/support/silent_listener.hpp"

#include <atomic>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tests/support/loopback.hpp"

namespace ostrel::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

struct SilentListener::Impl {
  LoopbackServer server;  // first, so that it is destroyed last
  std::vector<tcp::socket> held;  // touched on the server's thread only
  std::atomic<std::size_t> accepted{0};

  asio::awaitable<void> accept_all() {
    for (;;) {
      auto [ec, socket] = co_await server.acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      held.push_back(std::move(socket));
      ++accepted;
    }
  }
};

SilentListener::SilentListener() : impl_(std::make_unique<Impl>()) { impl_->server.start(impl_->accept_all()); }

SilentListener::~SilentListener() {
  impl_->server.stop([impl = impl_.get()] {
    for (auto& s : impl->held) {
      boost::system::error_code ec;
      s.close(ec);
    }
    impl->held.clear();
  });
}

std::uint16_t SilentListener::port() const { return impl_->server.port(); }

std::string SilentListener::url(std::string_view scheme) const {
  return std::string(scheme) + "://127.0.0.1:" + std::to_string(port());
}

std::size_t SilentListener::accepted() const { return impl_->accepted.load(); }

}  // namespace ostrel::testing
