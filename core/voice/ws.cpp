#include "core/voice/ws.hpp"

#include <chrono>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <openssl/ssl.h>

#include "core/kit/clock.hpp"
#include "core/numeric_endpoint.hpp"
#include "core/tls_trust.hpp"
#include "core/kit/timeout.hpp"

namespace ostrel::voice::ws {

namespace asio = boost::asio;

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Address {
  bool tls = false;
  std::string host;         // for resolving and certificate checks
  std::string host_header;  // Host header: host, with the port when it is not the scheme's default
  std::string port;
  std::string target;       // path and query as written
};

std::expected<Address, std::string> parse_address(const std::string& url) {
  auto r = boost::urls::parse_uri(url);
  if (!r) return std::unexpected(fmt::format("invalid address {}: {}", url, r.error().message()));
  Address a;
  auto scheme = r->scheme();
  if (scheme == "wss") {
    a.tls = true;
  } else if (scheme != "ws") {
    return std::unexpected(fmt::format("unsupported scheme in {}: {}", url, scheme));
  }
  a.host = std::string(r->encoded_host_address());
  if (a.host.empty()) return std::unexpected(fmt::format("invalid address {}: empty host", url));
  a.port = r->has_port() ? std::string(r->port()) : (a.tls ? "443" : "80");
  std::string host_text = r->host_type() == boost::urls::host_type::ipv6 ? "[" + a.host + "]" : a.host;
  a.host_header = r->has_port() ? host_text + ":" + a.port : host_text;
  a.target = std::string(r->encoded_path());
  if (a.target.empty()) a.target = "/";
  if (r->has_query()) a.target += "?" + std::string(r->encoded_query());
  return a;
}

bool is_end_of_stream(const beast::error_code& ec) {
  return ec == asio::error::eof || ec == http::error::end_of_stream || ec == ssl::error::stream_truncated;
}

// The TLS stream as the WebSocket reads it. Many services end an answer by closing the connection without
// TLS's closing message; read as the end of the stream, a refused upgrade's answer stays whole and its HTTP
// status reaches the error. After the upgrade, frames carry their own lengths, so a cut there still shows.
template <class Next>
class TlsEndAsEof {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  template <class... A>
  explicit TlsEndAsEof(A&&... args) : next_(std::forward<A>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          auto ex = asio::get_associated_executor(handler, get_executor());
          next_.async_read_some(b, asio::bind_executor(ex, [h = std::move(handler)](beast::error_code ec,
                                                                                    std::size_t n) mutable {
            if (ec == ssl::error::stream_truncated) ec = asio::error::eof;
            std::move(h)(ec, n);
          }));
        },
        token, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

  friend void teardown(beast::role_type role, TlsEndAsEof& s, beast::error_code& ec) {
    using beast::websocket::teardown;
    teardown(role, s.next_, ec);
  }
  template <class Handler>
  friend void async_teardown(beast::role_type role, TlsEndAsEof& s, Handler&& handler) {
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_, std::forward<Handler>(handler));
  }

 private:
  Next next_;
};

template <class Next>
class SocketImpl final : public Socket {
 public:
  template <class... A>
  SocketImpl(asio::strand<asio::any_io_executor> strand, std::shared_ptr<ssl::context> ctx, A&&... args)
      : strand_(strand), ctx_(std::move(ctx)), ws_(std::forward<A>(args)...) {}

  websocket::stream<Next>& ws() { return ws_; }
  asio::strand<asio::any_io_executor>& strand() { return strand_; }

  kit::Task<Incoming> read() override {
    auto self = std::static_pointer_cast<SocketImpl>(shared_from_this());
    co_return co_await asio::co_spawn(strand_, do_read(self), asio::use_awaitable);
  }

  kit::Task<std::expected<void, std::string>> write_text(std::string text) override {
    auto self = std::static_pointer_cast<SocketImpl>(shared_from_this());
    co_return co_await bounded(asio::co_spawn(strand_, do_write(self, std::move(text)), asio::use_awaitable));
  }

  kit::Task<std::expected<void, std::string>> write_close() override {
    auto self = std::static_pointer_cast<SocketImpl>(shared_from_this());
    co_return co_await bounded(asio::co_spawn(strand_, do_close(self), asio::use_awaitable));
  }

