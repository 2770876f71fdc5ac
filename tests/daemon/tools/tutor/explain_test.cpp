// explain.plan against a local generateContent peer (own key) and a local hosted broker.
#include "daemon/tools/tutor/explain.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "core/kit/runtime.hpp"
#include "core/log.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::actuator::explain {
namespace {

using tools::Json;

std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

const Json kPlan = Json::parse(R"({"medium":"overlay","approach":"picture first","boards":[
  {"title":"Noise","medium":"overlay","narration":"We add noise.","content":"draw a bell curve"},
  {"title":"Denoise","medium":"notepad","narration":"Then remove it.","content":"x_t = x_0 + e"}]})");

class ExplainPlan : public testing::SimTest {
 protected:
  // The TLS library loads its configuration once per process; on the main thread its per-thread state is
  // released at exit, on a pool thread it would be reported as leaked.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  ExplainPlan() { set_gemini_origin_for_tests(models.base_url()); }
  ~ExplainPlan() override { set_gemini_origin_for_tests({}); }
  void own_key(const std::string& key = " own-key ") {
    testing::write_settings(profile_dir.path(), key, "[agent]\nexplain_model = \" plan-model \"\n");
  }
  void hosted() {
    testing::write_settings(profile_dir.path(), "  ",
                            "[agent]\nexplain_model = \"plan-model\"\n[account]\nbackend_url = \"" + broker.base_url() +
                                "/\"\ndevice_token = \"dev-token\"\n");
  }
  tools::ToolResult call(Json params) {
    ExplainPlanTool tool(tools::ToolSpec{"explain.plan", "", Json::object(), false});
    tools::ToolContext ctx;
    return kit::run_sync(tool.call(params, ctx));
  }
  testing::ModelServer models;
  testing::BrokerServer broker;
  log::Capture logs;
};

TEST(ExplainRequest, InstructionAndBodyAreFixed) {
  EXPECT_EQ(PLANNER_INSTRUCTION.size(), 1499u);
  EXPECT_EQ(fnv1a(PLANNER_INSTRUCTION), 0x1d6bced657b56f77ull);
  EXPECT_EQ(request_text("t", "", "(nothing specific)", "paint"),
            "Topic to explain: t\nAudience / level: \nCurrently on screen: (nothing specific)\nApp/medium the user "
            "explicitly asked for: paint\n\nProduce the explanation plan.");
  const auto body = request_body("R");
  EXPECT_EQ(body["systemInstruction"], (Json{{"parts", {{{"text", PLANNER_INSTRUCTION}}}}}));
  EXPECT_EQ(body["contents"], Json::parse(R"([{"role":"user","parts":[{"text":"R"}]}])"));
  const auto& config = body["generationConfig"];
  EXPECT_TRUE(config["temperature"].is_number_float());
  EXPECT_EQ(config["temperature"], 0.3);
  EXPECT_EQ(config["responseMimeType"], "application/json");
  EXPECT_EQ(config["responseSchema"], Json::parse(R"({"type":"object",
    "properties":{"medium":{"type":"string","enum":["overlay","notepad","paint","mixed"]},
                  "approach":{"type":"string"},
                  "boards":{"type":"array","items":{"type":"object",
                    "properties":{"title":{"type":"string"},"medium":{"type":"string","enum":["overlay","notepad","paint"]},
                                  "narration":{"type":"string"},"content":{"type":"string"}},
                    "required":["title","medium","narration","content"]}}},
    "required":["medium","approach","boards"]})"));
}

TEST_F(ExplainPlan, BothPathsSendTheSameBody) {
  const Json params{{"topic", "  diffusion models "}, {"audience", 5}, {"prefer_app", "notepad"}};
  const std::string expected =
      request_body(request_text("diffusion models", "a curious learner", "(nothing specific)", "notepad")).dump();

  own_key();
  models.gemini("plan-model", testing::ModelServer::gemini_reply(kPlan.dump()));
  auto r = call(params);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(models.requests().size(), 1u);
  const auto sent = models.requests()[0];
  EXPECT_EQ(sent.target, "/v1beta/models/plan-model:generateContent");
  EXPECT_EQ(sent.header("x-goog-api-key"), "own-key");
  EXPECT_EQ(sent.body, expected);
  EXPECT_EQ(r->summary,
            "Planned the explanation: 2 board(s), overlay. Now teach it board by board \u2014 draw/write each one and "
            "narrate as you go.");
  EXPECT_EQ(r->data, (Json{{"plan", kPlan}}));
  EXPECT_TRUE(logs.contains("INFO ostrel::actuator::explain: explain.plan topic=diffusion models medium=overlay boards=2"));

  hosted();
  broker.llm_reply(testing::ModelServer::gemini_reply(kPlan.dump()));
  r = call(params);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(broker.requests().size(), 1u);
  const auto via_broker = broker.requests()[0];
  EXPECT_EQ(via_broker.target, "/v1/llm");
  EXPECT_EQ(via_broker.header("authorization"), "Bearer dev-token");
  const auto envelope = Json::parse(via_broker.body);
  EXPECT_EQ(envelope["payload"].dump(), expected);
  EXPECT_EQ(r->data, (Json{{"plan", kPlan}}));
  EXPECT_EQ(models.requests().size(), 1u) << "the hosted path does not reach the model service";
}

