// The hosted broker client against the local broker: who gets a client, the two requests as sent, and the
// answers, refusals, stalls and malformed bodies.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/account.hpp"
#include "core/kit/clock.hpp"
#include "core/secrets.hpp"
#include "core/settings.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/http_server.hpp"

namespace ostrel {
namespace {

using account::BrokerError;
using testing::HttpReply;
using Json = nlohmann::json;

std::shared_ptr<account::HostedClient> client_for(std::string base, std::string token = "dev-token") {
  settings::CoreSettings s;
  s.account.backend_url = std::move(base);
  s.account.device_token = std::move(token);
  return account::hosted_client(s);
}

TEST(HostedClient, ExistsOnlyWithADeviceToken) {
  const std::string fallback(account::kDefaultBackendUrl);
  struct Case {
    std::string backend, token;
    bool hosted_ai;
    std::optional<std::string> base;  // none: no client
  } cases[] = {
      {"https://b.test", "tok", false, "https://b.test"},  // hosted_ai does not matter: the default exists
      {"  \t ", "tok", true, fallback},
      {"https://b.test//", "tok", true, "https://b.test"},
      {" https://b.test/ ", "tok", true, "https://b.test"},
      {"///", "tok", true, ""},  // built, and its requests fail
      {"https://b.test", " \u00a0 ", true, std::nullopt},
      {"https://b.test", "", true, std::nullopt},
  };
  for (const auto& c : cases) {
    settings::CoreSettings s;
    s.account.backend_url = c.backend;
    s.account.device_token = c.token;
    s.account.hosted_ai = c.hosted_ai;
    auto client = account::hosted_client(s);
    ASSERT_EQ(client != nullptr, c.base.has_value()) << c.backend << "|" << c.token;
    if (client) {
      EXPECT_EQ(client->base_url, *c.base);
      EXPECT_EQ(client->device_token, c.token);
    }
  }
  auto blanks = client_for("https://b.test", "  tok  ");
  ASSERT_TRUE(blanks);
  EXPECT_EQ(blanks->device_token, "  tok  ");
}

TEST(FetchRealtimeToken, SendsAnEmptyAuthorisedPost) {
  testing::BrokerServer broker;
  auto client = client_for(broker.base_url() + "/", "  dev token");
  auto token = kit::run_sync(account::fetch_realtime_token(client));
  ASSERT_TRUE(token) << token.error().text();
  EXPECT_EQ(token->token, testing::BrokerServer::kToken);
  EXPECT_EQ(token->expires_at, 1'900'000'000);
  EXPECT_EQ(token->provider, "gemini");
  EXPECT_EQ(token->model, "gemini-3.1-flash-live-preview");
  auto req = broker.wait_request(0);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->method, "POST");
  EXPECT_EQ(req->target, "/v1/session");
  EXPECT_EQ(req->header("authorization"), "Bearer   dev token");
  EXPECT_EQ(req->body, "");
  EXPECT_FALSE(req->has_header("content-type"));

  // The token source hands out only the credential, fresh for every fetch.
  account::HostedTokenSource source(client);
  auto t = kit::run_sync(source.fetch());
  ASSERT_TRUE(t);
  EXPECT_EQ(*t, testing::BrokerServer::kToken);
  EXPECT_EQ(broker.requests().size(), 2u);
}

TEST(FetchRealtimeToken, ReadsTheAnswerStrictly) {
  struct Case {
    std::string body;
    std::optional<std::string> error;  // none: accepted
    std::optional<std::int64_t> expires_at = std::nullopt;
  } cases[] = {
      {R"({"token":"t"})", std::nullopt},
      {" \n{\"token\":\"t\",\"expires_at\":null}\t", std::nullopt},
      {R"({"token":"t","expires_at":-9223372036854775808})", std::nullopt, INT64_MIN},
      {R"({"token":"t","extra":{"deep":[1,{"token":2}]},"provider":"p"})", std::nullopt},
      {R"({"token":"t","expires_at":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"token":"t","expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"token":"t","expires_at":"soon"})", R"(invalid type: string "soon", expected i64)"},
      {R"({"expires_at":5})", "missing field `token`"},
      {R"({"token":5})", "invalid type: integer, expected a string"},  // the kind only: it may be the credential
      {R"({"token":"t","model":null})", "invalid type: null, expected a string"},
      {R"({"token":"a","token":"b"})", "duplicate field `token`"},
      {R"([{"token":"t"}])", "invalid type: sequence, expected struct RealtimeToken"},
      {R"({"token":"t","extra":)" + testing::deep_object() + "}", "nesting deeper than 256 levels"},
  };
  testing::BrokerServer broker;
  auto client = client_for(broker.base_url());
  for (const auto& c : cases) {
    broker.session_reply(HttpReply::raw(c.body));
    auto r = kit::run_sync(account::fetch_realtime_token(client));
    if (!c.error) {
      ASSERT_TRUE(r) << c.body << ": " << r.error().text();
      EXPECT_EQ(r->token, "t");
      EXPECT_EQ(r->expires_at, c.expires_at);
    } else {
      ASSERT_FALSE(r) << c.body;
      EXPECT_EQ(r.error().text(), "broker response malformed: " + *c.error);
    }
  }
  // Unreadable JSON keeps the reader's own description.
  for (std::string body : {"", "not json", R"({"token":"t"} trailing)", "{\"token\":\"\xff\"}"}) {
    broker.session_reply(HttpReply::raw(body));
    auto r = kit::run_sync(account::fetch_realtime_token(client));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().kind(), BrokerError::Kind::Malformed);
    EXPECT_TRUE(r.error().text().starts_with("broker response malformed: parse error")) << r.error().text();
  }
}

