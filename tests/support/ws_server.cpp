#include "tests/support/ws_server.hpp"

#include "tests/support/loopback.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace ostrel::testing {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) { return text::to_lower(s); }
}  // namespace

// What a test sees of a connection; the stream itself lives in the templated part below.
struct WsConnection::Impl {
  virtual ~Impl() = default;
  struct Op {
    enum class Kind { Text, Binary, Ping, Close, Drop } kind;
    std::string data;
    websocket::close_reason reason;
  };
  virtual void enqueue(Op op) = 0;
  virtual void cut() = 0;    // closes the socket (server thread only)
  virtual void reset() = 0;  // releases the stream once the server thread has stopped

  std::string target;
  std::map<std::string, std::string> headers;  // lower-cased names
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> messages;
  bool ended = false;
  bool client_close = false;

  void record(std::string msg) {
    std::lock_guard lock(mu);
    messages.push_back(std::move(msg));
    cv.notify_all();
  }
  void finish(bool by_close) {
    std::lock_guard lock(mu);
    ended = true;
    client_close = client_close || by_close;
    cv.notify_all();
  }
};

namespace {

template <class Stream>
class Conn final : public WsConnection::Impl, public std::enable_shared_from_this<Conn<Stream>> {
 public:
  explicit Conn(asio::io_context& io) : io_(io) {}
  std::optional<websocket::stream<Stream>> ws;

  void enqueue(Op op) override {
    auto self = this->shared_from_this();
    asio::post(io_, [self, op = std::move(op)]() mutable {
      self->queue_.push_back(std::move(op));
      if (!self->writing_ && self->ws) {
        self->writing_ = true;
        asio::co_spawn(asio::make_strand(self->io_), self->write_loop(), asio::detached);
      }
    });
  }
  void cut() override {
    if (!ws) return;
    beast::error_code ec;
    beast::get_lowest_layer(*ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(*ws).close();
  }
  void reset() override { ws.reset(); }

 private:
  asio::awaitable<void> write_loop() {
    auto self = this->shared_from_this();
    while (!queue_.empty() && ws) {
      Op op = std::move(queue_.front());
      queue_.pop_front();
      switch (op.kind) {
        case Op::Kind::Text:
        case Op::Kind::Binary: {
          ws->text(op.kind == Op::Kind::Text);
          auto [ec, n] = co_await ws->async_write(asio::buffer(op.data), kTuple);
          (void)ec;
          (void)n;
          break;
        }
        case Op::Kind::Ping: {
          const websocket::ping_data payload;
          auto [ec] = co_await ws->async_ping(payload, kTuple);
          (void)ec;
          break;
        }
        case Op::Kind::Close: {
          auto [ec] = co_await ws->async_close(op.reason, kTuple);
          (void)ec;
          break;
        }
        case Op::Kind::Drop: cut(); break;
      }
    }
    writing_ = false;
    co_return;
  }

  asio::io_context& io_;
  std::deque<Op> queue_;
  bool writing_ = false;
};

}  // namespace

struct WsServer::Impl {
  LoopbackServer loop;
  asio::io_context& io = loop.io;
  WsServerOptions options;
  std::optional<TestCertificates> certs;
  ssl::context ssl_ctx{ssl::context::tls_server};

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::shared_ptr<WsConnection>> accepted;       // handshake done
  std::vector<std::shared_ptr<WsConnection::Impl>> all;      // every TCP connection, for shutdown
  ConnectionHandler on_conn;
  MessageHandler on_msg;

  template <class Stream, class... A>
  asio::awaitable<void> serve(A&&... args) {
    auto conn = std::make_shared<Conn<Stream>>(io);
    conn->ws.emplace(std::forward<A>(args)...);
    {
      std::lock_guard lock(mu);
      all.push_back(conn);
    }
    auto& ws = *conn->ws;
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      auto [ec] = co_await ws.next_layer().async_handshake(ssl::stream_base::server, kTuple);
      if (ec) co_return conn->finish(false);
    }
    beast::flat_buffer buf;
    http::request<http::string_body> req;
    auto [rec, rn] = co_await http::async_read(ws.next_layer(), buf, req, kTuple);
    (void)rn;
    if (rec) co_return conn->finish(false);
    conn->target = std::string(req.target());
    for (const auto& f : req) conn->headers[lower(f.name_string())] = std::string(f.value());
    auto handle = std::make_shared<WsConnection>(conn);
    if (options.refuse_status) {
      http::response<http::string_body> res{static_cast<http::status>(*options.refuse_status), req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "refused by the test peer";
      if (options.refusal_ends_with_connection) {
        res.keep_alive(false);
      } else {
        res.prepare_payload();
      }
      auto [wec, wn] = co_await http::async_write(ws.next_layer(), res, kTuple);
      (void)wec;
      (void)wn;
      publish(handle);
      conn->cut();
      co_return conn->finish(false);
    }
    auto [aec] = co_await ws.async_accept(req, kTuple);
    if (aec) co_return conn->finish(false);
    publish(handle);
    if (on_conn) on_conn(*handle);
    std::size_t count = 0;
    while (!options.read_limit || count < *options.read_limit) {
      beast::flat_buffer mb;
      auto [ec, n] = co_await ws.async_read(mb, kTuple);
      (void)n;
      if (ec) co_return conn->finish(ec == websocket::error::closed);
      auto text = beast::buffers_to_string(mb.data());
      conn->record(text);
      ++count;
      if (on_msg) on_msg(*handle, text);
    }
    co_return;
  }

