// The side-panel walkthrough tools against the one walkthrough record and a stand-in side panel.
#include "daemon/tools/tutor/sidecar.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "core/kit/clock.hpp"
#include "core/kit/runtime.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tests/support/overlay_windows.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::actuator::sidecar {
namespace {

using hud::SidecarCommand;
using tools::Json;
using tutorial_session::WalkthroughKind;

class SidecarTools : public testing::SimTest {
 protected:
  SidecarTools() {
    kit::set_clock(clock);
    tools = tools::ToolRegistry::make();
    register_tools(*tools);
    panel.attach_to_slot();
  }
  ~SidecarTools() override {
    tutorial_session::clear();
    kit::set_clock(nullptr);
  }
  tools::ToolResult call(const std::string& name, Json params = Json::object()) {
    tools::ToolContext ctx;
    return kit::run_sync(tools::get(*tools, name)->call(params, ctx));
  }
  // The refusal text of a call that must fail with bad params.
  std::string refusal(const std::string& name, Json params) {
    auto r = call(name, std::move(params));
    if (r) return "(succeeded: " + r->summary + ")";
    EXPECT_EQ(r.error().kind(), tools::ToolError::Kind::BadParams);
    return r.error().message();
  }
  std::vector<std::string> sidecar_lines() {
    std::vector<std::string> out;
    for (auto& l : logs.lines())
      if (auto at = l.find("INFO ostrel::sidecar: "); at != std::string::npos) out.push_back(l.substr(at + 22));
    return out;
  }
  void start(const std::string& goal = "learn pivot tables", Json kind = nullptr) {
    Json p{{"goal", goal}};
    if (!kind.is_null()) p["kind"] = kind;
    ASSERT_TRUE(call("sidecar.start", p));
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<tools::ToolRegistry> tools;
  testing::SidecarWindow panel{*desktop};
  log::Capture logs;
};

TEST(SidecarKind, ParsesWordsLeniently) {
  const std::pair<std::optional<std::string_view>, WalkthroughKind> cases[] = {
      {std::nullopt, WalkthroughKind::ScreenWalkthrough},     {"", WalkthroughKind::ScreenWalkthrough},
      {"  \u3000 ", WalkthroughKind::ScreenWalkthrough},      {"skill", WalkthroughKind::SkillCurriculum},
      {" Curriculum\t", WalkthroughKind::SkillCurriculum},    {"SKILL_CURRICULUM", WalkthroughKind::SkillCurriculum},
      {"Advice", WalkthroughKind::Advisory},                  {"advisory", WalkthroughKind::Advisory},
      {"video", WalkthroughKind::ScreenWalkthrough},          {"advisery", WalkthroughKind::ScreenWalkthrough},
      {"screen_walkthrough", WalkthroughKind::ScreenWalkthrough}, {"\u00c0dvice", WalkthroughKind::ScreenWalkthrough},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(parse_kind(text), kind) << (text ? *text : "(none)");
}

TEST_F(SidecarTools, StartReplacesTheWalkthroughAndPostsResetGoalShow) {
  auto r = call("sidecar.start", Json{{"goal", "  learn pivot tables\u00a0"}, {"kind", "Advice"}, {"extra", 1}});
  ASSERT_TRUE(r);
  const auto first = *tutorial_session::snapshot();
  EXPECT_TRUE(std::regex_match(first.session_id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(r->summary, "Started sidecar walkthrough: learn pivot tables.");
  EXPECT_EQ(r->data.dump(), Json({{"goal", "learn pivot tables"}, {"kind", "advisory"}, {"session_id", first.session_id}}).dump());
  EXPECT_EQ(first.kind, WalkthroughKind::Advisory);
  EXPECT_FALSE(first.auto_vision);
  EXPECT_EQ(first.started_at_ms, static_cast<std::uint64_t>(clock->now_ms()));
  EXPECT_EQ(first.last_activity_ms, first.started_at_ms);
  EXPECT_EQ(panel.commands(), (std::vector<SidecarCommand>{{SidecarCommand::Reset{}},
                                                           {SidecarCommand::SetGoal{"learn pivot tables"}},
                                                           {SidecarCommand::Show{}}}));
  EXPECT_EQ(sidecar_lines(), std::vector<std::string>{"started session_id=" + first.session_id +
                                                      " goal=learn pivot tables kind=advisory"});

  ASSERT_TRUE(call("sidecar.plan", Json{{"steps", {"a", "b"}}}));
  ASSERT_TRUE(call("sidecar.step", Json{{"description", "a"}}));
  clock->advance(std::chrono::milliseconds(5));
  ASSERT_TRUE(call("sidecar.start", Json{{"goal", "bake bread"}, {"kind", 7}}));
  const auto second = *tutorial_session::snapshot();
  EXPECT_NE(second.session_id, first.session_id);
  EXPECT_EQ(second.goal, "bake bread");
  EXPECT_EQ(second.kind, WalkthroughKind::ScreenWalkthrough);
  EXPECT_TRUE(second.auto_vision);
  EXPECT_TRUE(second.plan.empty());
  EXPECT_TRUE(second.step_log.empty());
  EXPECT_EQ(second.turns_without_advance, 0u);
}

TEST_F(SidecarTools, RefusalsComeInTheirCheckOrderAndChangeNothing) {
  const std::string none = " called with no active walkthrough \u2014 call sidecar.start first";
  Json thirteen = Json::array();
  for (int i = 0; i < 13; ++i) thirteen.push_back("step " + std::to_string(i));
  const struct {
    std::string tool;
    Json params;
    std::string text;
  } without_walkthrough[] = {
      {"sidecar.start", Json{{"goal", "   "}}, "sidecar.start needs a non-empty `goal` string"},
      {"sidecar.start", Json{{"goal", 5}}, "sidecar.start needs a non-empty `goal` string"},
      {"sidecar.plan", Json::object(), "sidecar.plan needs a non-empty `steps` array"},
      {"sidecar.plan", Json{{"steps", "a"}}, "sidecar.plan needs a non-empty `steps` array"},
      {"sidecar.plan", Json{{"steps", Json::array({"", "  ", 5})}},
       "sidecar.plan: steps array must contain at least one non-empty string"},
      {"sidecar.plan", Json{{"steps", Json::array()}},
       "sidecar.plan: steps array must contain at least one non-empty string"},
      {"sidecar.plan", Json{{"steps", thirteen}}, "sidecar.plan: at most 12 steps (got 13)"},
      {"sidecar.plan", Json{{"steps", {"a"}}}, "sidecar.plan" + none},
      {"sidecar.step", Json{{"description", " "}, {"status", "bogus"}}, "sidecar.step needs a non-empty `description`"},
      {"sidecar.step", Json{{"description", "x"}, {"status", "Done"}},
       "sidecar.step status must be pending|done|blocked (got Done)"},
      {"sidecar.step", Json{{"description", "x"}, {"status", " done"}},
       "sidecar.step status must be pending|done|blocked (got  done)"},
      {"sidecar.step", Json{{"description", "x"}}, "sidecar.step" + none},
      {"sidecar.advance", Json{{"to_index", 2}}, "sidecar.advance called with no active walkthrough"},
      {"sidecar.replan", Json{{"reason", ""}}, "sidecar.replan needs a `steps` array"},
      {"sidecar.replan", Json{{"steps", thirteen}}, "sidecar.replan needs a non-empty `reason`"},
      {"sidecar.replan", Json{{"steps", {" "}}, {"reason", "r"}},
       "sidecar.replan: steps array must contain at least one non-empty string"},
      {"sidecar.replan", Json{{"steps", thirteen}, {"reason", "r"}}, "sidecar.replan: at most 12 steps (got 13)"},
      {"sidecar.replan", Json{{"steps", {"a"}}, {"reason", "r"}}, "sidecar.replan called with no active walkthrough"},
      {"sidecar.ask", Json{{"question", ""}}, "sidecar.ask needs a non-empty `question`"},
      {"sidecar.ask", Json{{"question", "ok?"}}, "sidecar.ask" + none},
  };
  for (const auto& c : without_walkthrough) {
    SCOPED_TRACE(c.tool + " " + c.params.dump());
    EXPECT_EQ(refusal(c.tool, c.params), c.text);
  }
  EXPECT_TRUE(panel.commands().empty());
  EXPECT_FALSE(tutorial_session::snapshot());

  // 20 elements of which 12 are usable pass the limit.
  start();
  Json twenty = Json::array();
  for (int i = 0; i < 12; ++i) twenty.push_back("s" + std::to_string(i));
  for (int i = 0; i < 8; ++i) twenty.push_back(i % 2 ? Json(" ") : Json(i));
  auto plan = call("sidecar.plan", Json{{"steps", twenty}});
  ASSERT_TRUE(plan);
  EXPECT_EQ(plan->data["step_count"], 12);

  // A refused call posts nothing and changes nothing; advance without a plan has refreshed first.
  ASSERT_TRUE(call("sidecar.start", Json{{"goal", "g"}}));
  panel.clear();
  const auto before = *tutorial_session::snapshot();
  clock->advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(refusal("sidecar.plan", Json{{"steps", thirteen}}), "sidecar.plan: at most 12 steps (got 13)");
  EXPECT_EQ(refusal("sidecar.step", Json{{"description", "x"}, {"status", "later"}}),
            "sidecar.step status must be pending|done|blocked (got later)");
  EXPECT_EQ(*tutorial_session::snapshot(), before);
  EXPECT_EQ(refusal("sidecar.advance", Json::object()),
            "sidecar.advance: no plan exists yet \u2014 call sidecar.plan first");
  auto after = *tutorial_session::snapshot();
  EXPECT_EQ(after.last_activity_ms, before.last_activity_ms + 1000);
  after.last_activity_ms = before.last_activity_ms;
  EXPECT_EQ(after, before);
  EXPECT_TRUE(panel.commands().empty());
}

TEST_F(SidecarTools, PlanStepAdvanceAndReplanMoveTheCursorAndThePanel) {
  start("set up billing", "skill");
  panel.clear();
  auto plan = call("sidecar.plan", Json{{"steps", {" open settings ", 3, "pick Billing", "add card", "save", "done"}}});
  ASSERT_TRUE(plan);
  const auto id = tutorial_session::snapshot()->session_id;
  EXPECT_EQ(plan->summary, "Wrote a 5-step plan.");
  EXPECT_EQ(plan->data, (Json{{"current_index", 0}, {"session_id", id}, {"step_count", 5}}));
  const std::vector<std::string> items{"open settings", "pick Billing", "add card", "save", "done"};
  EXPECT_EQ(panel.commands(),
            (std::vector<SidecarCommand>{{SidecarCommand::SetPlan{items, 0}}, {SidecarCommand::Show{}}}));

  panel.clear();
  auto step = call("sidecar.step", Json{{"description", " click Billing "}, {"status", true}});
  ASSERT_TRUE(step);
  EXPECT_EQ(step->summary, "Logged step: click Billing.");
  EXPECT_EQ(step->data, (Json{{"session_id", id}, {"status", "pending"}, {"step_count", 1}}));
  step = call("sidecar.step", Json{{"description", "card added"}, {"status", "done"}});
  EXPECT_EQ(step->data["step_count"], 2);
  EXPECT_EQ(tutorial_session::snapshot()->current_index, 0u) << "a step never moves the cursor";
  EXPECT_EQ(panel.commands(), (std::vector<SidecarCommand>{{SidecarCommand::SetStep{"click Billing", hud::StepStatus::Pending}},
                                                           {SidecarCommand::Show{}},
                                                           {SidecarCommand::SetStep{"card added", hud::StepStatus::Done}},
                                                           {SidecarCommand::Show{}}}));

  // The cursor: from 3 on a 5-step plan.
  tutorial_session::update([](tutorial_session::TutorSession& s) {
    s.current_index = 3;
    s.turns_without_advance = 6;
  });
  const struct {
    Json params;
    std::uint64_t index;
    bool all_done;
    std::string summary;
  } moves[] = {
      {Json::object(), 4, false, "Now on step 5."},
      {Json::object(), 5, true, "Reached the end of the plan."},
      {Json::object(), 5, true, "Reached the end of the plan."},
      {Json{{"to_index", 1}}, 1, false, "Now on step 2."},
      {Json{{"to_index", 99}}, 5, true, "Reached the end of the plan."},
      {Json{{"to_index", 0}}, 0, false, "Now on step 1."},
      {Json{{"to_index", -1}}, 1, false, "Now on step 2."},
      {Json{{"to_index", 2.5}}, 2, false, "Now on step 3."},
      {Json{{"to_index", "4"}}, 3, false, "Now on step 4."},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.params.dump());
    panel.clear();
    auto r = call("sidecar.advance", m.params);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->summary, m.summary);
    EXPECT_EQ(r->data, (Json{{"all_done", m.all_done}, {"current_index", m.index}, {"step_count", 5}}));
    EXPECT_EQ(tutorial_session::snapshot()->turns_without_advance, 0u);
    EXPECT_EQ(panel.commands(), std::vector<SidecarCommand>{{SidecarCommand::SetCurrent{m.index}}});
  }

  // Replan without kind keeps it; with "skill" the kind switches and screenshots stay off; the panel is not shown.
  tutorial_session::update([](tutorial_session::TutorSession& s) { s.turns_without_advance = 2; });
  panel.clear();
  auto r = call("sidecar.replan", Json{{"steps", {"a", "b"}}, {"reason", " site changed "}, {"kind", 3}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "Replanned (2 steps).");
  EXPECT_EQ(r->data, (Json{{"reason", "site changed"}, {"session_id", id}, {"step_count", 2}}));
  auto s = *tutorial_session::snapshot();
  EXPECT_EQ(s.kind, WalkthroughKind::SkillCurriculum);
  EXPECT_EQ(s.current_index, 0u);
  EXPECT_EQ(s.turns_without_advance, 0u);
  EXPECT_EQ(panel.commands(), (std::vector<SidecarCommand>{{SidecarCommand::SetPlan{{"a", "b"}, 0}}}));
  ASSERT_TRUE(call("sidecar.replan", Json{{"steps", {"c"}}, {"reason", "r"}, {"kind", "screen"}}));
  s = *tutorial_session::snapshot();
  EXPECT_EQ(s.kind, WalkthroughKind::ScreenWalkthrough);
  EXPECT_TRUE(s.auto_vision);
  ASSERT_TRUE(call("sidecar.replan", Json{{"steps", {"c"}}, {"reason", "r"}, {"kind", "Skill"}}));
  s = *tutorial_session::snapshot();
  EXPECT_EQ(s.kind, WalkthroughKind::SkillCurriculum);
  EXPECT_FALSE(s.auto_vision);
  // plan does not reset the turn count; replan and advance do.
  tutorial_session::update([](tutorial_session::TutorSession& s) { s.turns_without_advance = 2; });
  ASSERT_TRUE(call("sidecar.plan", Json{{"steps", {"x"}}}));
  EXPECT_EQ(tutorial_session::snapshot()->turns_without_advance, 2u);

  const auto lines = sidecar_lines();
  EXPECT_EQ(lines[1], "plan set session_id=" + id + " steps=5");
  EXPECT_EQ(lines[2], "replanned session_id=" + id + " steps=2 reason=site changed");
}

TEST_F(SidecarTools, AskRecapAndEnd) {
  EXPECT_EQ(call("sidecar.recap")->summary, "No walkthrough is active.");
  EXPECT_EQ(call("sidecar.recap")->data, (Json{{"active", false}}));
  start("bake bread");
  const auto id = tutorial_session::snapshot()->session_id;
  panel.clear();

  std::string question;
  for (int i = 0; i < 200; ++i) question += i % 2 ? "\u00e9" : "a";
  auto ask = call("sidecar.ask", Json{{"question", " " + question + " "}});
  ASSERT_TRUE(ask);
  const std::string shown = std::string(text::char_prefix(question, 79)) + "\u2026";
  EXPECT_EQ(ask->summary, "Waiting on user: " + shown);
  EXPECT_EQ(ask->data, (Json{{"question", question}, {"session_id", id}}));
  const std::vector<SidecarCommand> asked{{SidecarCommand::Ask{question}}, {SidecarCommand::Show{}}};
  EXPECT_EQ(panel.commands(), asked);
  EXPECT_EQ(sidecar_lines().back(), "asked session_id=" + id + " q=" + shown);
  const std::string eighty(80, 'q');
  EXPECT_EQ(call("sidecar.ask", Json{{"question", eighty}})->summary, "Waiting on user: " + eighty);

  clock->advance(std::chrono::milliseconds(4200));
  for (int i = 1; i <= 10; ++i)
    ASSERT_TRUE(call("sidecar.step", Json{{"description", "step " + std::to_string(i)}, {"status", i == 10 ? "blocked" : "done"}}));
  panel.clear();
  auto recap = call("sidecar.recap");
  ASSERT_TRUE(recap);
  EXPECT_EQ(recap->summary, "Walkthrough: bake bread (10 steps).");
  EXPECT_EQ(recap->data["elapsed_ms"], 4200);
  EXPECT_EQ(recap->data["step_count"], 10);
  ASSERT_EQ(recap->data["recent_steps"].size(), 8u);
  EXPECT_EQ(recap->data["recent_steps"][0],
            (Json{{"at_ms", clock->now_ms()}, {"description", "step 3"}, {"status", "done"}}));
  EXPECT_EQ(recap->data["recent_steps"][7]["status"], "blocked");
  EXPECT_TRUE(panel.commands().empty()) << "recap posts nothing";
  tutorial_session::update([](tutorial_session::TutorSession& s) { s.step_log.resize(1); });
  EXPECT_EQ(call("sidecar.recap")->summary, "Walkthrough: bake bread (1 step).");
  tutorial_session::update([](tutorial_session::TutorSession& s) { s.step_log.clear(); });
  EXPECT_EQ(call("sidecar.recap")->summary, "Walkthrough: bake bread (0 steps).");

  auto end = call("sidecar.end");
  ASSERT_TRUE(end);
  EXPECT_EQ(end->summary, "Ended sidecar walkthrough.");
  EXPECT_EQ(end->data, (Json{{"active", false}, {"elapsed_ms", 4200}, {"goal", "bake bread"}}));
  EXPECT_EQ(panel.commands(), std::vector<SidecarCommand>{{SidecarCommand::Reset{}}});
  EXPECT_EQ(sidecar_lines().back(), "ended goal=bake bread took_ms=4200");
  EXPECT_FALSE(tutorial_session::snapshot());
  panel.clear();
  end = call("sidecar.end");
  EXPECT_EQ(end->summary, "No walkthrough was active.");
  EXPECT_EQ(end->data, (Json{{"active", false}}));
  EXPECT_TRUE(panel.commands().empty());
}

TEST_F(SidecarTools, IdleLimitAtItsBoundary) {
  start();
  panel.clear();
  clock->advance(std::chrono::milliseconds(1'800'000));
  EXPECT_TRUE(tutorial_session::touch()) << "exactly at the limit the walkthrough is still active";
  EXPECT_EQ(tutorial_session::snapshot()->last_activity_ms, static_cast<std::uint64_t>(clock->now_ms()));
  clock->advance(std::chrono::milliseconds(1'800'001));
  EXPECT_FALSE(tutorial_session::touch());
  EXPECT_FALSE(tutorial_session::snapshot());
  EXPECT_EQ(panel.commands(), std::vector<SidecarCommand>{{SidecarCommand::Reset{}}});
  panel.clear();
  EXPECT_FALSE(tutorial_session::touch());
  EXPECT_TRUE(panel.commands().empty());

  // A stale record still takes a step (keeping its old activity time); the next touch retires it.
  start();
  const auto started = tutorial_session::snapshot()->last_activity_ms;
  clock->advance(std::chrono::minutes(40));
  auto step = call("sidecar.step", Json{{"description", "still here"}});
  ASSERT_TRUE(step);
  EXPECT_EQ(tutorial_session::snapshot()->step_log.size(), 1u);
  EXPECT_EQ(tutorial_session::snapshot()->last_activity_ms, started);
  EXPECT_TRUE(call("sidecar.recap")->data["active"]) << "recap reports a record no touch has retired yet";
  EXPECT_FALSE(tutorial_session::touch());

  // clear() leaves the panel alone; a clock before 1970 reads 0 and never looks idle.
  start();
  panel.clear();
  tutorial_session::clear();
  EXPECT_TRUE(panel.commands().empty());
  clock->set_now_ms(-5'000'000'000);
  start();
  EXPECT_EQ(tutorial_session::snapshot()->started_at_ms, 0u);
  clock->advance(std::chrono::hours(1));
  EXPECT_TRUE(tutorial_session::touch());
}

TEST_F(SidecarTools, WithoutAPanelTheToolsStillSucceed) {
  hud::sidecar::window_slot()->window.reset();
  start();
  EXPECT_TRUE(call("sidecar.plan", Json{{"steps", {"a"}}}));
  EXPECT_TRUE(call("sidecar.step", Json{{"description", "a"}}));
  EXPECT_TRUE(call("sidecar.advance"));
  EXPECT_TRUE(call("sidecar.ask", Json{{"question", "there?"}}));
  EXPECT_TRUE(call("sidecar.end"));
  EXPECT_TRUE(panel.commands().empty());
}

// The declarations: quoted texts word for word, the written-out descriptions about their given length.
TEST(SidecarDeclarations, MatchTheirTable) {
  const auto all = specs();
  std::vector<std::string> names;
  for (const auto& s : all) {
    names.push_back(s.name);
    EXPECT_FALSE(s.requires_confirmation);
    EXPECT_EQ(s.parameters["type"], "object");
    EXPECT_TRUE(s.parameters["properties"].is_object());
  }
  EXPECT_EQ(names, (std::vector<std::string>{"sidecar.start", "sidecar.step", "sidecar.end", "sidecar.recap",
                                             "sidecar.plan", "sidecar.advance", "sidecar.replan", "sidecar.ask"}));
  auto chars = [](const std::string& s) {
    return static_cast<std::size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  };
  const struct {
    std::size_t at;
    const char* key;  // nullptr: the tool's own description
    std::string begins;
    std::size_t length;  // 0: given whole
  } texts[] = {
      {0, nullptr,
       "Open the Ostrel sidecar \u2014 a transparent overlay panel that guides the user through learning or doing "
       "ANYTHING: a screen workflow (\"set up Stripe / configure OAuth\"), learning a skill or software (\"teach me "
       "Blender / Photoshop / video editing\"), or an advisory topic (\"how do I file my taxes\", \"legal advice on "
       "X\").",
       676},
      {0, "kind", "The shape of help.", 424},
      {0, "goal",
       "A short phrase describing what the user is trying to accomplish or learn, e.g. \"Set up Stripe in "
       "Lovable\", \"Learn Blender\", or \"Understand how to file my taxes\".",
       0},
      {1, nullptr,
       "Record a step in the active sidecar walkthrough. Call this on every turn where you tell the user to do "
       "something concrete (\"click Verify Email\", \"open the API keys tab\"). Pass `status: done` when the user "
       "has confirmed completion of a prior step (\"okay, I clicked it\"). Pass `status: blocked` when something on "
       "screen prevented progress.",
       0},
      {1, "description", "One-sentence description of what the user should do next, or what they just did.", 0},
      {1, "status", "Default \"pending\".", 0},
      {2, nullptr,
       "End the active sidecar walkthrough (\"we're done\", \"thanks, that's everything\"). Clears auto-vision and "
       "hides the panel.",
       0},
      {3, nullptr,
       "Read-only summary of the active walkthrough \u2014 goal, elapsed time, and the most recent steps. Use when "
       "the user asks \"where are we\" / \"what have we done\".",
       0},
      {4, nullptr,
       "Write the canonical step plan for the active walkthrough \u2014 call this IMMEDIATELY AFTER sidecar.start, "
       "before reading the screen or telling the user anything.",
       753},
      {4, "steps", "4\u20138 short step descriptions. Each is one short sentence \u2014 what the user does, not what you do.", 0},
      {5, nullptr,
       "Move the plan cursor forward when the user has completed a step. By default advances to the next step "
       "(current_plan_index + 1). Pass to_index to jump (e.g. user skipped a step). Do NOT call this just because "
       "you told the user something; only call after the user confirms they did it.",
       0},
      {5, "to_index", "Optional 0-based index to jump to. Default = current_plan_index + 1.", 0},
      {6, nullptr,
       "Rewrite the plan from scratch when reality has diverged from the original plan (e.g. the site changed since "
       "your training data, the plan's target doesn't exist in this app, an unexpected modal appeared) \u2014 or "
       "when you realise the wrong archetype was chosen.",
       429},
      {6, "kind", "Optional \u2014 switch the guidance archetype. Omit to keep the current one.", 0},
      {7, nullptr, "Ask the user a clarifying question instead of instructing.", 523},
      {7, "question",
       R"(One short sentence, ending with "?". E.g. "Quick check — are you on the page that says \"My Apps\" at the )"
       R"(top, or somewhere else?")",
       0},
  };
  for (const auto& t : texts) {
    const auto& s = all[t.at];
    const std::string text =
        t.key ? s.parameters["properties"][t.key]["description"].get<std::string>() : s.description;
    SCOPED_TRACE(s.name + " " + (t.key ? t.key : "(description)"));
    if (t.length == 0) {
      EXPECT_EQ(text, t.begins);
    } else {
      EXPECT_TRUE(text.starts_with(t.begins)) << text;
      EXPECT_NEAR(static_cast<double>(chars(text)), static_cast<double>(t.length), t.length * 0.15);
    }
  }
  EXPECT_TRUE(all[0].description.find("screen_tutorial_*") != std::string::npos);
  EXPECT_TRUE(all[7].description.find("\"WAITING ON YOU\"") != std::string::npos);

  // Schemas: enums in order, required lists, no defaults or bounds beyond to_index's minimum.
  const Json kinds = Json::array({"screen_walkthrough", "skill_curriculum", "advisory"});
  EXPECT_EQ(all[0].parameters["properties"]["kind"]["enum"], kinds);
  EXPECT_EQ(all[0].parameters["required"], Json::array({"goal"}));
  EXPECT_EQ(all[1].parameters["properties"]["status"]["enum"], Json::array({"pending", "done", "blocked"}));
  EXPECT_EQ(all[1].parameters["required"], Json::array({"description"}));
  for (std::size_t i : {2, 3, 5}) EXPECT_FALSE(all[i].parameters.contains("required")) << all[i].name;
  EXPECT_EQ(all[2].parameters["properties"], Json::object());
  EXPECT_EQ(all[4].parameters["properties"]["steps"]["items"], (Json{{"type", "string"}}));
  EXPECT_EQ(all[5].parameters["properties"]["to_index"]["minimum"], 0);
  EXPECT_EQ(all[6].parameters["properties"]["steps"], (Json{{"type", "array"}, {"items", {{"type", "string"}}}}));
  EXPECT_EQ(all[6].parameters["properties"]["reason"], (Json{{"type", "string"}}));
  EXPECT_EQ(all[6].parameters["properties"]["kind"]["enum"], kinds);
  EXPECT_EQ(all[6].parameters["required"], Json::array({"steps", "reason"}));
  EXPECT_EQ(all[7].parameters["required"], Json::array({"question"}));
}

}  // namespace
}  // namespace ostrel::actuator::sidecar
