// The planner, step brain and critic: their fixed system texts, the user messages they build, the strict
// readers of the replies, and one round trip of each through a local model service.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <fmt/format.h>

#include "core/agent/brain.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "tests/support/model_server.hpp"

namespace ostrel::agent {
namespace {

using Json = nlohmann::json;
using testing::ModelServer;

std::string sha256_hex(std::string_view s) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(s.data()), s.size(), digest);
  std::string out;
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

std::string repeated(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

tools::ToolSpec mission_tool(std::string name, std::string description = "d", Json params = Json::object()) {
  tools::ToolSpec t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.parameters = std::move(params);
  return t;
}

TEST(BrainPrompts, SystemTextsAreTheFixedOnes) {
  struct Case {
    const char* name;
    std::string_view text;
    std::size_t bytes;
    const char* sha;
  } cases[] = {
      {"planner", brain::PLANNER_SYSTEM_PROMPT, 642, "cf4c092b7074ad4966b3036c0ed8e168b0babeb66e0d326c413338c01efa51a6"},
      {"step", brain::STEP_SYSTEM_PROMPT, 6873, "003ba24a6f993224a91149ce44bc8a909c43c3316969af82dde658f8db87da76"},
      {"critic", brain::CRITIC_SYSTEM_PROMPT, 1218, "43feb511bc2c1f068018d424fd81550f225ff41b60a849eca3ea70ea3f9cb5d2"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.text.size(), c.bytes) << c.name;
    EXPECT_EQ(sha256_hex(c.text), c.sha) << c.name;
  }
  EXPECT_EQ(brain::PLANNER_SYSTEM_PROMPT.find('\n'), std::string_view::npos);
  EXPECT_EQ(brain::CRITIC_SYSTEM_PROMPT.find('\n'), std::string_view::npos);
  // Twenty-seven lines, each with its line feed; the second and the eighth are empty.
  std::vector<std::string> lines;
  std::string_view rest = brain::STEP_SYSTEM_PROMPT;
  for (auto at = rest.find('\n'); at != std::string_view::npos; at = rest.find('\n')) {
    lines.emplace_back(rest.substr(0, at));
    rest.remove_prefix(at + 1);
  }
  EXPECT_TRUE(rest.empty());
  ASSERT_EQ(lines.size(), 27u);
  EXPECT_EQ(lines[1], "");
  EXPECT_EQ(lines[7], "");
  EXPECT_EQ(lines[8], "Rules:");
}

TEST(BrainMessages, PlannerMessage) {
  auto msg = brain::plan_user_message("g", "s\nt", {mission_tool("a.b"), mission_tool("c.d")});
  EXPECT_TRUE(msg.starts_with("GOAL: g\n\nCURRENT SCREEN:\ns\nt\n\nTOOLS AVAILABLE (names): a.b, c.d\n\n"
                              "Reply with ONE JSON object: {\"strategy\":\"<the single best approach, one or two "))
      << msg;
  EXPECT_TRUE(msg.ends_with("checkable facts, not intentions>\"}")) << msg;
  auto bare = brain::plan_user_message("g", "", {});
  EXPECT_NE(bare.find("\nTOOLS AVAILABLE (names): \n\nReply"), std::string::npos) << bare;
}

TEST(BrainMessages, StepMessageWithEverySection) {
  StepContext ctx;
  ctx.goal = "open notepad";
  ctx.current_strategy = "use app.open";
  ctx.failed_strategies = {"Strategy 1 (x) failed: y", "second"};
  ctx.steps = {
      {"app.open", R"({"name":"notepad"})", R"({"ok":true})", "screen: foreground is now notepad.exe", true,
       Postcondition::Observed},
      {"input.type", "{}", "{}", "", false, Postcondition::NotObserved},
      {"screen.read", "{}", R"({"ok":true})", "", true, Postcondition::NotChecked},
  };
  ctx.observation = "foreground: notepad.exe\nUntitled";
  ctx.learnings = {"notepad.exe: menus are slow"};
  ctx.steering = {"use notepad", "actually wordpad"};
  ctx.runtime_hint = "(step 4 of 40; 37 left)";
  ctx.tools = {mission_tool("app.open", "Open an app",
                            Json{{"type", "object"}, {"properties", {{"name", {{"type", "string"}}}}}, {"required", {"name"}}})};
  EXPECT_EQ(brain::step_user_message(ctx),
            "GOAL: open notepad\n"
            "\nCURRENT STRATEGY (commit to it; the critic will judge it): use app.open\n"
            "\nSTRATEGIES ALREADY TRIED AND FAILED (do NOT repeat these):\n- Strategy 1 (x) failed: y\n- second\n"
            "\nSTEPS SO FAR:\n"
            "1. app.open params={\"name\":\"notepad\"} → ok=true verified=yes result={\"ok\":true} | screen after: "
            "screen: foreground is now notepad.exe\n"
            "2. input.type params={} → ok=false verified=NO result={}\n"
            "3. screen.read params={} → ok=true result={\"ok\":true}\n"
            "\nOBSERVATION (current):\nforeground: notepad.exe\nUntitled\n"
            "\nPAST LEARNINGS (from earlier tasks — use when relevant):\n- notepad.exe: menus are slow\n"
            "\nUSER STEERING while the task runs (obey; most recent wins; overrides the goal where they conflict):\n"
            "- use notepad\n- actually wordpad\n"
            "\nRUNTIME HINT (obey it): (step 4 of 40; 37 left)\n"
            "\nTOOLS:\n- app.open — Open an app | params: "
            "{\"properties\":{\"name\":{\"type\":\"string\"}},\"required\":[\"name\"],\"type\":\"object\"}\n"
            "\nReply with ONE JSON decision object.");
}

TEST(BrainMessages, StepMessageLeavesOutWhatIsAbsentAndCutsToolLines) {
  StepContext ctx;
  ctx.goal = "g";
  ctx.observation = "o";
  EXPECT_EQ(brain::step_user_message(ctx),
            "GOAL: g\n\nSTEPS SO FAR:\n(none yet)\n\nOBSERVATION (current):\no\n\nTOOLS:\n\n"
            "Reply with ONE JSON decision object.");
  // An empty strategy or hint still gives its heading.
  ctx.current_strategy = "";
  ctx.runtime_hint = "";
  auto msg = brain::step_user_message(ctx);
  EXPECT_NE(msg.find("GOAL: g\n\nCURRENT STRATEGY (commit to it; the critic will judge it): \n\nSTEPS"),
            std::string::npos);
  EXPECT_NE(msg.find("\n\nRUNTIME HINT (obey it): \n\nTOOLS:"), std::string::npos);

  // 240 characters of description and 1400 of schema, counted in characters.
  ctx = {};
  ctx.tools = {mission_tool("t.x", repeated("é", 300), Json{{"d", repeated("ü", 2000)}}),
               mission_tool("t.y", repeated("a", 240), Json{{"d", "short"}})};
  msg = brain::step_user_message(ctx);
  EXPECT_NE(msg.find("\nTOOLS:\n- t.x — " + repeated("é", 240) + " | params: {\"d\":\"" + repeated("ü", 1394) +
                     "\n- t.y — " + repeated("a", 240) + " | params: {\"d\":\"short\"}\n\nReply"),
            std::string::npos)
      << msg;
}

TEST(BrainMessages, CriticMessage) {
  AssessContext ctx;
  ctx.trigger = GiveUpReason::tool_ineffective("app.open");
  ctx.goal = "g";
  ctx.success_criteria = "c";
  ctx.strategy = "s";
  ctx.strategy_no = 2;
  ctx.max_strategies = 3;
  ctx.steps = {{"a.b", repeated("ß", 310), repeated("r", 900), "after", false, Postcondition::NotObserved},
               {"c.d", "{}", "{}", "", true, Postcondition::Observed}};
  ctx.observation = "obs";
  ctx.failed_strategies = {"one", "two"};
  ctx.tools = {mission_tool("a.b"), mission_tool("c.d")};
  auto msg = brain::assess_user_message(ctx);
  const std::string head =
      "GOAL: g\nSUCCESS CRITERIA: c\nSTRATEGY #2 of max 3: s\n"
      "WHY YOU ARE ASSESSING: app.open has been ineffective 4+ times despite varied parameters\n\n"
      "PRIOR FAILED STRATEGIES:\n- one\n- two\n\nTOOLS AVAILABLE (names): a.b, c.d\n\n"
      "STEPS THIS STRATEGY:\n1. a.b params=" +
      repeated("ß", 300) + " ok=false result=" + repeated("r", 900) +
      " | after: after\n2. c.d params={} ok=true result={}\n\nCURRENT SCREEN:\nobs\n\n"
      "Judge the mission. Reply with ONE JSON object, one of:\n{\"verdict\":\"goal_met\",\"summary\":";
  EXPECT_TRUE(msg.starts_with(head)) << msg;
  auto instruction = msg.substr(msg.find("Judge the mission."));
  EXPECT_EQ(std::ranges::count(instruction, '\n'), 6);
  EXPECT_TRUE(msg.ends_with("the answer is new_strategy or give_up, not continue.")) << msg;

  AssessContext bare;
  bare.goal = "g";
  msg = brain::assess_user_message(bare);
  EXPECT_NE(msg.find("STRATEGY #1 of max 1: \nWHY YOU ARE ASSESSING: the step budget for this strategy is exhausted"
                     "\n\nPRIOR FAILED STRATEGIES:\n(none)\n\nTOOLS AVAILABLE (names): \n\n"
                     "STEPS THIS STRATEGY:\n\n\nCURRENT SCREEN:\n\n\nJudge"),
            std::string::npos)
      << msg;
}

TEST(BrainMessages, GiveUpReasonTexts) {
  EXPECT_EQ(brain::give_up_reason(GiveUpReason::brain_claims_done("saved a.txt")), "the brain claims done: saved a.txt");
  EXPECT_EQ(brain::give_up_reason(GiveUpReason::step_budget_exhausted()),
            "the step budget for this strategy is exhausted");
  EXPECT_EQ(brain::give_up_reason(GiveUpReason::consecutive_failures()), "three consecutive steps failed");
  EXPECT_EQ(brain::give_up_reason(GiveUpReason::tool_ineffective("ui.click")),
            "ui.click has been ineffective 4+ times despite varied parameters");
  EXPECT_EQ(brain::give_up_reason(GiveUpReason::brain_gave_up("no tool")), "the step brain wants to give up: no tool");
}

TEST(BrainReplies, MissionPlan) {
  struct Case {
    std::string reply;
    std::optional<MissionPlan> plan;
    std::string error;  // after "mission plan: "
  } cases[] = {
      {R"({"strategy":" s ","success_criteria":"c","extra":{"a":1,"a":2}})", MissionPlan{" s ", "c"}, ""},
      {"{\"strategy\":\"s\",\"success_criteria\":\"c\"} \t\r\n", MissionPlan{"s", "c"}, ""},
      {R"({"strategy":"s"})", std::nullopt, R"(missing field `success_criteria`: {"strategy":"s"})"},
      {R"({"strategy":"s","strategy":"t","success_criteria":"c"})", std::nullopt,
       R"(duplicate field `strategy`: {"strategy":"s","strategy":"t","success_criteria":"c"})"},
      {R"({"strategy":1,"success_criteria":"c"})", std::nullopt,
       R"(invalid type: integer `1`, expected a string: {"strategy":1,"success_criteria":"c"})"},
      {R"(["s","c"])", std::nullopt, R"(invalid type: sequence, expected struct MissionPlan: ["s","c"])"},
      {R"({"strategy":"s","success_criteria":"c"} and more)", std::nullopt,
       "parse error at line 1, column 41: syntax error while parsing value - invalid literal; last read: '\"c\"} a'; "
       "expected end of input: {\"strategy\":\"s\",\"success_criteria\":\"c\"} and more"},
  };
  for (const auto& c : cases) {
    auto r = brain::read_plan(c.reply);
    if (c.plan) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(*r, *c.plan);
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().kind(), BrainError::Kind::NoDecision);
      EXPECT_EQ(r.error().text(), "provider returned no usable decision: mission plan: " + c.error);
    }
  }
  auto prose = repeated("ö", 400);
  auto r = brain::read_plan(prose);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with(": " + repeated("ö", 300))) << r.error().message();
}