TEST_F(ExplainPlan, FailuresAndTheirTexts) {
  const Json topic{{"topic", "entropy"}};
  const struct {
    const char* name;
    std::function<void()> setup;
    Json params;
    tools::ToolError::Kind kind;
    std::string text;  // whole, or a prefix ending in "…"
  } cases[] = {
      {"blank topic", [&] { own_key(); }, Json{{"topic", " \t "}}, tools::ToolError::Kind::BadParams,
       "explain.plan: `topic` is required"},
      {"topic not a string", [&] { own_key(); }, Json{{"topic", 3}}, tools::ToolError::Kind::BadParams,
       "explain.plan: `topic` is required"},
      {"parameters not an object", [&] { own_key(); }, Json::array(), tools::ToolError::Kind::BadParams,
       "explain.plan: `topic` is required"},
      {"no key, no account", [&] { testing::write_settings(profile_dir.path(), "   "); }, topic,
       tools::ToolError::Kind::External, "no gemini_api_key set and no Tamrivo account signed in"},
      {"error status",
       [&] {
         own_key();
         models.gemini("plan-model", testing::HttpReply::text(429, "slow down own-key"));
       },
       topic, tools::ToolError::Kind::External, "gemini http 429 Too Many Requests"},
      {"reply without candidates",
       [&] {
         own_key();
         models.gemini("plan-model", testing::HttpReply::json(Json{{"candidates", Json::array()}}));
       },
       topic, tools::ToolError::Kind::External, "gemini response missing candidates[0]"},
      {"model text not JSON",
       [&] {
         own_key();
         models.gemini("plan-model", testing::ModelServer::gemini_reply("Sure! Here is a plan"));
       },
       topic, tools::ToolError::Kind::External, "explain.plan returned non-JSON: …"},
      {"reply body not JSON",
       [&] {
         own_key();
         models.gemini("plan-model", testing::HttpReply::raw("<html>"));
       },
       topic, tools::ToolError::Kind::External, "error decoding response body: …"},
      {"broker refuses",
       [&] {
         hosted();
         broker.llm_reply(testing::HttpReply::text(503, "down"));
       },
       topic, tools::ToolError::Kind::External, "broker request failed: …"},
      {"broker answer not JSON",
       [&] {
         hosted();
         broker.llm_reply(testing::HttpReply::raw("not json"));
       },
       topic, tools::ToolError::Kind::External, "broker response malformed: …"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = models.requests().size() + broker.requests().size();
    c.setup();
    auto r = call(c.params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), c.kind);
    const auto& m = r.error().message();
    if (c.text.ends_with("…")) {
      EXPECT_TRUE(m.starts_with(c.text.substr(0, c.text.size() - 3))) << m;
    } else {
      EXPECT_EQ(m, c.text);
    }
    EXPECT_EQ(m.find("own-key"), std::string::npos) << "no error text carries the key";
    if (c.kind == tools::ToolError::Kind::BadParams || std::string(c.name) == "no key, no account") {
      EXPECT_EQ(models.requests().size() + broker.requests().size(), before) << "nothing is sent";
    }
  }
}

// An answer nested far deeper than any plan is refused on every path, as malformed text is, instead of
// overflowing the stack when the value is copied, written or freed.
TEST_F(ExplainPlan, DeeplyNestedAnswersAreRefused) {
  const std::string deep = testing::deep_array(200'000);
  const std::string too_deep = "nesting deeper than 256 levels";
  const struct {
    const char* name;
    std::function<void()> setup;
    std::string text;
  } cases[] = {
      {"own key, the model's text",
       [&] {
         own_key();
         models.gemini("plan-model", testing::ModelServer::gemini_reply(deep));
       },
       "explain.plan returned non-JSON: " + too_deep},
      {"own key, the reply body",
       [&] {
         own_key();
         models.gemini("plan-model", testing::HttpReply::raw(deep));
       },
       "error decoding response body: " + too_deep},
      {"hosted, the model's text",
       [&] {
         hosted();
         broker.llm_reply(testing::ModelServer::gemini_reply(testing::deep_object(200'000)));
       },
       "explain.plan returned non-JSON: " + too_deep},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto r = call(Json{{"topic", "entropy"}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tools::ToolError::Kind::External);
    EXPECT_EQ(r.error().message(), c.text);
  }
}

TEST_F(ExplainPlan, SummaryCountsWhatTheModelSent) {
  Json seven = kPlan;
  for (int i = 0; i < 5; ++i) seven["boards"].push_back(kPlan["boards"][0]);
  const struct {
    Json answer;
    std::string counted;
  } cases[] = {
      {seven, "7 board(s), overlay"},
      {Json{{"medium", "paint"}, {"boards", "three"}}, "0 board(s), paint"},
      {Json{{"medium", 4}, {"boards", Json::array({1})}}, "1 board(s), mixed"},
      {Json::array({1, 2}), "0 board(s), mixed"},
  };
  own_key();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    models.gemini("plan-model", testing::ModelServer::gemini_reply(c.answer.dump()));
    auto r = call(Json{{"topic", "x"}});
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->summary.starts_with("Planned the explanation: " + c.counted + ".")) << r->summary;
    EXPECT_EQ(r->data, (Json{{"plan", c.answer}}));
  }
}

}  // namespace
}  // namespace ostrel::actuator::explain
