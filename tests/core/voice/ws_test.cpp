// The WebSocket client's opening against a local server that refuses the upgrade or shows a certificate it
// must not trust.
#include <gtest/gtest.h>

#include <curl/curl.h>

#include "core/http.hpp"
#include "core/kit/async.hpp"
#include "core/tls_trust.hpp"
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

// A refused certificate says why, and the WebSocket and HTTPS clients say it alike: an issuer not trusted, a
// certificate past its end, one for another host name or address.
TEST(WsConnect, ARefusedCertificateSaysWhy) {
  struct Case {
    const char* what;
    testing::TestCertificateOptions certificate;
    bool trust_test_ca;
    const char* host;  // as the address writes it
    std::string reason;
  };
  const Case cases[] = {
      {"untrusted issuer", {}, false, "127.0.0.1", "the issuer is not trusted"},
      {"expired", {.expired = true}, true, "127.0.0.1", "the certificate has expired"},
      {"another host name", {.names = "DNS:elsewhere.test"}, true, "localhost",
       "the certificate is not for host localhost"},
      {"another address", {.names = "DNS:elsewhere.test"}, true, "127.0.0.1",
       "the certificate is not for host 127.0.0.1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testing::WsServerOptions options;
    options.tls = true;
    options.certificate = c.certificate;
    testing::WsServer server(options);
    const std::string address = std::string(c.host) + ":" + std::to_string(server.port()) + "/";
    auto error = connect_error("wss://" + address, {c.trust_test_ca ? server.ca_file() : ""});
    ASSERT_TRUE(error);
    EXPECT_EQ(error->stage, ConnectError::Stage::Connect);
    EXPECT_EQ(error->text, "TLS handshake: certificate verify failed: " + c.reason);
    // The HTTPS path, through the same words.
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), &curl_easy_cleanup);
    ASSERT_TRUE(h);
    char errbuf[CURL_ERROR_SIZE] = {0};
    const std::string url = "https://" + address;
    curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
    curl_easy_setopt(h.get(), CURLOPT_ERRORBUFFER, errbuf);
    if (c.trust_test_ca) curl_easy_setopt(h.get(), CURLOPT_CAINFO, server.ca_file().c_str());
    const CURLcode rc = curl_easy_perform(h.get());
    EXPECT_EQ(tls_trust::curl_failure(h.get(), rc, errbuf), "certificate verify failed: " + c.reason) << errbuf;
  }
  // The program's own HTTPS client, which trusts only the system's anchors.
  testing::WsServerOptions options;
  options.tls = true;
  testing::WsServer server(options);
  const std::string url = "https://127.0.0.1:" + std::to_string(server.port()) + "/v1";
  auto posted = kit::run_sync(http::post(http::make_client(), url, {}, "{}", std::chrono::seconds(30)));
  ASSERT_FALSE(posted);
  EXPECT_EQ(posted.error(), "certificate verify failed: the issuer is not trusted (" + url + ")");
}

}  // namespace
}  // namespace ostrel::voice::ws