TEST(BrainReplies, StepDecision) {
  using D = BrainDecision;
  struct Case {
    std::string reply;
    std::optional<D> decision;
    std::string error;  // the reader's words before ": {reply}"
  } cases[] = {
      {R"({"action":"act","tool":"app.open","params":{"name":"n"},"why":"w","expect":"Notepad","x":1})",
       D{D::Act{"app.open", Json{{"name", "n"}}, "w", "Notepad"}}, ""},
      {R"({"action":"act","tool":"t.x","expect":null,"params":{"a":1,"a":2}})", D{D::Act{"t.x", Json{{"a", 2}}, "", {}}},
       ""},
      {R"({"action":"ask","question":"which file?"})" "\n\t ", D{D::Ask{"which file?"}}, ""},
      {R"({"action":"done","summary":"s","learned":{"note":"n"}})", D{D::Done{"s", LearnedNote{"", "n"}}}, ""},
      {R"({"action":"done","summary":"s","learned":null})", D{D::Done{"s", std::nullopt}}, ""},
      {R"({"action":"done","summary":"s","learned":{"app":"a.exe","note":"n"}})",
       D{D::Done{"s", LearnedNote{"a.exe", "n"}}}, ""},
      {R"({"action":"give_up","reason":"r"})", D{D::GiveUp{"r"}}, ""},
      // A tool name in place of the action.
      {R"({"action":"app.open","params":{"a":1}})", D{D::Act{"app.open", Json{{"a", 1}}, "", {}}}, ""},
      {R"({"action":"app.open","tool":"app.focus","params":[1],"why":"w","expect":"e"})",
       D{D::Act{"app.focus", Json::array({1}), "w", "e"}}, ""},
      {R"({"action":"browser.tabs_close","why":3,"expect":4,"tool":5})",
       D{D::Act{"browser.tabs_close", nullptr, "", {}}}, ""},
      {R"({"action":"App.open"})", std::nullopt, "unknown variant `App.open`, expected one of `act`, `ask`, `done`, `give_up`"},
      {R"({"action":"appopen"})", std::nullopt, "unknown variant `appopen`, expected one of `act`, `ask`, `done`, `give_up`"},
      {R"({"action":"app2.open"})", std::nullopt, "unknown variant `app2.open`, expected one of `act`, `ask`, `done`, `give_up`"},
      {R"({"action":"act","params":{}})", std::nullopt, "missing field `tool`"},
      {R"({"action":"act","tool":"t.x","why":null})", std::nullopt, "invalid type: null, expected a string"},
      {R"({"action":"done","summary":"s","learned":{"app":"a"}})", std::nullopt, "missing field `note`"},
      {R"({"action":"done","summary":"s","learned":{"note":"a","note":"b"}})", std::nullopt, "duplicate field `note`"},
      {R"({"action":"ask","question":"q","question":"r"})", std::nullopt, "duplicate field `question`"},
      {R"({"tool":"t.x"})", std::nullopt, "missing field `action`"},
      {R"("act")", std::nullopt, "invalid type: string \"act\", expected internally tagged enum BrainDecision"},
  };
  for (const auto& c : cases) {
    auto r = brain::read_decision(c.reply);
    if (c.decision) {
      ASSERT_TRUE(r) << c.reply << " → " << r.error().text();
      EXPECT_EQ(*r, *c.decision) << c.reply;
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().text(), fmt::format("provider returned no usable decision: {}: {}", c.error, c.reply));
    }
  }
  // Trailing text fails with the reader's own words; the reply is quoted by 300 characters.
  auto r = brain::read_decision(R"({"action":"ask","question":"q"} ok)");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("parse error at line 1, column ")) << r.error().message();
  auto long_reply = R"({"action":"ask","question":")" + repeated("€", 400);
  r = brain::read_decision(long_reply);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with(": " + std::string(text::char_prefix(long_reply, 300))));
  EXPECT_EQ(std::string(text::char_prefix(long_reply, 300)).size(), 28u + 272u * 3u);
}