  void cancel() override {
    auto self = std::static_pointer_cast<SocketImpl>(shared_from_this());
    asio::post(strand_, [self] {
      beast::error_code ec;
      beast::get_lowest_layer(self->ws_).socket().shutdown(tcp::socket::shutdown_both, ec);
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  static kit::Task<Incoming> do_read(std::shared_ptr<SocketImpl> self) {
    beast::flat_buffer buf;
    auto [ec, n] = co_await self->ws_.async_read(buf, kTuple);
    (void)n;
    Incoming in;
    if (!ec) {
      in.kind = self->ws_.got_text() ? Incoming::Kind::Text : Incoming::Kind::Binary;
      in.data = beast::buffers_to_string(buf.data());
    } else if (ec == websocket::error::closed) {
      in.kind = Incoming::Kind::Close;
      const auto& r = self->ws_.reason();
      if (r.code != websocket::close_code::none) {
        in.close = CloseFrame{static_cast<std::uint16_t>(r.code), std::string(r.reason.data(), r.reason.size())};
      }
    } else if (is_end_of_stream(ec)) {
      in.kind = Incoming::Kind::End;
    } else {
      in.kind = Incoming::Kind::Error;
      in.data = ec.message();
    }
    co_return in;
  }

  static kit::Task<std::expected<void, std::string>> do_write(std::shared_ptr<SocketImpl> self, std::string text) {
    self->ws_.text(true);
    auto [ec, n] = co_await self->ws_.async_write(asio::buffer(text), kTuple);
    (void)n;
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  static kit::Task<std::expected<void, std::string>> do_close(std::shared_ptr<SocketImpl> self) {
    const websocket::close_reason no_code;  // a Close frame without payload
    auto [ec] = co_await self->ws_.async_close(no_code, kTuple);
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, std::string>{};
  }

  asio::strand<asio::any_io_executor> strand_;
  std::shared_ptr<ssl::context> ctx_;  // outlives the stream that refers to it
  websocket::stream<Next> ws_;
};

using PlainSocket = SocketImpl<beast::tcp_stream>;
using TlsSocket = SocketImpl<TlsEndAsEof<beast::ssl_stream<beast::tcp_stream>>>;

constexpr auto kOpenTimeout = std::chrono::seconds(30);

// Resolves and opens the TCP connection; the error is the library's text.
kit::Task<std::optional<std::string>> open_tcp(beast::tcp_stream& stream, const Address& a,
                                               asio::strand<asio::any_io_executor> strand) {
  auto results = numeric_endpoint(a.host, a.port);
  if (!results) {
    tcp::resolver resolver(strand);
    auto [rec, found] = co_await resolver.async_resolve(a.host, a.port, kTuple);
    if (rec) co_return fmt::format("resolve {}: {}", a.host, rec.message());
    results = std::move(found);
  }
  stream.expires_after(kOpenTimeout);
  auto [cec, ep] = co_await stream.async_connect(*results, kTuple);
  (void)ep;
  if (cec) co_return cec.message();
  // Speech frames are small and latency-bound: never hold them back waiting for an acknowledgement.
  boost::system::error_code nd;
  stream.socket().set_option(tcp::no_delay(true), nd);
  co_return std::nullopt;
}

template <class S>
kit::Task<std::optional<std::string>> handshake(S& sock, const Address& a, std::vector<Header> headers) {
  auto& ws = sock.ws();
  beast::get_lowest_layer(ws).expires_never();
  ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
  ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::request_type& req) {
    for (const auto& h : headers) req.set(h.name, h.value);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, a.host_header, a.target, kTuple);
  if (ec == websocket::error::upgrade_declined) {
    co_return fmt::format("{} (HTTP {} {})", ec.message(), res.result_int(), std::string(res.reason()));
  }
  if (ec) co_return ec.message();
  co_return std::nullopt;
}

using ConnectOutcome = std::expected<std::shared_ptr<Socket>, ConnectError>;

std::unexpected<ConnectError> connect_error(std::string text) {
  return std::unexpected(ConnectError{ConnectError::Stage::Connect, std::move(text)});
}

kit::Task<ConnectOutcome> connect_plain(Address a, std::vector<Header> headers,
                                        asio::strand<asio::any_io_executor> strand) {
  auto sock = std::make_shared<PlainSocket>(strand, nullptr, strand);
  if (auto err = co_await open_tcp(sock->ws().next_layer(), a, strand)) co_return connect_error(*err);
  if (auto err = co_await handshake(*sock, a, std::move(headers))) co_return connect_error(*err);
  co_return sock;
}

kit::Task<ConnectOutcome> connect_tls(Address a, std::vector<Header> headers, TlsOptions tls,
                                      asio::strand<asio::any_io_executor> strand) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  beast::error_code ec;
  if (auto roots = tls_trust::add_system_roots(ctx->native_handle()); !roots)
    co_return connect_error(fmt::format("load system trust store: {}", roots.error()));
  if (!tls.extra_trust_anchor_file.empty()) {
    ctx->load_verify_file(tls.extra_trust_anchor_file, ec);
    if (ec) co_return connect_error(fmt::format("load trust anchors: {}", ec.message()));
  }
  ctx->set_verify_mode(ssl::verify_peer);
  auto sock = std::make_shared<TlsSocket>(strand, ctx, strand, *ctx);
  auto& tls_stream = sock->ws().next_layer().next_layer();
  boost::system::error_code addr_ec;
  asio::ip::make_address(a.host, addr_ec);
  if (addr_ec && !SSL_set_tlsext_host_name(tls_stream.native_handle(), a.host.c_str())) {
    co_return connect_error("TLS: cannot set the server name");
  }
  // OpenSSL checks the name (or address) itself, so that a mismatch leaves its reason in the result.
  if (!SSL_set1_host(tls_stream.native_handle(), a.host.c_str()))
    co_return connect_error("TLS: cannot set the host to verify");
  if (auto err = co_await open_tcp(beast::get_lowest_layer(sock->ws()), a, strand)) co_return connect_error(*err);
  auto [hec] = co_await tls_stream.async_handshake(ssl::stream_base::client, kTuple);
  if (hec) {
    const long verified = SSL_get_verify_result(tls_stream.native_handle());
    if (hec.category() == asio::error::get_ssl_category() && verified != X509_V_OK)
      co_return connect_error("TLS handshake: " + tls_trust::certificate_problem(verified, a.host));
    co_return connect_error(fmt::format("TLS handshake: {}", hec.message()));
  }
  if (auto err = co_await handshake(*sock, a, std::move(headers))) co_return connect_error(*err);
  co_return sock;
}

}  // namespace

kit::Task<void> wait_done(std::shared_ptr<DoneSignal> done) {
  if (!done) co_return;
  // No co_await inside a loop condition: g++ 12 miscompiles that form.
  for (;;) {
    auto item = co_await done->recv();
    if (!item) break;
  }
  co_return;
}

kit::Task<std::expected<std::shared_ptr<Socket>, ConnectError>> Socket::connect(std::string url,
                                                                              std::vector<Header> headers,
                                                                              TlsOptions tls) {
  auto addr = parse_address(url);
  if (!addr) co_return std::unexpected(ConnectError{ConnectError::Stage::Request, addr.error()});
  auto strand = asio::make_strand(kit::runtime().executor());
  if (addr->tls) {
    co_return co_await asio::co_spawn(strand, connect_tls(*addr, std::move(headers), std::move(tls), strand),
                                      asio::use_awaitable);
  }
  co_return co_await asio::co_spawn(strand, connect_plain(*addr, std::move(headers), strand), asio::use_awaitable);
}

kit::Task<std::expected<void, std::string>> Socket::bounded(kit::Task<std::expected<void, std::string>> write) {
  // A stalled write does not give way to cancellation, and it runs on the socket's strand, so it is never
  // cancelled from here: the deadline cuts the connection, which ends the write with an error. The reader then
  // sees the end too, so the session ends and no later write waits here.
  auto writing = kit::cut_after(std::move(write), kWriteLimit, [self = shared_from_this()] { self->cancel(); });
  auto written = co_await std::move(writing);
  if (!written.cut) co_return std::move(written.value);
  co_return std::unexpected(fmt::format("write timed out after {} s", kWriteLimit.count() / 1000));
}

kit::Task<WriteGuard> Socket::lock() {
  co_await sem_->send(1);
  co_return WriteGuard(sem_);
}

kit::Task<void> Socket::close_and_wait(std::shared_ptr<DoneSignal> reader_done, std::int64_t wait_ms) {
  // The Close frame goes out on its own task: a service that never reads must not hold the caller here.
  kit::spawn([](std::shared_ptr<Socket> self) -> kit::Task<void> {
    auto guard = co_await self->lock();
    (void)co_await self->write_close();
    co_return;
  }(shared_from_this()));
  if (!reader_done) co_return;
  auto finished = co_await kit::with_timeout(wait_done(reader_done), std::chrono::milliseconds(wait_ms));
  if (!finished) {
    cancel();
    co_await wait_done(reader_done);
  }
  co_return;
}

}  // namespace ostrel::voice::ws
