#pragma once
// A local WebSocket server on 127.0.0.1 for the realtime speech peers: plain ws:// or TLS wss:// with a test
// certificate made at start-up. It records every client message of every connection and lets a test (from its
// own thread, blocking) or a handler (on the server's thread) answer as the service would.
//
//   testing::WsServer server({.tls = true});
//   server.on_message([](testing::WsConnection& c, const std::string& msg) { c.send_text("..."); });
//   ... connect the client to server.url("/path") with server.ca_file() as extra trust anchor ...
//   auto conn = server.wait_connection();          // the first accepted client
//   auto first = conn->wait_message(0);             // its first message (text or binary payload)
//   conn->send_json({{"hello", 1}});
//   conn->close(1000, "bye");
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace ostrel::testing {

// How long the blocking waits of the test peers give a client before they report failure (a safety net
// against a hung test, never a timing the tested behaviour depends on).
inline constexpr std::chrono::milliseconds kPeerWait{15000};

// The server certificate: its names (subjectAltName entries) and whether its validity has ended.
struct TestCertificateOptions {
  std::string names = "IP:127.0.0.1,DNS:localhost";
  bool expired = false;
};

struct WsServerOptions {
  bool tls = false;
  // Stop reading after this many client messages: a peer that goes deaf (it then never answers a Close).
  std::optional<std::size_t> read_limit;
  // Refuse the opening handshake with this HTTP status (for example 401) instead of accepting it.
  std::optional<int> refuse_status;
  // The refusal's body has no length and ends with the connection (cut without a TLS close), as some services
  // send it.
  bool refusal_ends_with_connection = false;
  // The loopback address to listen on: 127.0.0.1, or ::1 (then url() writes it in brackets).
  std::string address = "127.0.0.1";
  // With tls: the certificate the server shows.
  TestCertificateOptions certificate{};
};

// One accepted client connection. Every member is safe to call from any thread.
class WsConnection {
 public:
  struct Impl;
  explicit WsConnection(std::shared_ptr<Impl> impl);

  // The opening request: its target (path and query, as sent) and a header's value ("" when absent).
  std::string target() const;
  std::string header(std::string_view name) const;

  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_json(const nlohmann::json& message);  // compact text message
  void ping();
  // A Close frame with a code and reason; `close_empty` sends one without payload.
  void close(std::uint16_t code, std::string reason);
  void close_empty();
  // Cuts the TCP connection without a Close frame.
  void drop();

  // Every text or binary message received so far, in order.
  std::vector<std::string> messages() const;
  // Waits until message `index` (from 0) has arrived; nothing when it did not within `limit`.
  std::optional<std::string> wait_message(std::size_t index, std::chrono::milliseconds limit = kPeerWait) const;
  // Waits until the client's Close frame arrived or the connection ended; false on time-out.
  bool wait_closed(std::chrono::milliseconds limit = kPeerWait) const;
  // True once the client sent a Close frame.
  bool client_sent_close() const;

 private:
  std::shared_ptr<Impl> impl_;
};

class WsServer {
 public:
  using ConnectionHandler = std::function<void(WsConnection&)>;
  using MessageHandler = std::function<void(WsConnection&, const std::string&)>;

  explicit WsServer(WsServerOptions options = {});
  ~WsServer();
  WsServer(const WsServer&) = delete;
  WsServer& operator=(const WsServer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:{port}{path}" or "wss://..." (the certificate names 127.0.0.1 and localhost), with the
  // address listened on.
  std::string url(std::string_view path_and_query = "/") const;
  // PEM file of the test CA that signed the server certificate; empty without TLS.
  std::string ca_file() const;

  // Handlers run on the server's thread: after each handshake, and after each message was recorded.
  // Set them before clients connect.
  void on_connection(ConnectionHandler h);
  void on_message(MessageHandler h);

  // Waits until connection `index` (from 0) was accepted; nullptr when it was not within `limit`.
  std::shared_ptr<WsConnection> wait_connection(std::size_t index = 0,
                                                std::chrono::milliseconds limit = kPeerWait) const;
  std::size_t connection_count() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A test CA and a server certificate signed by it (by default for 127.0.0.1 and localhost, valid now), written
// as PEM files into a temporary folder that lives as long as the object.
class TestCertificates {
 public:
  explicit TestCertificates(TestCertificateOptions options = {});
  ~TestCertificates();
  TestCertificates(const TestCertificates&) = delete;
  TestCertificates& operator=(const TestCertificates&) = delete;
  const std::string& ca_file() const { return ca_file_; }
  const std::string& cert_file() const { return cert_file_; }
  const std::string& key_file() const { return key_file_; }

 private:
  std::string dir_, ca_file_, cert_file_, key_file_;
};

}  // namespace ostrel::testing