TEST(BrainReplies, CriticVerdict) {
  using V = AssessVerdict;
  struct Case {
    std::string reply;
    std::optional<Assessment> assessment;
    std::string error;  // the whole message
  } cases[] = {
      {R"({"verdict":"continue"})", Assessment{V{V::Continue{""}}, ""}, ""},
      {R"({"verdict":"goal_met","summary":"s","diagnosis":"d"})", Assessment{V{V::GoalMet{"s"}}, "d"}, ""},
      {R"({"verdict":"new_strategy","strategy":"s","why_failed":"w","diagnosis":5})",
       Assessment{V{V::NewStrategy{"s", "w"}}, ""}, ""},
      {R"({"verdict":"ask_user","question":"q","diagnosis":"d"})", Assessment{V{V::AskUser{"q"}}, "d"}, ""},
      {R"({"verdict":"give_up","reason":"r"})", Assessment{V{V::GiveUp{"r"}}, ""}, ""},
      {R"(["give_up","r"])", Assessment{V{V::GiveUp{"r"}}, ""}, ""},
      {R"(["continue"])", Assessment{V{V::Continue{""}}, ""}, ""},
      {R"(["new_strategy","s","w"])", Assessment{V{V::NewStrategy{"s", "w"}}, ""}, ""},
      {R"(["new_strategy","s"])", std::nullopt,
       R"(assessment verdict: invalid length 1, expected new_strategy with 2 member(s): ["new_strategy","s"])"},
      {R"(["goal_met","s",1])", std::nullopt,
       R"(assessment verdict: invalid length 2, expected goal_met with 1 member(s): ["goal_met","s",1])"},
      {R"({"verdict":"goal_met"})", std::nullopt,
       R"(assessment verdict: missing field `summary`: {"verdict":"goal_met"})"},
      {R"({"verdict":"Goal_met","summary":"s"})", std::nullopt,
       "assessment verdict: unknown variant `Goal_met`, expected one of `goal_met`, `continue`, `new_strategy`, "
       R"(`ask_user`, `give_up`: {"verdict":"Goal_met","summary":"s"})"},
      {R"({"verdict":"ask_user","question":"a","question":"b"})", std::nullopt,
       R"(assessment verdict: duplicate field `question`: {"verdict":"ask_user","question":"a","question":"b"})"},
      {"looks good", std::nullopt,
       "assessment: parse error at line 1, column 1: syntax error while parsing value - invalid literal; last read: "
       "'l': looks good"},
  };
  for (const auto& c : cases) {
    auto r = brain::read_assessment(c.reply);
    if (c.assessment) {
      ASSERT_TRUE(r) << c.reply << " → " << r.error().text();
      EXPECT_EQ(*r, *c.assessment) << c.reply;
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().kind(), BrainError::Kind::NoDecision);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  auto long_reply = "[\"goal_met\",\"" + repeated("ж", 400);
  auto r = brain::read_assessment(long_reply);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().ends_with(": " + std::string(text::char_prefix(long_reply, 300))));
}

