// The step accounting of one strategy: budget lines, the extension, the identical-call guard, postconditions,
// the failure counters with their triggers and feedback, and the reset of a new strategy.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/agent/accounting.hpp"
#include "core/text.hpp"

namespace ostrel::agent {
namespace {

using Json = nlohmann::json;

HostCallResult host_result(bool ok, std::string after = "", Json envelope = Json{{"ok", true}}) {
  if (envelope.is_object()) envelope["ok"] = ok;
  return HostCallResult{std::move(after), std::move(envelope), ok};
}

TEST(StepBudget, BudgetLineAtEveryBoundary) {
  StepAccounting acc(40);
  for (std::uint32_t step = 1; step <= 40; ++step) {
    ASSERT_FALSE(acc.count_step()) << step;
    auto hint = acc.runtime_hint();
    const std::uint32_t left = 41 - step;
    if (step <= 32) {
      EXPECT_EQ(hint, fmt::format("(step {} of 40; {} left)", step, left));
    } else if (step <= 37) {
      EXPECT_EQ(hint, fmt::format("{} steps left — start converging.", left));
    } else {
      EXPECT_EQ(hint, fmt::format("Only {} step(s) left — finish, ask, or give up NOW.", left));
    }
  }
  EXPECT_EQ(acc.count_step(), GiveUpReason::step_budget_exhausted());

  // A Continue extends once by half the mission budget and counts the step that found it exhausted again.
  acc.after_continue(GiveUpReason::step_budget_exhausted());
  EXPECT_TRUE(acc.extended());
  EXPECT_EQ(acc.budget(), 60u);
  EXPECT_EQ(acc.used(), 40u);
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(acc.count_step());
  EXPECT_EQ(acc.runtime_hint(), "Only 1 step(s) left — finish, ask, or give up NOW.");
  EXPECT_TRUE(acc.count_step());
  acc.after_continue(GiveUpReason::step_budget_exhausted());
  EXPECT_EQ(acc.budget(), 60u);  // never a second time
}

TEST(StepBudget, ZeroAndOddBudgets) {
  StepAccounting zero(0);
  EXPECT_EQ(zero.count_step(), GiveUpReason::step_budget_exhausted());
  zero.after_continue(GiveUpReason::step_budget_exhausted());
  EXPECT_EQ(zero.budget(), 1u);
  EXPECT_FALSE(zero.count_step());
  EXPECT_EQ(zero.runtime_hint(), "Only 1 step(s) left — finish, ask, or give up NOW.");

  StepAccounting odd(5);
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(odd.count_step());
  ASSERT_TRUE(odd.count_step());
  odd.after_continue(GiveUpReason::step_budget_exhausted());
  EXPECT_EQ(odd.budget(), 8u);  // 5 + ⌈5 / 2⌉

  StepAccounting huge(UINT32_MAX);
  huge.after_continue(GiveUpReason::step_budget_exhausted());
  EXPECT_EQ(huge.budget(), UINT32_MAX);
}

TEST(IdenticalCalls, ThirdIdenticalChoiceIsRefused) {
  StepAccounting acc(40);
  const Json params{{"b", 1}, {"a", "x"}};
  const Json same_reordered = Json::parse(R"({"a":"x","b":1})");
  EXPECT_TRUE(acc.allow_call("ui.click", params));
  EXPECT_TRUE(acc.allow_call("ui.click", same_reordered));
  EXPECT_TRUE(acc.allow_call("ui.click", Json{{"a", "y"}}));
  EXPECT_TRUE(acc.allow_call("ui.press", params));
  ASSERT_FALSE(acc.pending_feedback());
  ASSERT_TRUE(acc.count_step() == std::nullopt);
  EXPECT_FALSE(acc.allow_call("ui.click", params));
  EXPECT_EQ(acc.pending_feedback(),
            "You have now chosen ui.click with identical params 3 times — it is not working. Re-observe and take a "
            "DIFFERENT route, ask the user, or give up with the evidence.");
  EXPECT_TRUE(acc.records().empty());
  EXPECT_EQ(acc.used(), 1u);  // the refused choice stays counted
  EXPECT_FALSE(acc.allow_call("ui.click", params));
  EXPECT_NE(acc.pending_feedback()->find("identical params 4 times"), std::string::npos);
  // The feedback opens the next hint, once.
  ASSERT_FALSE(acc.count_step());
  EXPECT_TRUE(acc.runtime_hint().starts_with("You have now chosen ui.click with identical params 4 times"));
  EXPECT_EQ(acc.runtime_hint(), "(step 2 of 40; 39 left)");

  // The key is the whole parameter text; the record keeps only 600 bytes of it.
  StepAccounting cut(40);
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "é";
  EXPECT_TRUE(cut.allow_call("file.write", Json{{"text", long_text + "a"}}));
  EXPECT_TRUE(cut.allow_call("file.write", Json{{"text", long_text + "b"}}));
  EXPECT_TRUE(cut.allow_call("file.write", Json{{"text", long_text + "c"}}));
  cut.evaluate("file.write", Json{{"text", long_text}}, std::nullopt, host_result(true));
  const auto& params_text = cut.records().back().params;
  EXPECT_EQ(params_text.size(), 599u);  // `{"text":"` and 295 two-byte characters: the next would pass 600
  EXPECT_TRUE(text::is_valid_utf8(params_text));
}

TEST(Postconditions, ExpectationAgainstAfterLineAndEnvelope) {
  const Json envelope{{"ok", true}, {"summary", "Opened Notepad"}};
  struct Case {
    std::optional<std::string> expect;
    std::string after;
    Postcondition want;
  } cases[] = {
      {std::nullopt, "", Postcondition::NotChecked},
      {"", "anything", Postcondition::NotObserved},
      {"   ", "   ", Postcondition::NotObserved},
      {" notepad.exe ", "screen: foreground is now notepad.exe", Postcondition::Observed},
      {"Opened Notepad", "", Postcondition::Observed},
      {"\"summary\":\"Opened", "", Postcondition::Observed},  // the compact envelope text
      {"opened notepad", "", Postcondition::NotObserved},     // case counts
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_postcondition(c.expect, HostCallResult{c.after, envelope, true}), c.want)
        << c.expect.value_or("<none>");
  }
}

TEST(Evaluation, SuccessFeedbackForUiToolsOnly) {
  struct Case {
    const char* tool;
    std::optional<std::string> expect;
    bool unconfirmed;
  } cases[] = {
      {"cursor.click", std::nullopt, true}, {"ui.invoke", std::nullopt, true},   {"input.type", std::nullopt, true},
      {"app.open", std::nullopt, true},     {"window.min", std::nullopt, true},  {"browser.open", std::nullopt, true},
      {"screen.read", std::nullopt, false}, {"windows.list", std::nullopt, false}, {"cursor.click", "ok", false},
  };
  for (const auto& c : cases) {
    StepAccounting acc(40);
    auto ev = acc.evaluate(c.tool, Json::object(), c.expect, host_result(true, "", Json{{"ok", true}}));
    EXPECT_TRUE(ev.success) << c.tool;
    EXPECT_FALSE(ev.trigger);
    if (c.unconfirmed) {
      EXPECT_EQ(acc.pending_feedback(),
                fmt::format("The last step ({}) ran without error but its EFFECT is UNCONFIRMED. Before doing anything "
                            "new, verify from the current observation that it actually worked (the menu opened / the "
                            "dialog appeared / the value changed). If you cannot see evidence it worked, treat it as "
                            "FAILED and redo or re-observe — do not assume success.",
                            c.tool));
    } else {
      EXPECT_FALSE(acc.pending_feedback()) << c.tool;
    }
  }
}

TEST(Evaluation, FailureCountersFeedbackAndTriggers) {
  StepAccounting acc(40);
  // An expectation of blanks fails a call that went well, and is quoted as given.
  auto ev = acc.evaluate("file.read", Json{{"path", "a"}}, std::string("  "), host_result(true, "after"));
  EXPECT_EQ(ev.postcondition, Postcondition::NotObserved);
  EXPECT_FALSE(ev.success);
  EXPECT_FALSE(ev.trigger);
  EXPECT_EQ(acc.pending_feedback(),
            "The last step failed. Postcondition NOT observed (expected \"  \" in the post-action state). Re-check the "
            "observation before deciding.");
  ASSERT_EQ(acc.records().size(), 1u);
  EXPECT_EQ(acc.records()[0], (StepRecord{"file.read", R"({"path":"a"})", R"({"ok":true})", "after", true,
                                          Postcondition::NotObserved}));

  ev = acc.evaluate("ui.click", Json::object(), std::nullopt, host_result(false));
  EXPECT_EQ(acc.pending_feedback(),
            "Two failures in a row. Switch to a DIFFERENT approach — do not retry the same route.");
  ev = acc.evaluate("ui.click", Json::object(), std::nullopt, host_result(false));
  EXPECT_EQ(ev.trigger, GiveUpReason::consecutive_failures());
  EXPECT_EQ(acc.pending_feedback(),
            "3 consecutive failures. If no clearly different route exists, ask the user ONE question or give up with "
            "the evidence.");
  acc.after_continue(GiveUpReason::consecutive_failures());
  EXPECT_EQ(acc.consecutive_failures(), 0u);

  // One success in between: the fourth failure of one tool, not three in a row, calls the critic.
  acc.evaluate("ui.click", Json::object(), std::nullopt, host_result(true));
  acc.evaluate("ui.click", Json::object(), std::nullopt, host_result(false));
  EXPECT_EQ(acc.tool_failures("ui.click"), 3u);
  ev = acc.evaluate("ui.click", Json{{"x", 1}}, std::nullopt, host_result(false));
  EXPECT_EQ(acc.tool_failures("ui.click"), 4u);
  EXPECT_EQ(ev.trigger, GiveUpReason::tool_ineffective("ui.click"));
  acc.after_continue(*ev.trigger);
  EXPECT_EQ(acc.tool_failures("ui.click"), 0u);
  EXPECT_EQ(acc.consecutive_failures(), 2u);

  // Three in a row wins over a tool's fourth failure; beyond three, no trigger from the run itself.
  StepAccounting both(40);
  for (int i = 0; i < 3; ++i) both.evaluate("ui.click", Json::object(), std::nullopt, host_result(false));
  both.after_continue(GiveUpReason::consecutive_failures());
  both.evaluate("ui.click", Json::object(), std::nullopt, host_result(false));
  both.evaluate("app.open", Json::object(), std::nullopt, host_result(false));
  ev = both.evaluate("ui.click", Json::object(), std::nullopt, host_result(false));
  EXPECT_EQ(ev.trigger, GiveUpReason::consecutive_failures());
  EXPECT_EQ(both.tool_failures("ui.click"), 5u);
  ev = both.evaluate("app.open", Json::object(), std::nullopt, host_result(false));
  EXPECT_FALSE(ev.trigger);
  EXPECT_TRUE(both.pending_feedback()->starts_with("4 consecutive failures."));
}

TEST(Evaluation, RecordsAreBoundedAndANewStrategyStartsFresh) {
  StepAccounting acc(3);
  std::string big;
  for (int i = 0; i < 500; ++i) big += "€";
  auto ev = acc.evaluate("file.read", Json::array({1}), std::nullopt,
                         HostCallResult{"", Json{{"ok", false}, {"error", big}}, false});
  EXPECT_FALSE(ev.success);
  const auto& rec = acc.records().back();
  EXPECT_LE(rec.result.size(), 800u);
  EXPECT_GT(rec.result.size(), 797u);
  EXPECT_TRUE(text::is_valid_utf8(rec.result));
  EXPECT_EQ(rec.params, "[1]");
  // A host result without an envelope shows as null.
  acc.evaluate("file.read", Json{}, std::nullopt, HostCallResult{"", nullptr, false});
  EXPECT_EQ(acc.records().back().result, "null");

  EXPECT_TRUE(acc.allow_call("a.b", Json{}));
  EXPECT_TRUE(acc.allow_call("a.b", Json{}));
  ASSERT_FALSE(acc.allow_call("a.b", Json{}));
  for (int i = 0; i < 4; ++i) acc.count_step();
  acc.after_continue(GiveUpReason::step_budget_exhausted());
  acc.reset();
  EXPECT_TRUE(acc.records().empty());
  EXPECT_EQ(acc.budget(), 3u);
  EXPECT_EQ(acc.used(), 0u);
  EXPECT_FALSE(acc.extended());
  EXPECT_EQ(acc.consecutive_failures(), 0u);
  EXPECT_EQ(acc.tool_failures("file.read"), 0u);
  EXPECT_FALSE(acc.pending_feedback());
  EXPECT_TRUE(acc.allow_call("a.b", Json{}));
}

}  // namespace
}  // namespace ostrel::agent
