#include "tests/support/http_server.hpp"

#include "tests/support/loopback.hpp"

#include <condition_variable>
#include <mutex>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "core/text.hpp"

namespace ostrel::testing {

namespace {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

std::string lower(std::string_view s) { return text::to_lower(s); }
}  // namespace

std::string HttpRequest::header(std::string_view name) const {
  auto it = headers.find(lower(name));
  return it == headers.end() ? std::string() : it->second;
}
bool HttpRequest::has_header(std::string_view name) const { return headers.contains(lower(name)); }

HttpReply HttpReply::json(const nlohmann::json& value, int status) { return raw(value.dump(), status); }
HttpReply HttpReply::text(int status, std::string body) {
  HttpReply r = raw(std::move(body), status);
  r.content_type = "text/plain; charset=utf-8";
  return r;
}
HttpReply HttpReply::raw(std::string body, int status) {
  HttpReply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}
HttpReply HttpReply::stalled() {
  HttpReply r;
  r.stall = true;
  return r;
}
HttpReply HttpReply::redirect(std::string location, int status) {
  HttpReply r = raw("", status);
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct HttpServer::Impl {
  LoopbackServer loop;
  std::string address = "127.0.0.1";
  asio::io_context& io = loop.io;

  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::map<std::string, Handler> routes;
  std::vector<HttpRequest> requests;
  std::vector<std::shared_ptr<tcp::socket>> open;     // every connection, cut when the server ends
  std::vector<std::shared_ptr<tcp::socket>> stalled;  // held by a stalled reply

  Handler find(const std::string& path) {
    std::lock_guard lock(mu);
    auto it = routes.find(path);
    return it == routes.end() ? Handler{} : it->second;
  }

  asio::awaitable<void> serve(std::shared_ptr<tcp::socket> sock) {
    {
      std::lock_guard lock(mu);
      open.push_back(sock);
    }
    beast::flat_buffer buf;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(*sock, buf, parser, kTuple);
      (void)n;
      if (ec) co_return;
      auto& req = parser.get();
      HttpRequest r{std::string(req.method_string()), std::string(req.target()), {}, req.body()};
      for (const auto& f : req) r.headers[lower(f.name_string())] = std::string(f.value());
      {
        std::lock_guard lock(mu);
        requests.push_back(r);
        cv.notify_all();
      }
      std::string path = r.target.substr(0, r.target.find('?'));
      auto handler = find(path);
      HttpReply reply = handler ? handler(r) : HttpReply::text(404, "no route");
      if (reply.stall) {
        std::lock_guard lock(mu);
        stalled.push_back(sock);
        co_return;
      }
      http::response<http::string_body> res{static_cast<http::status>(reply.status), req.version()};
      if (!reply.reason.empty()) res.reason(reply.reason);
      res.set(http::field::content_type, reply.content_type);
      for (const auto& [k, v] : reply.headers) res.set(k, v);
      res.body() = std::move(reply.body);
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(*sock, res, kTuple);
      (void)wn;
      if (wec || !req.keep_alive()) co_return;
    }
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, sock] = co_await loop.acceptor.async_accept(kTuple);
      if (ec) co_return;
      asio::co_spawn(asio::make_strand(io), serve(std::make_shared<tcp::socket>(std::move(sock))), asio::detached);
    }
  }
};

HttpServer::HttpServer() : HttpServer("127.0.0.1") {}

HttpServer::HttpServer(std::string address) : impl_(std::make_shared<Impl>()) {
  impl_->address = std::move(address);
  impl_->loop.start(impl_->accept_loop(), impl_->address.c_str());
}

HttpServer::~HttpServer() {
  auto* impl = impl_.get();
  impl->loop.stop([impl] {
    beast::error_code ec;
    std::lock_guard lock(impl->mu);
    for (auto& s : impl->open) {
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
  });
  std::lock_guard lock(impl->mu);
  impl->open.clear();
  impl->stalled.clear();
}

std::uint16_t HttpServer::port() const { return impl_->loop.port(); }
std::string HttpServer::base_url() const {
  if (impl_->address.find(':') != std::string::npos) return fmt::format("http://[{}]:{}", impl_->address, port());
  return fmt::format("http://{}:{}", impl_->address, port());
}
const std::string& HttpServer::address() const { return impl_->address; }

void HttpServer::route(std::string path, HttpReply reply) {
  route(std::move(path), Handler([reply](const HttpRequest&) { return reply; }));
}
void HttpServer::route(std::string path, Handler handler) {
  std::lock_guard lock(impl_->mu);
  impl_->routes[std::move(path)] = std::move(handler);
}

std::vector<HttpRequest> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

std::optional<HttpRequest> HttpServer::wait_request(std::size_t index, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_for(lock, limit, [&] { return impl_->requests.size() > index; })) return std::nullopt;
  return impl_->requests[index];
}

void HttpServer::release_stalls() {
  auto* impl = impl_.get();
  asio::post(impl->io, [impl] {
    std::lock_guard lock(impl->mu);
    for (auto& s : impl->stalled) {
      beast::error_code ec;
      s->shutdown(tcp::socket::shutdown_both, ec);
      s->close(ec);
    }
    impl->stalled.clear();
  });
}

BrokerServer::BrokerServer() {
  session_reply(token_reply(kToken));
  llm_reply(HttpReply::json({{"text", "broker answer"}}));
}

HttpReply BrokerServer::token_reply(std::string token) {
  return HttpReply::json({{"token", std::move(token)},
                          {"expires_at", 1'900'000'000},
                          {"provider", "gemini"},
                          {"model", "gemini-3.1-flash-live-preview"}});
}

}  // namespace ostrel::testing