TEST(BrainReplies, VerdictDebugForm) {
  using V = AssessVerdict;
  EXPECT_EQ(V{V::GoalMet{"saved a.txt"}}.debug(), R"(GoalMet { summary: "saved a.txt" })");
  EXPECT_EQ(V{V::Continue{""}}.debug(), R"(Continue { adjustment: "" })");
  EXPECT_EQ((V{V::NewStrategy{"say \"hi\"", "a\\b\nc"}}.debug()),
            R"(NewStrategy { strategy: "say \"hi\"", why_failed: "a\\b\nc" })");
  EXPECT_EQ(V{V::AskUser{"which?"}}.debug(), R"(AskUser { question: "which?" })");
  EXPECT_EQ(V{V::GiveUp{"no tool"}}.debug(), R"(GiveUp { reason: "no tool" })");
}

// One round trip of each operation: the system text, the user message and the fenced reply.
TEST(BrainRoundTrip, PlanStepAndAssessThroughTheModelService) {
  ModelServer models;
  settings::CoreSettings s;
  s.agent.brain_api_key = "k";
  s.agent.brain_base_url = models.chat_base_url();
  auto made = brain::from_settings(s);
  ASSERT_TRUE(made);
  auto brain = *made;
  std::vector<tools::ToolSpec> tools{mission_tool("file.read"), mission_tool("app.open")};
  auto sent = [&](std::size_t i) {
    auto req = models.wait_request(i);
    EXPECT_TRUE(req);
    auto body = Json::parse(req ? req->body : "{}");
    return std::pair{body["messages"][0]["content"].get<std::string>(), body["messages"][1]["content"].get<std::string>()};
  };

  models.chat(ModelServer::chat_reply("```json\n{\"strategy\":\"read it\",\"success_criteria\":\"shown\"}\n```"));
  auto plan = kit::run_sync(brain->plan("read a.txt", "screen", tools));
  ASSERT_TRUE(plan) << plan.error().text();
  EXPECT_EQ(*plan, (MissionPlan{"read it", "shown"}));
  EXPECT_EQ(sent(0), std::pair(std::string(brain::PLANNER_SYSTEM_PROMPT), brain::plan_user_message("read a.txt", "screen", tools)));

  StepContext ctx;
  ctx.goal = "read a.txt";
  ctx.tools = tools;
  models.chat(ModelServer::chat_reply(R"({"action":"act","tool":"file.read","params":{"path":"a.txt"}})"));
  auto step = kit::run_sync(brain->step(ctx));
  ASSERT_TRUE(step) << step.error().text();
  EXPECT_EQ(*step, (BrainDecision{BrainDecision::Act{"file.read", Json{{"path", "a.txt"}}, "", {}}}));
  EXPECT_EQ(sent(1), std::pair(std::string(brain::STEP_SYSTEM_PROMPT), brain::step_user_message(ctx)));

  AssessContext actx;
  actx.trigger = GiveUpReason::brain_claims_done("read it");
  actx.goal = "read a.txt";
  actx.tools = tools;
  models.chat(ModelServer::chat_reply("```json\n{\"verdict\":\"goal_met\",\"summary\":\"read\",\"diagnosis\":\"ok\"}```"));
  auto verdict = kit::run_sync(brain->assess(actx));
  ASSERT_TRUE(verdict) << verdict.error().text();
  EXPECT_EQ(*verdict, (Assessment{AssessVerdict{AssessVerdict::GoalMet{"read"}}, "ok"}));
  EXPECT_EQ(sent(2), std::pair(std::string(brain::CRITIC_SYSTEM_PROMPT), brain::assess_user_message(actx)));

  // A request error reaches each caller unchanged.
  models.chat(testing::HttpReply::json(Json{{"error", "bad key"}}, 401));
  const std::string expected = R"(http: 401 Unauthorized: {"error":"bad key"})";
  auto p = kit::run_sync(brain->plan("g", "s", {}));
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().text(), expected);
  auto st = kit::run_sync(brain->step(ctx));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), expected);
  auto as = kit::run_sync(brain->assess(actx));
  ASSERT_FALSE(as);
  EXPECT_EQ(as.error().text(), expected);
}

}  // namespace
}  // namespace ostrel::agent