TEST(ParseRealtimeToken, MalformedAnswersNeverQuoteTheToken) {
  // The reader quotes what it last read; when it stopped inside the token, that is a prefix of it.
  const std::string token = "eph-0123456789abcdef";
  for (std::string body : {"{\"token\":\"" + token + "\x01\"}", "{\"token\":\"" + token + "\\q-tail\"}",
                           "{\"token\" : \"" + token + "", "{\"token\":\"" + token + "\",\"token\":\"" + token + "\x02\"}",
                           "{\"token\":" + std::string(token.size(), '9') + "x}"}) {
    auto r = account::parse_realtime_token(body);
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().find("eph-0123"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().find("99999999"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(secrets::kMask), std::string::npos) << r.error();
  }
  // A malformed answer elsewhere keeps the reader's quote.
  auto r = account::parse_realtime_token("{\"token\":\"t\",\"model\":\"m\\q\"}");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("last read: '\"m\\q'"), std::string::npos) << r.error();
}

TEST(BrokerRequest, RefusalsAndFailuresNameTheirCause) {
  testing::BrokerServer broker;
  const std::string url = broker.base_url() + "/v1/session";
  struct Case {
    HttpReply reply;
    std::string expected;
  } cases[] = {
      {HttpReply::text(401, "sign in"), "HTTP status 401 Unauthorized for " + url},
      {HttpReply::json({{"token", "t"}}, 503), "HTTP status 503 Service Unavailable for " + url},
      {HttpReply::text(499, "").with_reason("Client Closed"), "HTTP status 499 Client Closed for " + url},
  };
  auto client = client_for(broker.base_url());
  for (const auto& c : cases) {
    broker.session_reply(c.reply);
    auto r = kit::run_sync(account::fetch_realtime_token(client));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "broker request failed: " + c.expected);
  }

  // A redirect is followed to the real answer.
  broker.session_reply(HttpReply::redirect("/v2/session", 307));
  broker.route("/v2/session", testing::BrokerServer::token_reply("moved"));
  auto moved = kit::run_sync(account::fetch_realtime_token(client));
  ASSERT_TRUE(moved) << moved.error().text();
  EXPECT_EQ(moved->token, "moved");

  // Nothing listens, or the base is no address at all.
  for (const auto& c : {client_for("http://127.0.0.1:1"), client_for("///")}) {
    auto r = kit::run_sync(account::fetch_realtime_token(c));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BrokerError::Kind::Request) << r.error().text();
    EXPECT_TRUE(r.error().text().starts_with("broker request failed: ")) << r.error().text();
  }
}

