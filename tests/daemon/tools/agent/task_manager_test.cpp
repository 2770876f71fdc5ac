// The task supervisor: one task at a time, its "[TASK] " lines, steering with the echo test, stop and status,
// with a brain of the test's own that waits where the test says.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "daemon/tools/agent/task_manager.hpp"

namespace ostrel::task_manager {
namespace {

using Json = nlohmann::json;

// Plans once the test opens the gate; the first step waits for its own gate and then acts, the next asks.
class GateBrain : public agent::Brain {
 public:
  std::shared_ptr<kit::Notify> plan_gate = kit::Notify::make();
  std::shared_ptr<kit::Notify> step_gate = kit::Notify::make();
  std::mutex mu;
  std::vector<std::vector<std::string>> steering_seen;

  kit::Task<std::expected<agent::BrainDecision, agent::BrainError>> step(const agent::StepContext& ctx) override {
    bool first = false;
    {
      std::lock_guard lock(mu);
      steering_seen.push_back(ctx.steering);
      first = steering_seen.size() == 1;
    }
    if (!first) co_return agent::BrainDecision{agent::BrainDecision::Ask{"which one?"}};
    auto gate = step_gate;
    co_await gate->wait();
    // A call that fails at once, so that the mission comes round to its next iteration.
    co_return agent::BrainDecision{agent::BrainDecision::Act{"no.such.tool", Json::object(), "", std::nullopt}};
  }
  kit::Task<std::expected<agent::MissionPlan, agent::BrainError>> plan(std::string, std::string,
                                                                       std::vector<tools::ToolSpec>) override {
    auto gate = plan_gate;
    co_await gate->wait();
    co_return agent::MissionPlan{"look around first", "done"};
  }
  kit::Task<std::expected<agent::Assessment, agent::BrainError>> assess(const agent::AssessContext&) override {
    co_return std::unexpected(agent::BrainError::http("none"));
  }
  std::string name() const override { return "gemini"; }
};

class Supervisor : public ::testing::Test {
 protected:
  Supervisor() {
    kit::set_clock(clock);
    TASK_MANAGER_CONTEXT.reset_for_tests();
    reset_for_tests();
  }
  ~Supervisor() override {
    brain->plan_gate->notify();
    brain->step_gate->notify();
    stop();
    testing::eventually([] { return !running(); });
    TASK_MANAGER_CONTEXT.reset_for_tests();
    reset_for_tests();
    kit::set_clock(nullptr);
  }
  static bool running() { return status_json()["running"] == true; }
  void install(BrainFactory factory = {}) {
    if (!factory) factory = [this](const settings::CoreSettings&) { return std::shared_ptr<agent::Brain>(brain); };
    TASK_MANAGER_CONTEXT.set(std::make_shared<TaskManagerContext>(
        TaskManagerContext{nullptr, tools::ToolRegistry::make(), world_model::WorldModel(), events, factory}));
  }
  // The next line on system_events, within a generous real-time limit.
  std::string next_line() {
    std::optional<std::string> line;
    testing::eventually([&] { return (line = events->try_recv()).has_value(); });
    return line.value_or("(nothing)");
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(1'000'000);
  std::shared_ptr<GateBrain> brain = std::make_shared<GateBrain>();
  std::shared_ptr<SystemEvents> events = SystemEvents::unbounded();
};

TEST_F(Supervisor, RefusalsComeInTheirOrder) {
  EXPECT_EQ(start("tidy").error(), "task manager not initialised in this mode");
  EXPECT_FALSE(stop());
  EXPECT_EQ(steer("anything at all here"), SteerResult::NoTask);
  EXPECT_EQ(status_json().dump(), R"({"running":false})");

  bool broken = true;
  install([&](const settings::CoreSettings&) -> std::expected<std::shared_ptr<agent::Brain>, agent::BrainError> {
    if (broken) return std::unexpected(agent::BrainError::config("no key"));
    return brain;
  });
  EXPECT_EQ(start("   ").error(), "task brain: config: no key") << "the brain is built before the goal is read";
  broken = false;
  EXPECT_EQ(start(" \t ").error(), "task.start needs a non-empty goal");
  EXPECT_FALSE(running());

  ASSERT_TRUE(start("say \"hi\"\\now"));
  EXPECT_EQ(start("other").error(),
            "a task is already running (\"say \\\"hi\\\"\\\\now\") \u2014 steer it, stop it, or wait");
}

TEST_F(Supervisor, StatusStopAndExactlyOneOutcomeLine) {
  install();
  ASSERT_TRUE(start("  tidy the desktop  "));
  clock->advance(std::chrono::milliseconds(2999));
  EXPECT_EQ(status_json().dump(),
            R"({"elapsed_s":2,"goal":"tidy the desktop","last_event":"starting","running":true})");

  // The stop ends the planner's request that never answers by itself.
  EXPECT_TRUE(stop());
  EXPECT_EQ(next_line(), "[TASK] TASK STOPPED \u2014 stopped by the user");
  ASSERT_TRUE(testing::eventually([] { return !running(); }));
  EXPECT_EQ(status_json().dump(), R"({"running":false})");
  EXPECT_FALSE(stop());
  EXPECT_FALSE(events->try_recv()) << "one outcome line only";

  // The slot is free again.
  ASSERT_TRUE(start("second"));
  EXPECT_EQ(status_json()["goal"], "second");
}

TEST_F(Supervisor, ProgressAndSteeringReachTheirSides) {
  install();
  log::Capture logs;
  ASSERT_TRUE(start("rename the statements"));
  brain->plan_gate->notify();
  EXPECT_EQ(next_line(), "[TASK] My approach: look around first");
  EXPECT_EQ(status_json()["last_event"], "My approach: look around first");

  EXPECT_EQ(steer("  My approach: look around first  "), SteerResult::Echo);
  EXPECT_TRUE(logs.contains("steer rejected as narration echo: \"  My approach: look around first  \""));
  EXPECT_EQ(steer("look AROUND FIRST"), SteerResult::Echo) << "contained in a progress text, whatever the case";
  EXPECT_EQ(steer("My approach: lo"), SteerResult::Applied) << "15 bytes are never an echo";
  EXPECT_EQ(steer("  skip the PDFs  "), SteerResult::Applied);

  // The mission reads them at the top of its next iteration.
  ASSERT_TRUE(testing::eventually([&] {
    std::lock_guard lock(brain->mu);
    return !brain->steering_seen.empty();
  }));
  brain->step_gate->notify();
  EXPECT_EQ(next_line(), "[TASK] which one?");
  EXPECT_EQ(next_line(), "[TASK] TASK BLOCKED, needs the user \u2014 which one?");
  ASSERT_TRUE(testing::eventually([] { return !running(); }));
  std::lock_guard lock(brain->mu);
  EXPECT_EQ(brain->steering_seen.back(), (std::vector<std::string>{"My approach: lo", "skip the PDFs"}));
}

TEST_F(Supervisor, TwoOverlappingStartsRegisterOneTask) {
  std::optional<std::expected<void, std::string>> inner;
  bool nested = false;
  install([&](const settings::CoreSettings&) -> std::expected<std::shared_ptr<agent::Brain>, agent::BrainError> {
    // The second start comes in while the first still builds its brain.
    if (!std::exchange(nested, true)) inner = start("the later goal");
    return brain;
  });
  auto outer = start("the first goal");
  ASSERT_TRUE(inner && *inner);
  ASSERT_FALSE(outer);
  EXPECT_EQ(outer.error(), "a task is already running (\"the later goal\") \u2014 steer it, stop it, or wait");
  EXPECT_EQ(status_json()["goal"], "the later goal");
}

TEST(SupervisorProgress, KeepsTheLatestEightAndTagsEachLine) {
  TaskProgressSink sink{std::make_shared<Guarded<std::string>>(), std::make_shared<Guarded<std::deque<std::string>>>(),
                        SystemEvents::unbounded()};
  for (int i = 1; i <= 9; ++i) sink("step " + std::to_string(i));
  EXPECT_EQ(sink.last_event->value, "step 9");
  ASSERT_EQ(sink.events->value.size(), 8u);
  EXPECT_EQ(sink.events->value.front(), "step 2");
  EXPECT_EQ(sink.system_events->try_recv(), "[TASK] step 1");
  EXPECT_EQ(sink.system_events->size(), 8u);
  sink.system_events->close();
  sink("after the conversation ended");  // dropped without error
  EXPECT_EQ(sink.last_event->value, "after the conversation ended");
}

TEST(SupervisorProgress, OutcomeLines) {
  using K = agent::MissionOutcome::Kind;
  EXPECT_EQ(outcome_line({K::Done, "x"}), "TASK FINISHED \u2014 x");
  EXPECT_EQ(outcome_line({K::NeedsUser, "x"}), "TASK BLOCKED, needs the user \u2014 x");
  EXPECT_EQ(outcome_line({K::GaveUp, "x"}), "TASK GAVE UP \u2014 x");
  EXPECT_EQ(outcome_line({K::Stopped, "x"}), "TASK STOPPED \u2014 x");
}

TEST(SupervisorInit, FillsTheSlotOnce) {
  TASK_MANAGER_CONTEXT.reset_for_tests();
  auto first = SystemEvents::unbounded();
  init(nullptr, tools::ToolRegistry::make(), world_model::WorldModel(), first);
  init(nullptr, tools::ToolRegistry::make(), world_model::WorldModel(), SystemEvents::unbounded());
  ASSERT_TRUE(TASK_MANAGER_CONTEXT.get());
  EXPECT_EQ(TASK_MANAGER_CONTEXT.get()->system_events, first);
  EXPECT_TRUE(TASK_MANAGER_CONTEXT.get()->make_brain);
  TASK_MANAGER_CONTEXT.reset_for_tests();
}

}  // namespace
}  // namespace ostrel::task_manager
