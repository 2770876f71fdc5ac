#include <gtest/gtest.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "tests/support/overlay_windows.hpp"
#include "tests/support/scripted_voice.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/cognition/cog.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::realtime_cog {
namespace {

using Sent = testing::ScriptedSession::Sent;

std::string task_wrapped(const std::string& body) {
  return "[SYSTEM EVENT — background task update, NOT the user speaking] " + body +
         ". Relay this to the user in ONE short natural sentence. If the task is blocked and needs the user, ask "
         "them the question. If it's a minor progress step, a few words suffice.";
}
std::string short_task_wrapped(const std::string& body) {
  return "[SYSTEM EVENT — background task update, NOT the user speaking] " + body +
         ". Relay this to the user in ONE short natural sentence.";
}
std::string coach_wrapped(const std::string& body) {
  return "[SYSTEM EVENT — continuous coach mode, NOT the user speaking] " + body;
}
std::string guidance_wrapped(const std::string& body) {
  return "[SYSTEM EVENT — automated screen observation, NOT the user speaking] " + body +
         ". If this shows the current guidance step is now done, advance the plan and give the next instruction "
         "(resolve and point at its target). If the step is not done or the change is unrelated, reply with at "
         "most one short sentence.";
}

enum class Turn { Idle, Active, CallsOnly };

class Relay : public testing::SimTest {
 protected:
  Relay() {
    kit::set_clock(clock);
    ctx.indicator = indicator.handle();
  }
  ~Relay() override {
    tutorial_session::clear();
    kit::set_clock(nullptr);
  }
  void set_turn(Turn t) {
    std::lock_guard lock(ctx.turn->mu);
    ctx.turn->turn_active = t == Turn::Active;
    ctx.turn->calls.clear();
    if (t == Turn::CallsOnly) ctx.turn->calls.push_back({});
  }
  void begin_walkthrough(std::int64_t idle_ms = 0) {
    tutorial_session::TutorSession s;
    s.goal = "make a chart";
    s.last_activity_ms = static_cast<std::uint64_t>(clock->now_ms() - idle_ms);
    tutorial_session::begin(s);
  }
  RelayOutcome relay(std::string text) {
    return kit::run_sync(relay_system_event(std::move(text), *session, ctx, *events));
  }
  std::vector<std::string> realtime_lines() const {
    std::vector<std::string> out;
    for (auto& l : logs.lines())
      if (l.find(" ostrel::realtime: ") != std::string::npos) out.push_back(l);
    return out;
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  testing::IndicatorWindow indicator{*desktop};
  CogContext ctx;
  std::shared_ptr<testing::ScriptedSession> session = testing::ScriptedSession::make();
  std::shared_ptr<kit::Channel<SystemEventText>> events = kit::Channel<SystemEventText>::unbounded();
  log::Capture logs;
};

struct TaggedCase {
  const char* name;
  std::string text;
  Turn turn;
  RelayOutcome outcome;
  std::string sent;  // empty: nothing sent
  std::string line;
};

TEST_F(Relay, TaskAndCoachTextsPassWhenIdleOrUrgent) {
  const std::vector<TaggedCase> cases{
      {"task, idle", "[TASK] opened Excel", Turn::Idle, RelayOutcome::Sent, task_wrapped("opened Excel"),
       "INFO ostrel::realtime: task event → model: opened Excel"},
      {"task, two tags", "[TASK] [TASK] saved the file", Turn::Idle, RelayOutcome::Sent,
       task_wrapped("saved the file"), "INFO ostrel::realtime: task event → model: saved the file"},
      {"task, mid-turn", "[TASK] opened Excel", Turn::Active, RelayOutcome::Nothing, "",
       "INFO ostrel::realtime: task event suppressed (turn busy): opened Excel"},
      {"task, calls pending", "[TASK] opened Excel", Turn::CallsOnly, RelayOutcome::Nothing, "",
       "INFO ostrel::realtime: task event suppressed (turn busy): opened Excel"},
      {"urgent task, mid-turn", "[TASK] TASK blocked: which sheet?", Turn::Active, RelayOutcome::Sent,
       task_wrapped("TASK blocked: which sheet?"),
       "INFO ostrel::realtime: task event → model: TASK blocked: which sheet?"},
      {"urgent task, calls pending", "[TASK] [TASK] TASK done", Turn::CallsOnly, RelayOutcome::Sent,
       task_wrapped("TASK done"), "INFO ostrel::realtime: task event → model: TASK done"},
      {"TASK without a blank is not urgent", "[TASK] TASKBAR hidden", Turn::Active, RelayOutcome::Nothing, "",
       "INFO ostrel::realtime: task event suppressed (turn busy): TASKBAR hidden"},
      {"coach, idle", "[COACH] try the Insert tab", Turn::Idle, RelayOutcome::Sent,
       coach_wrapped("try the Insert tab"), "INFO ostrel::realtime: coach event → model: try the Insert tab"},
      {"coach, mid-turn", "[COACH] try the Insert tab", Turn::Active, RelayOutcome::Nothing, "",
       "INFO ostrel::realtime: coach event suppressed (turn busy)"},
      {"coach, calls pending", "[COACH] try the Insert tab", Turn::CallsOnly, RelayOutcome::Nothing, "",
       "INFO ostrel::realtime: coach event suppressed (turn busy)"},
      {"urgent coach with both tags, mid-turn", "[COACH!] [COACH] coaching is on", Turn::Active,
       RelayOutcome::Sent, coach_wrapped("coaching is on"),
       "INFO ostrel::realtime: coach event → model: coaching is on"},
      {"urgent coach, calls pending", "[COACH!] coaching is off", Turn::CallsOnly, RelayOutcome::Sent,
       coach_wrapped("coaching is off"), "INFO ostrel::realtime: coach event → model: coaching is off"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session = testing::ScriptedSession::make();
    indicator.clear();
    logs.clear();
    set_turn(c.turn);
    EXPECT_EQ(relay(c.text), c.outcome);
    const auto expected = c.sent.empty() ? std::vector<Sent>{} : std::vector<Sent>{{"user_text", c.sent}};
    EXPECT_EQ(session->sent(), expected);
    EXPECT_EQ(realtime_lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(indicator.numbers(), c.sent.empty() ? std::vector<int>{} : std::vector<int>{3});
  }
}

TEST_F(Relay, FailedSendEndsTheSessionWithoutThinking) {
  begin_walkthrough();
  const std::vector<std::pair<std::string, std::string>> cases{
      {"[TASK] opened Excel", "WARN ostrel::realtime: task event push_text: transport: broken pipe; reconnecting"},
      {"[COACH] look left", "WARN ostrel::realtime: coach event push_text: transport: broken pipe; reconnecting"},
      {"the Save dialog opened", "WARN ostrel::realtime: guidance push_text: transport: broken pipe; reconnecting"},
  };
  session->fail("user_text", voice::VoiceError::transport("broken pipe"));
  for (const auto& [text, line] : cases) {
    SCOPED_TRACE(text);
    logs.clear();
    EXPECT_EQ(relay(text), RelayOutcome::Failed);
    auto lines = realtime_lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1], line);
  }
  EXPECT_TRUE(indicator.states().empty());
}

TEST_F(Relay, GuidanceNeedsAnActiveWalkthroughAndAnIdleTurn) {
  // No walkthrough and no screen tutorial: dropped without a word.
  EXPECT_EQ(relay("Excel is in front"), RelayOutcome::Nothing);
  EXPECT_TRUE(session->sent().empty());
  EXPECT_TRUE(realtime_lines().empty());

  begin_walkthrough(60'000);
  set_turn(Turn::Active);
  EXPECT_EQ(relay("Excel is in front"), RelayOutcome::Nothing);
  set_turn(Turn::CallsOnly);
  EXPECT_EQ(relay("Excel is in front"), RelayOutcome::Nothing);
  EXPECT_TRUE(session->sent().empty());
  EXPECT_TRUE(realtime_lines().empty());
  EXPECT_TRUE(indicator.states().empty());

  set_turn(Turn::Idle);
  EXPECT_EQ(relay("Excel is in front"), RelayOutcome::Sent);
  EXPECT_EQ(session->sent(), (std::vector<Sent>{{"user_text", guidance_wrapped("Excel is in front")}}));
  EXPECT_EQ(realtime_lines(),
            std::vector<std::string>{"INFO ostrel::realtime: guidance event → nudging model: Excel is in front"});
  EXPECT_EQ(indicator.numbers(), std::vector<int>{3});
  // Asking renewed the walkthrough's idle time.
  EXPECT_EQ(tutorial_session::snapshot()->last_activity_ms, static_cast<std::uint64_t>(clock->now_ms()));
}

TEST_F(Relay, IdleWalkthroughExpiresInsteadOfGuiding) {
  testing::SidecarWindow panel(*desktop);
  panel.attach_to_slot();
  begin_walkthrough(tutorial_session::kIdleLimitMs + 1);
  EXPECT_EQ(relay("Excel is in front"), RelayOutcome::Nothing);
  EXPECT_TRUE(session->sent().empty());
  EXPECT_FALSE(tutorial_session::snapshot());
  EXPECT_EQ(panel.indices(), std::vector<std::size_t>{9});
}

TEST_F(Relay, GuidanceDrainsQueuedTextsAndSendsOnlyTheNewest) {
  begin_walkthrough();
  for (const char* t : {"Chart menu opened", "[TASK] [TASK] sheet exported", "[COACH] the chart is selected",
                        "[TASK] TASK done"})
    ASSERT_TRUE(events->offer(t));

  EXPECT_EQ(relay("Insert tab opened"), RelayOutcome::Sent);
  // Task news first in arrival order with the short wrapper, then the newest observation, tag kept.
  EXPECT_EQ(session->sent(), (std::vector<Sent>{{"user_text", short_task_wrapped("sheet exported")},
                                                {"user_text", short_task_wrapped("TASK done")},
                                                {"user_text", guidance_wrapped("[COACH] the chart is selected")}}));
  EXPECT_EQ(realtime_lines(), std::vector<std::string>{"INFO ostrel::realtime: guidance event → nudging model: "
                                                       "[COACH] the chart is selected"});
  EXPECT_EQ(events->size(), 0u);
  EXPECT_EQ(indicator.numbers(), std::vector<int>{3});
}

TEST_F(Relay, TaskTextsBehindGuidanceGetThroughABusyTurn) {
  begin_walkthrough();
  set_turn(Turn::Active);
  ASSERT_TRUE(events->offer("[TASK] step 2 of 5"));
  ASSERT_TRUE(events->offer("Save dialog opened"));
  events->close();  // closed reads as empty once drained

  EXPECT_EQ(relay("Chart menu opened"), RelayOutcome::Nothing);
  EXPECT_EQ(session->sent(), (std::vector<Sent>{{"user_text", short_task_wrapped("step 2 of 5")}}));
  EXPECT_TRUE(realtime_lines().empty());
  EXPECT_TRUE(indicator.states().empty());
}

TEST_F(Relay, FailedTaskTextBehindGuidanceOnlyWarns) {
  ASSERT_TRUE(events->offer("[TASK] step 2 of 5"));
  ASSERT_TRUE(events->offer("[TASK] step 3 of 5"));
  session->fail("user_text", voice::VoiceError::transport("broken pipe"));

  // No walkthrough: the guidance itself is dropped, so nothing ends the session.
  EXPECT_EQ(relay("Chart menu opened"), RelayOutcome::Nothing);
  EXPECT_EQ(session->ops(), (std::vector<std::string>{"user_text", "user_text"}));
  EXPECT_EQ(realtime_lines(), (std::vector<std::string>{"WARN ostrel::realtime: task event push_text: transport: broken pipe",
                                                         "WARN ostrel::realtime: task event push_text: transport: broken pipe"}));
}

}  // namespace
}  // namespace ostrel::realtime_cog