TEST(BrokerRequest, DeviceTokenWithControlCharactersIsNeverSent) {
  testing::BrokerServer broker;
  for (const std::string& token : std::vector<std::string>{"s3cr3t\r\nX-Injected: 1", "s3cr3t\ttab", std::string("s3cr3t\0x", 8)}) {
    auto client = client_for(broker.base_url(), token);
    ASSERT_TRUE(client);
    auto r = kit::run_sync(account::fetch_realtime_token(client));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), BrokerError::Kind::Request);
    EXPECT_EQ(r.error().text().find("s3cr3t"), std::string::npos) << "the token must not show in the text";
  }
  EXPECT_TRUE(broker.requests().empty());
}

TEST(BrokerRequest, OversizedAnswerIsMalformed) {
  testing::BrokerServer broker;
  std::string body = R"({"token":"t","pad":")" + std::string(account::kMaxAnswerBytes, 'x') + "\"}";
  broker.session_reply(HttpReply::raw(body));
  auto r = kit::run_sync(account::fetch_realtime_token(client_for(broker.base_url())));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "broker response malformed: answer larger than 16777216 bytes");
}

TEST(BrokerRequest, StalledBrokerFailsAtTheTimeLimitOfTheClock) {
  struct Case {
    const char* route;
    std::int64_t limit_ms;
  } cases[] = {{"/v1/session", 8000}, {"/v1/llm", 30000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    auto clock = std::make_shared<kit::ManualClock>();
    kit::set_clock(clock);
    testing::BrokerServer broker;
    broker.route(c.route, HttpReply::stalled());
    auto client = client_for(broker.base_url());
    auto fut = std::async(std::launch::async, [&]() -> std::optional<BrokerError> {
      if (std::string_view(c.route) == "/v1/session") {
        auto r = kit::run_sync(account::fetch_realtime_token(client));
        return r ? std::nullopt : std::optional(r.error());
      }
      auto r = kit::run_sync(account::hosted_llm(client, "m", Json::object()));
      return r ? std::nullopt : std::optional(r.error());
    });
    ASSERT_TRUE(broker.wait_request(0));
    while (clock->sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock->advance(std::chrono::milliseconds(c.limit_ms - 1));
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock->advance(std::chrono::milliseconds(1));
    auto err = fut.get();
    kit::set_clock(nullptr);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->text(), fmt::format("broker request failed: operation timed out after {} ms ({}{})", c.limit_ms,
                                       broker.base_url(), c.route));
  }
}

TEST(HostedLlm, PostsModelAndPayloadAndReturnsAnyJson) {
  testing::BrokerServer broker;
  auto client = client_for(broker.base_url());
  struct Case {
    HttpReply reply;
    std::optional<Json> value;
    std::string error_prefix;
  } cases[] = {
      {HttpReply::raw(" true "), Json(true), ""},
      {HttpReply::json({{"text", "hi"}}), Json{{"text", "hi"}}, ""},
      {HttpReply::raw("[1,2"), std::nullopt, "broker response malformed: parse error"},
      {HttpReply::raw(testing::deep_array()), std::nullopt, "broker response malformed: nesting deeper than 256 levels"},
      {HttpReply::text(401, "no"), std::nullopt, "broker request failed: HTTP status 401 Unauthorized for "},
  };
  for (const auto& c : cases) {
    broker.llm_reply(c.reply);
    auto r = kit::run_sync(account::hosted_llm(client, "gemini-3.5-flash", Json{{"b", 1}, {"a", {1, 2}}}));
    if (c.value) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().text().starts_with(c.error_prefix)) << r.error().text();
    }
  }
  auto req = broker.wait_request(0);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/v1/llm");
  EXPECT_EQ(req->body, R"({"model":"gemini-3.5-flash","payload":{"a":[1,2],"b":1}})");
  EXPECT_EQ(req->header("content-type"), "application/json");
  EXPECT_EQ(req->header("authorization"), "Bearer dev-token");
}

TEST(BrokerErrorText, EachKindHasItsText) {
  EXPECT_EQ(BrokerError::not_configured().text(), "hosted AI not configured");
  EXPECT_EQ(BrokerError::request("x").text(), "broker request failed: x");
  EXPECT_EQ(BrokerError::malformed("y").text(), "broker response malformed: y");
}

}  // namespace
}  // namespace ostrel
