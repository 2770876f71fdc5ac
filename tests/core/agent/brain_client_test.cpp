// The task brain's client against local model services and the local broker: which brain the settings give,
// the exact requests of every provider and credential, the reply readers and every kind of failure.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "core/agent/brain.hpp"
#include "core/kit/clock.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/model_server.hpp"

namespace ostrel::agent {
namespace {

using Json = nlohmann::json;
using testing::HttpReply;
using testing::ModelServer;

std::shared_ptr<TaskBrain> as_task_brain(const std::shared_ptr<Brain>& b) {
  auto t = std::dynamic_pointer_cast<TaskBrain>(b);
  EXPECT_TRUE(t);
  return t;
}

TEST(BrainFromSettings, ProviderKeyModelAndBaseUrl) {
  struct Case {
    const char* what;
    std::string provider, model, key, base, gemini_key, openai_key, kimi_key, token;
    // expected
    std::optional<BrainProvider> kind;  // none: refused
    std::string text;                   // the refusal, or the model
    std::string url;
    std::optional<std::string> api_key;  // none: hosted
  };
  const std::string openai_url(brain::kOpenAiBaseUrl), kimi_url(brain::kKimiBaseUrl);
  const std::string no_gemini =
      "config: no task-brain credential: set [agent] brain_api_key / gemini_api_key, or sign in to Tamrivo (hosted path)";
  const std::string no_openai =
      "config: no task-brain credential: set [agent] brain_api_key / openai_api_key, or sign in to Tamrivo (hosted path)";
  const std::string no_kimi = "config: kimi brain: set [agent] brain_api_key to your Moonshot/Kimi key";
  Case cases[] = {
      {"capital letter", "Gemini", "m", "k", "", "", "", "", "", std::nullopt,
       R"(config: unknown [agent] brain_provider = "Gemini" — supported: "gemini", "kimi", "openai")", "", {}},
      {"quoted value", " openai", "m", "k", "", "", "", "", "", std::nullopt,
       R"(config: unknown [agent] brain_provider = " openai" — supported: "gemini", "kimi", "openai")", "", {}},
      {"escapes", "a\"b\\\n", "m", "k", "", "", "", "", "", std::nullopt,
       R"(config: unknown [agent] brain_provider = "a\"b\\\n" — supported: "gemini", "kimi", "openai")", "", {}},
      // Gemini: the model as written, even the OpenAI default; the key as written.
      {"gemini own key", "gemini", "gpt-5.5", " bk ", "", "gk", "", "", "", BrainProvider::Gemini, "gpt-5.5", "",
       " bk "},
      {"gemini fallback", "gemini", " gemini-x ", " \t", "", "gk", "ok", "", "", BrainProvider::Gemini, " gemini-x ",
       "", "gk"},
      {"gemini hosted", "gemini", "gemini-x", "", "", "", "ok", "", "tok", BrainProvider::Gemini, "gemini-x", "",
       std::nullopt},
      {"gemini none", "gemini", "gemini-x", "", "", " ", "ok", "kk", "", std::nullopt, no_gemini, "", {}},
      // OpenAI: model trimmed and defaulted, base URL trimmed without trailing slashes.
      {"openai trims", "openai", "  gpt-x ", "bk", " http://h/v1/// ", "", "", "", "", BrainProvider::OpenAI, "gpt-x",
       "http://h/v1", "bk"},
      {"openai gemini model", "openai", "gemini-3", "bk", "", "", "", "", "", BrainProvider::OpenAI, "gpt-5.5",
       openai_url, "bk"},
      {"openai kimi model", "openai", "kimi-k", "bk", "  ", "", "", "", "", BrainProvider::OpenAI, "gpt-5.5",
       openai_url, "bk"},
      {"openai blank model", "openai", " ", "", "", "gk", "ok", "", "", BrainProvider::OpenAI, "gpt-5.5", openai_url,
       "ok"},
      {"openai hosted", "openai", "gpt-x", "", "", "gk", "", "", "tok", BrainProvider::OpenAI, "gpt-x", openai_url,
       std::nullopt},
      {"openai none", "openai", "gpt-x", "", "", "gk", "", "kk", "", std::nullopt, no_openai, "", {}},
      // Kimi: its own key only, trimmed; never the broker.
      {"kimi", "kimi", "", " kk ", "", "", "", "", "", BrainProvider::Kimi, "kimi-k2.7-code", kimi_url, "kk"},
      {"moonshot", "moonshot", " moonshot-v1 ", "kk", "http://k/", "", "", "", "", BrainProvider::Kimi,
       " moonshot-v1 ", "http://k", "kk"},
      {"kimi gemini model", "kimi", "gemini-x", "kk", "", "", "", "", "", BrainProvider::Kimi, "kimi-k2.7-code",
       kimi_url, "kk"},
      {"kimi top-level key", "kimi", "", "", "", "gk", "ok", "kk", "tok", std::nullopt, no_kimi, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    settings::CoreSettings s;
    s.agent.brain_provider = c.provider;
    s.agent.brain_model = c.model;
    s.agent.brain_api_key = c.key;
    s.agent.brain_base_url = c.base;
    s.gemini_api_key = c.gemini_key;
    s.openai_api_key = c.openai_key;
    s.kimi_api_key = c.kimi_key;
    s.account.device_token = c.token;
    s.account.backend_url = "http://broker.test";
    auto b = brain::from_settings(s);
    if (!c.kind) {
      ASSERT_FALSE(b);
      EXPECT_EQ(b.error().kind(), BrainError::Kind::Config);
      EXPECT_EQ(b.error().text(), c.text);
      continue;
    }
    ASSERT_TRUE(b) << b.error().text();
    EXPECT_EQ((*b)->name(), "gemini");
    auto t = as_task_brain(*b);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->provider, *c.kind);
    EXPECT_EQ(t->model, c.text);
    EXPECT_EQ(t->base_url, c.url);
    if (c.api_key) {
      auto* key = std::get_if<BrainCredential::ApiKey>(&t->credential.value);
      ASSERT_TRUE(key);
      EXPECT_EQ(key->key, *c.api_key);
    } else {
      auto* hosted = std::get_if<BrainCredential::Hosted>(&t->credential.value);
      ASSERT_TRUE(hosted && hosted->client);
      EXPECT_EQ(hosted->client->base_url, "http://broker.test");
    }
  }
}

// One system and one user text with characters that JSON has to escape, and others that it writes as they are.
const std::string kSys = "sys \"q\" \\ é";
const std::string kUser = "user\nline\t✓";
const std::string kSysJson = R"("sys \"q\" \\ é")";
const std::string kUserJson = R"("user\nline\t✓")";

const std::string kGeminiBody = R"({"contents":[{"parts":[{"text":)" + kUserJson +
                                R"(}],"role":"user"}],"generationConfig":{"response_mime_type":"application/json",)"
                                R"("temperature":0.2},"system_instruction":{"parts":[{"text":)" +
                                kSysJson + "}]}}";
const std::string kMessages =
    R"("messages":[{"content":)" + kSysJson + R"(,"role":"system"},{"content":)" + kUserJson + R"(,"role":"user"}])";

struct BrainPeer {
  ModelServer models;
  testing::BrokerServer broker;