  void publish(const std::shared_ptr<WsConnection>& handle) {
    std::lock_guard lock(mu);
    accepted.push_back(handle);
    cv.notify_all();
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await loop.acceptor.async_accept(kTuple);
      if (ec) co_return;
      boost::system::error_code nd;
      sock.set_option(asio::ip::tcp::no_delay(true), nd);
      if (options.tls) {
        asio::co_spawn(asio::make_strand(io), serve<beast::ssl_stream<beast::tcp_stream>>(std::move(sock), ssl_ctx),
                       asio::detached);
      } else {
        asio::co_spawn(asio::make_strand(io), serve<beast::tcp_stream>(std::move(sock)), asio::detached);
      }
    }
  }
};

WsConnection::WsConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::string WsConnection::target() const { return impl_->target; }
std::string WsConnection::header(std::string_view name) const {
  auto it = impl_->headers.find(lower(name));
  return it == impl_->headers.end() ? std::string() : it->second;
}
void WsConnection::send_text(std::string text) { impl_->enqueue({Impl::Op::Kind::Text, std::move(text), {}}); }
void WsConnection::send_binary(std::string bytes) { impl_->enqueue({Impl::Op::Kind::Binary, std::move(bytes), {}}); }
void WsConnection::send_json(const nlohmann::json& message) { send_text(message.dump()); }
void WsConnection::ping() { impl_->enqueue({Impl::Op::Kind::Ping, {}, {}}); }
void WsConnection::close(std::uint16_t code, std::string reason) {
  websocket::close_reason r(static_cast<websocket::close_code>(code));
  r.reason = reason;
  impl_->enqueue({Impl::Op::Kind::Close, {}, r});
}
void WsConnection::close_empty() { impl_->enqueue({Impl::Op::Kind::Close, {}, websocket::close_reason{}}); }
void WsConnection::drop() { impl_->enqueue({Impl::Op::Kind::Drop, {}, {}}); }

std::vector<std::string> WsConnection::messages() const {
  std::lock_guard lock(impl_->mu);
  return impl_->messages;
}
std::optional<std::string> WsConnection::wait_message(std::size_t index, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->messages.size() > index; })) return std::nullopt;
  return impl_->messages[index];
}
bool WsConnection::wait_closed(std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, limit, [&] { return impl_->ended || impl_->client_close; });
}
bool WsConnection::client_sent_close() const {
  std::lock_guard lock(impl_->mu);
  return impl_->client_close;
}

WsServer::WsServer(WsServerOptions options) : impl_(std::make_shared<Impl>()) {
  impl_->options = options;
  if (options.tls) {
    impl_->certs.emplace(options.certificate);
    impl_->ssl_ctx.use_certificate_chain_file(impl_->certs->cert_file());
    impl_->ssl_ctx.use_private_key_file(impl_->certs->key_file(), ssl::context::pem);
  }
  impl_->loop.start(impl_->accept_loop(), impl_->options.address.c_str());
}

WsServer::~WsServer() {
  auto* impl = impl_.get();
  impl->loop.stop([impl] {
    std::lock_guard lock(impl->mu);
    for (auto& c : impl->all) c->cut();
  });
  std::lock_guard lock(impl->mu);
  for (auto& c : impl->all) c->reset();
}

std::uint16_t WsServer::port() const { return impl_->loop.port(); }
std::string WsServer::url(std::string_view path_and_query) const {
  const auto& a = impl_->options.address;
  const auto host = a.find(':') == std::string::npos ? a : "[" + a + "]";
  return fmt::format("{}://{}:{}{}", impl_->options.tls ? "wss" : "ws", host, port(), path_and_query);
}
std::string WsServer::ca_file() const { return impl_->certs ? impl_->certs->ca_file() : std::string(); }
void WsServer::on_connection(ConnectionHandler h) { impl_->on_conn = std::move(h); }
void WsServer::on_message(MessageHandler h) { impl_->on_msg = std::move(h); }

std::shared_ptr<WsConnection> WsServer::wait_connection(std::size_t index, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->accepted.size() > index; })) return nullptr;
  return impl_->accepted[index];
}
std::size_t WsServer::connection_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->accepted.size();
}

}  // namespace ostrel::testing
