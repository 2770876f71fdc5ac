// The WebSocket client's opening against a local server that refuses the upgrade.
#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "core/voice/ws.hpp"
#include "tests/support/ws_server.hpp"

namespace ostrel::voice::ws {
namespace {

// Socket::connect from the test's thread: the error, or nothing when it opened.
std::optional<ConnectError> connect_error(std::string url, TlsOptions tls) {
  auto opening = [](std::string url, TlsOptions tls) -> kit::Task<std::optional<ConnectError>> {
    auto opened = co_await Socket::connect(std::move(url), {}, std::move(tls));
    if (opened) co_return std::nullopt;
    co_return opened.error();
  };
  return kit::run_sync(opening(std::move(url), std::move(tls)));
}

// The refusal's status stays in the error however the service ends its answer: with a length, or with the
// connection (over TLS without a closing message, as many services do).
TEST(WsConnect, ARefusedUpgradeKeepsTheHttpStatus) {
  struct Case {
    const char* what;
    bool tls;
    bool ends_with_connection;
  };
  const Case cases[] = {
      {"ws, answer with a length", false, false},
      {"ws, answer ending with the connection", false, true},
      {"wss, answer with a length", true, false},
      {"wss, answer ending with the connection", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WsServerOptions options;
    options.tls = c.tls;
    options.refuse_status = 403;
    options.refusal_ends_with_connection = c.ends_with_connection;
    testing::WsServer server(options);
    auto error = connect_error(server.url("/v1/realtime"), {server.ca_file()});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->stage, ConnectError::Stage::Connect);
    EXPECT_EQ(error->text, "The WebSocket handshake was declined by the remote peer (HTTP 403 Forbidden)");
  }
}

// Numeric addresses are connected to without a lookup, names still through one.
TEST(WsConnect, OpensByNumericAddressAndByName) {
  struct Case {
    const char* listen;
    const char* host;  // as the address writes it; empty: as the server's own url() writes it
  };
  const Case cases[] = {{"127.0.0.1", ""}, {"::1", ""}, {"127.0.0.1", "localhost"}};
  for (const auto& c : cases) {
    testing::WsServerOptions options;
    options.address = c.listen;
    testing::WsServer server(options);
    const std::string url =
        *c.host ? "ws://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/v1" : server.url("/v1");
    SCOPED_TRACE(url);
    auto error = connect_error(url, {});
    EXPECT_FALSE(error) << error->text;
    EXPECT_TRUE(server.wait_connection());
  }
}

}  // namespace
}  // namespace ostrel::voice::ws