  std::shared_ptr<TaskBrain> make(std::string provider, std::string model, std::string key,
                                  std::chrono::milliseconds limit = brain::kDirectTimeLimit) {
    settings::CoreSettings s;
    s.agent.brain_provider = std::move(provider);
    s.agent.brain_model = std::move(model);
    s.agent.brain_api_key = std::move(key);
    s.agent.brain_base_url = models.chat_base_url() + "/";
    s.account.backend_url = broker.base_url();
    s.account.device_token = "dev-token";
    auto b = brain::from_settings(s, brain::Endpoints{models.base_url(), limit});
    EXPECT_TRUE(b);
    return b ? as_task_brain(*b) : nullptr;
  }
};

TEST(BrainComplete, EveryProviderAndCredentialSendsItsExactRequest) {
  BrainPeer peer;
  peer.models.gemini("gemini-m", ModelServer::gemini_reply("from gemini"));
  peer.models.chat(ModelServer::chat_reply("from chat"));
  peer.broker.llm_reply(ModelServer::gemini_reply("from broker"));

  struct Case {
    const char* provider;
    const char* model;
    const char* key;
    bool to_broker;
    std::string target, auth_header, auth_value, body, reply;
  } cases[] = {
      {"gemini", "gemini-m", "g-key", false, ModelServer::gemini_path("gemini-m"), "x-goog-api-key", "g-key",
       kGeminiBody, "from gemini"},
      {"openai", "gpt-x", "o-key", false, "/v1/chat/completions", "authorization", "Bearer o-key",
       "{" + kMessages + R"(,"model":"gpt-x","response_format":{"type":"json_object"}})", "from chat"},
      {"kimi", "kimi-m", " k-key ", false, "/v1/chat/completions", "authorization", "Bearer k-key",
       "{" + kMessages + R"(,"model":"kimi-m","response_format":{"type":"json_object"},"temperature":1})",
       "from chat"},
      {"gemini", "gemini-m", "", true, "/v1/llm", "authorization", "Bearer dev-token",
       R"({"model":"gemini-m","payload":)" + kGeminiBody + "}", "from broker"},
      {"openai", "gemini-m", "", true, "/v1/llm", "authorization", "Bearer dev-token",
       R"({"model":"gpt-5.5","payload":{)" + kMessages + R"(,"response_format":{"type":"json_object"}}})", ""},
  };
  std::size_t direct = 0, hosted = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.provider, c.to_broker ? "hosted" : "key"));
    if (c.to_broker && std::string_view(c.provider) == "openai") {
      peer.broker.llm_reply(ModelServer::chat_reply(""));
    }
    auto brain = peer.make(c.provider, c.model, c.key);
    ASSERT_TRUE(brain);
    auto reply = kit::run_sync(brain::complete(*brain, kSys, kUser));
    ASSERT_TRUE(reply) << reply.error().text();
    EXPECT_EQ(*reply, c.reply);
    auto req = c.to_broker ? peer.broker.wait_request(hosted++) : peer.models.wait_request(direct++);
    ASSERT_TRUE(req);
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->target, c.target);
    EXPECT_EQ(req->header(c.auth_header), c.auth_value);
    EXPECT_EQ(req->header("content-type"), "application/json");
    EXPECT_EQ(req->body, c.body);
  }
  // Two calls of one brain send the same bytes.
  auto brain = peer.make("gemini", "gemini-m", "g-key");
  ASSERT_TRUE(kit::run_sync(brain::complete(*brain, kSys, kUser)));
  auto again = peer.models.wait_request(direct);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->body, kGeminiBody);
}

