#pragma once
// A local HTTP/1.1 server on 127.0.0.1 for the outside HTTP peers (the hosted broker, model services, web
// pages). Routes answer with fixed replies or a handler; every request is recorded; a reply can stall.
//
//   testing::HttpServer server;
//   server.route("/v1/llm", testing::HttpReply::json({{"ok", true}}));
//   server.route("/v1/session", testing::HttpReply::text(401, "no"));
//   server.route("/slow", testing::HttpReply::stalled());        // held open until release_stalls()
//   ... point the client at server.base_url() ...
//   auto req = server.wait_request(0);                           // method, target, headers, body
//
// BrokerServer plays the hosted broker with working defaults for /v1/session and /v1/llm.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/ws_server.hpp"

namespace ostrel::testing {

struct HttpRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::map<std::string, std::string> headers;  // lower-cased names
  std::string body;
  std::string header(std::string_view name) const;  // "" when absent
  bool has_header(std::string_view name) const;
};

struct HttpReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  bool stall = false;  // never answer; the connection stays open until release_stalls() or the server ends
  std::string reason;  // the status line's phrase; empty: the usual one

  HttpReply with_reason(std::string r) && {
    reason = std::move(r);
    return std::move(*this);
  }

  static HttpReply json(const nlohmann::json& value, int status = 200);
  static HttpReply text(int status, std::string body);
  static HttpReply raw(std::string body, int status = 200);  // body as given, JSON content type
  static HttpReply stalled();
  static HttpReply redirect(std::string location, int status = 302);
};

class HttpServer {
 public:
  using Handler = std::function<HttpReply(const HttpRequest&)>;

  HttpServer();
  // Listens on another loopback address (127.0.0.2 or ::1 for the web pages the guarded client may reach).
  explicit HttpServer(std::string address);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  std::uint16_t port() const;
  // "http://{address}:{port}", an IPv6 address in brackets
  std::string base_url() const;
  const std::string& address() const;

  // Routes by path (the target without its query). Unrouted paths answer 404. May be changed at any time.
  void route(std::string path, HttpReply reply);
  void route(std::string path, Handler handler);

  std::vector<HttpRequest> requests() const;
  // Waits until request `index` (from 0) has arrived; nothing when it did not within `limit`.
  std::optional<HttpRequest> wait_request(std::size_t index, std::chrono::milliseconds limit = kPeerWait) const;
  // Closes every connection held by a stalled reply.
  void release_stalls();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

class BrokerServer : public HttpServer {
 public:
  // /v1/session answers {"token": kToken, ...}; /v1/llm answers {"text":"broker answer"}.
  static constexpr const char* kToken = "broker-session-token";
  BrokerServer();
  static HttpReply token_reply(std::string token);
  void session_reply(HttpReply reply) { route("/v1/session", std::move(reply)); }
  void llm_reply(HttpReply reply) { route("/v1/llm", std::move(reply)); }
};

}  // namespace ostrel::testing
