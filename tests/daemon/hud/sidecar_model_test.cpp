#include <gtest/gtest.h>

#include "daemon/hud/sidecar.hpp"

namespace ostrel::hud::sidecar {
namespace {

SidecarCommand turn(std::string user, std::string reply) {
  return {SidecarCommand::AppendTurn{std::move(user), std::move(reply)}};
}

SidecarModel after(std::vector<SidecarCommand> commands) {
  SidecarModel m;
  for (auto& c : commands) update_model(m, std::move(c));
  return m;
}

TEST(SidecarModel, EachCommandChangesOnlyWhatItNames) {
  // A model with something in every part, so that a command touching the wrong part shows.
  const SidecarModel full = after({{SidecarCommand::SetGoal{"learn pivot tables"}},
                                   turn("what next?", "Click Insert."),
                                   {SidecarCommand::SetStep{"open Insert", StepStatus::Done}},
                                   {SidecarCommand::SetPlan{{"open Insert", "pick PivotTable", "drag fields"}, 1}}});
  ASSERT_EQ(full.goal, "learn pivot tables");
  ASSERT_EQ(full.current, 1u);

  struct Case {
    const char* name;
    SidecarCommand command;
    WindowEffect effect;
    std::function<void(SidecarModel&)> change;  // what the command does to `full`
  };
  const std::vector<Case> cases{
      {"SetGoal", {SidecarCommand::SetGoal{"bake bread"}}, WindowEffect::Paint,
       [](SidecarModel& m) { m.goal = "bake bread"; }},
      {"AppendTurn", turn("  and then? ", ""), WindowEffect::Paint,
       [](SidecarModel& m) { m.turns.push_back({"  and then? ", ""}); }},
      {"SetStep", {SidecarCommand::SetStep{"drag Region", StepStatus::Blocked}}, WindowEffect::Paint,
       [](SidecarModel& m) { m.mode.value = PanelMode::Step{"drag Region", StepStatus::Blocked}; }},
      {"Ask", {SidecarCommand::Ask{"Do you see the ribbon?"}}, WindowEffect::Paint,
       [](SidecarModel& m) { m.mode.value = PanelMode::Waiting{"Do you see the ribbon?"}; }},
      {"SetPlan", {SidecarCommand::SetPlan{{"a", "b"}, 2}}, WindowEffect::Paint,
       [](SidecarModel& m) {
         m.plan = {"a", "b"};
         m.current = 2;
       }},
      {"SetPlan beyond its items", {SidecarCommand::SetPlan{{"a", "b"}, 7}}, WindowEffect::Paint,
       [](SidecarModel& m) {
         m.plan = {"a", "b"};
         m.current = 2;
       }},
      {"SetPlan empty", {SidecarCommand::SetPlan{{}, 3}}, WindowEffect::Paint,
       [](SidecarModel& m) {
         m.plan.clear();
         m.current = 0;
       }},
      {"SetCurrent", {SidecarCommand::SetCurrent{2}}, WindowEffect::Paint, [](SidecarModel& m) { m.current = 2; }},
      {"SetCurrent past the end", {SidecarCommand::SetCurrent{99}}, WindowEffect::Paint,
       [](SidecarModel& m) { m.current = 3; }},
      {"Hide", {SidecarCommand::Hide{}}, WindowEffect::Hide, [](SidecarModel&) {}},
      {"Show", {SidecarCommand::Show{}}, WindowEffect::Show, [](SidecarModel&) {}},
      {"Toggle", {SidecarCommand::Toggle{}}, WindowEffect::Toggle, [](SidecarModel&) {}},
      {"Reset", {SidecarCommand::Reset{}}, WindowEffect::Hide, [](SidecarModel& m) { m = SidecarModel{}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SidecarModel m = full;
    EXPECT_EQ(update_model(m, c.command), c.effect);
    SidecarModel expected = full;
    c.change(expected);
    EXPECT_EQ(m, expected);
  }
}

TEST(SidecarModel, KeepsTheLast24Turns) {
  SidecarModel m;
  for (int i = 1; i <= 25; ++i) update_model(m, turn("q" + std::to_string(i), "a" + std::to_string(i)));
  ASSERT_EQ(m.turns.size(), 24u);
  EXPECT_EQ(m.turns.front(), (ConversationTurn{"q2", "a2"}));
  EXPECT_EQ(m.turns.back(), (ConversationTurn{"q25", "a25"}));
  // Empty texts are a turn like any other.
  update_model(m, turn("", ""));
  EXPECT_EQ(m.turns.back(), (ConversationTurn{"", ""}));
  EXPECT_EQ(m.turns.front().user, "q3");
}

TEST(SidecarModel, IndexesAreClampedToThePlan) {
  SidecarModel m;
  update_model(m, {SidecarCommand::SetCurrent{4}});
  EXPECT_EQ(m.current, 0u) << "no plan yet";
  update_model(m, {SidecarCommand::SetPlan{{"a", "b", "c"}, 1}});
  EXPECT_EQ(m.current, 1u);
  update_model(m, {SidecarCommand::SetCurrent{3}});
  EXPECT_EQ(m.current, 3u) << "every item done";
  // A shorter plan pulls an old cursor back with it only through its own current.
  update_model(m, {SidecarCommand::SetPlan{{"x"}, 0}});
  EXPECT_EQ(m.plan, std::vector<std::string>{"x"});
  EXPECT_EQ(m.current, 0u);
}

TEST(SidecarModel, ResetEmptiesEverything) {
  SidecarModel m = after({{SidecarCommand::SetGoal{"g"}}, turn("u", "r"), {SidecarCommand::Ask{"q?"}},
                          {SidecarCommand::SetPlan{{"a"}, 1}}});
  EXPECT_EQ(update_model(m, {SidecarCommand::Reset{}}), WindowEffect::Hide);
  EXPECT_EQ(m, SidecarModel{});
  EXPECT_FALSE(m.goal.has_value());
  EXPECT_TRUE(m.mode.idle());
}

TEST(SidecarModel, CopiedText) {
  struct Case {
    const char* name;
    std::optional<std::string> goal;
    std::deque<ConversationTurn> turns;
    std::string text;
  };
  const std::vector<Case> cases{
      {"empty", std::nullopt, {}, "(No conversation yet.)\n"},
      {"goal only", "learn pivot tables", {}, "[Sidecar walkthrough \u2014 learn pivot tables]\n\n"},
      {"turns, trimmed, empty texts kept",
       std::nullopt,
       {{"  what next?\n", " Click Insert. "}, {"", "\tDone."}},
       "you    what next?\ntamrivo Click Insert.\n\nyou    \ntamrivo Done.\n"},
      {"goal and turns",
       "bake bread",
       {{"flour?", "500 g"}},
       "[Sidecar walkthrough \u2014 bake bread]\n\nyou    flour?\ntamrivo 500 g\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(copy_text(c.goal, c.turns), c.text);
  }
}

}  // namespace
}  // namespace ostrel::hud::sidecar