TEST(BrainComplete, FailuresOfEachKind) {
  BrainPeer peer;
  const std::string long_message(400, 'x');
  const Json error_body{{"error", {{"code", 401}, {"message", long_message}}}};
  struct Case {
    const char* what;
    const char* provider;
    HttpReply reply;
    std::optional<std::string> text;  // none: success with an empty text
    bool prefix_only = false;
  } cases[] = {
      {"not JSON, status unread", "openai", HttpReply::text(502, "<html>bad gateway</html>"),
       "http: decode: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: '<'"},
      {"error status with JSON", "openai", HttpReply::json(error_body, 401),
       "http: 401 Unauthorized: " + error_body.dump().substr(0, 300)},
      {"unusual status keeps its phrase", "gemini", HttpReply::json(Json::object(), 418).with_reason("Teapot"),
       "http: 418 Teapot: {}"},
      {"null content", "openai", HttpReply::json(Json{{"choices", {{{"message", {{"content", nullptr}}}}}}}),
       R"(provider returned no usable decision: no content: {"choices":[{"message":{"content":null}}]})"},
      {"empty content", "kimi", ModelServer::chat_reply(""), std::nullopt},
      {"no choices", "kimi", HttpReply::json(Json{{"choices", Json::array()}}),
       R"(provider returned no usable decision: no content: {"choices":[]})"},
      {"first part without text", "gemini",
       HttpReply::json(Json{{"candidates", {{{"content", {{"parts", {{{"functionCall", 1}}, {{"text", "later"}}}}}}}}}}),
       R"(provider returned no usable decision: no text part: {"candidates":[{"content":{"parts":[{"functionCall":1},{"text":"later"}]}}]})"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.models.gemini("gemini-m", c.reply);
    peer.models.chat(c.reply);
    auto brain = peer.make(c.provider, "gemini-m", "key");
    auto r = kit::run_sync(brain::complete(*brain, "s", "u"));
    if (!c.text) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, "");
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), *c.text);
  }

  // A long reply is quoted by its first 300 characters, not bytes.
  std::string accents;
  for (int i = 0; i < 200; ++i) accents += "é";
  Json no_text{{"candidates", Json::array()}, {"z", accents}};
  peer.models.gemini("gemini-m", HttpReply::json(no_text));
  auto r = kit::run_sync(brain::complete(*peer.make("gemini", "gemini-m", "key"), "s", "u"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no text part: " + std::string(text::char_prefix(no_text.dump(), 300)));
}

TEST(BrainComplete, TransportAndBrokerFailures) {
  BrainPeer peer;
  // A key that would write headers of its own is never sent.
  auto injected = peer.make("openai", "gpt-x", "key\r\nX-Evil: 1");
  auto r = kit::run_sync(brain::complete(*injected, "s", "u"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BrainError::Kind::Http);
  EXPECT_EQ(r.error().text(), "http: the API key holds control characters and cannot be sent");
  EXPECT_TRUE(peer.models.requests().empty());

  // Nobody listening: the client's own text.
  settings::CoreSettings s;
  s.agent.brain_api_key = "k";
  s.agent.brain_base_url = "http://127.0.0.1:1/v1";
  auto closed = brain::from_settings(s);
  ASSERT_TRUE(closed);
  r = kit::run_sync(brain::complete(*as_task_brain(*closed), "s", "u"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), BrainError::Kind::Http);
  EXPECT_NE(r.error().message().find("http://127.0.0.1:1/v1/chat/completions"), std::string::npos)
      << r.error().text();

  // The broker's failures and a broker reply of the wrong shape.
  auto hosted = peer.make("gemini", "gemini-m", "");
  peer.broker.llm_reply(HttpReply::text(500, "down"));
  r = kit::run_sync(brain::complete(*hosted, "s", "u"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), fmt::format("http: broker: broker request failed: HTTP status 500 Internal Server "
                                          "Error for {}/v1/llm",
                                          peer.broker.base_url()));
  peer.broker.llm_reply(HttpReply::json(Json{{"text", "broker answer"}}));
  r = kit::run_sync(brain::complete(*hosted, "s", "u"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), R"(provider returned no usable decision: no text part: {"text":"broker answer"})");
}

TEST(BrainComplete, AHungProviderEndsAtTheTimeLimit) {
  for (const char* provider : {"gemini", "openai"}) {
    SCOPED_TRACE(provider);
    auto clock = std::make_shared<kit::ManualClock>();
    kit::set_clock(clock);
    BrainPeer peer;
    peer.models.gemini("gemini-m", HttpReply::stalled());
    peer.models.chat(HttpReply::stalled());
    auto brain = peer.make(provider, "gemini-m", "key");
    auto fut = std::async(std::launch::async, [&] { return kit::run_sync(brain::complete(*brain, "s", "u")); });
    ASSERT_TRUE(peer.models.wait_request(0));
    while (clock->sleepers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    clock->advance(brain::kDirectTimeLimit - std::chrono::milliseconds(1));
    EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
    clock->advance(std::chrono::milliseconds(1));
    auto r = fut.get();
    kit::set_clock(nullptr);
    ASSERT_FALSE(r);
    const std::string url = std::string_view(provider) == "gemini"
                                ? peer.models.base_url() + ModelServer::gemini_path("gemini-m")
                                : peer.models.chat_base_url() + "/chat/completions";
    EXPECT_EQ(r.error().text(), fmt::format("http: operation timed out after 120000 ms ({})", url));
    peer.models.release_stalls();
  }
}

// The task brain reads only the first part; the shared reader joins every text part.
TEST(BrainReaders, TaskReaderTakesTheFirstPartOnly) {
  Json two{{"candidates", {{{"content", {{"parts", {{{"text", "a"}}, {{"text", "b"}}}}}}}}}};
  EXPECT_EQ(brain::read_gemini_reply(two), "a");
  EXPECT_EQ(brain::gemini_text(two), "ab");
  Json call_first{{"candidates", {{{"content", {{"parts", {{{"functionCall", 1}}, {{"text", "later"}}}}}}}}}};
  EXPECT_FALSE(brain::read_gemini_reply(call_first));
  EXPECT_EQ(brain::gemini_text(call_first), "later");
}

TEST(BrainReaders, StripCodeFences) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"```json\n{\"a\":1}\n```", "{\"a\":1}"},
      {"  ```json```json {} ``````  ", "{}"},
      {"```\n[1]\n```", "[1]"},
      {"```js\n{}\n```", "js\n{}"},
      {"\u00a0{}\u2003", "{}"},
      {"plain", "plain"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(brain::strip_code_fences(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace ostrel::agent
