// The mission loop against a scripted brain and a fake desktop host, recording into a real database in a
// temporary profile: every ending, with its progress texts, ledger rows and outcome.
#include <gtest/gtest.h>

#include <deque>
#include <future>
#include <map>

#include "core/agent/orchestrator.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/world_model/sqlite.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::agent {
namespace {

using Json = nlohmann::json;
using Kind = MissionOutcome::Kind;

BrainDecision act(std::string tool, Json params, std::string why, std::optional<std::string> expect = std::nullopt) {
  return {BrainDecision::Act{std::move(tool), std::move(params), std::move(why), std::move(expect)}};
}
BrainDecision done(std::string summary, std::optional<LearnedNote> learned = std::nullopt) {
  return {BrainDecision::Done{std::move(summary), std::move(learned)}};
}
BrainDecision ask(std::string q) { return {BrainDecision::Ask{std::move(q)}}; }
BrainDecision give_up(std::string r) { return {BrainDecision::GiveUp{std::move(r)}}; }
Assessment verdict(AssessVerdict v, std::string diagnosis = "diag") { return {std::move(v), std::move(diagnosis)}; }

// Answers from queues; a step asked for when its queue is empty never answers (until cancelled).
class ScriptedBrain : public Brain {
 public:
  std::deque<std::expected<MissionPlan, BrainError>> plans;
  std::deque<std::expected<BrainDecision, BrainError>> steps;
  std::deque<std::expected<Assessment, BrainError>> assessments;
  std::vector<StepContext> seen_steps;
  std::vector<AssessContext> seen_assess;
  std::shared_ptr<kit::Notify> asked_hanging = kit::Notify::make();

  kit::Task<std::expected<BrainDecision, BrainError>> step(const StepContext& ctx) override {
    seen_steps.push_back(ctx);
    if (steps.empty()) {
      asked_hanging->notify();
      auto never = kit::Notify::make();
      co_await never->wait();
      co_return std::unexpected(BrainError::http("cancelled"));
    }
    auto d = std::move(steps.front());
    steps.pop_front();
    co_return d;
  }
  kit::Task<std::expected<MissionPlan, BrainError>> plan(std::string, std::string,
                                                         std::vector<tools::ToolSpec>) override {
    if (plans.empty()) co_return MissionPlan{"S1", "file exists"};
    auto p = std::move(plans.front());
    plans.pop_front();
    co_return p;
  }
  kit::Task<std::expected<Assessment, BrainError>> assess(const AssessContext& ctx) override {
    seen_assess.push_back(ctx);
    if (assessments.empty()) co_return std::unexpected(BrainError::http("critic offline"));
    auto a = std::move(assessments.front());
    assessments.pop_front();
    co_return a;
  }
  std::string name() const override { return "gemini"; }
};

class FakeHost : public AgentHost {
 public:
  std::function<HostCallResult(const std::string&, const Json&)> answer = [](const std::string&, const Json&) {
    return HostCallResult{"", Json{{"ok", true}}, true};
  };
  std::vector<std::string> called;
  std::function<void()> during_call;

  kit::Task<HostCallResult> call_tool(std::string name, Json params, std::string) override {
    called.push_back(name);
    if (during_call) during_call();
    co_return answer(name, params);
  }
  kit::Task<std::string> observe() override { co_return "screen"; }
  kit::Task<std::string> foreground_process() override { co_return "notepad.exe"; }
};

class Mission : public ::testing::Test {
 protected:
  Mission() {
    auto pool = world_model::open_database_at(dir.path() / ".ostrel" / "ostrel.db");
    EXPECT_TRUE(pool);
    store = std::make_shared<world_model::SqliteStore>(*pool);
    ctx.brain = brain;
    ctx.host = host;
    ctx.ledger = TaskLedger(store);
    ctx.progress = [this](const std::string& t) { progress.push_back(t); };
    ctx.max_steps = 40;
    ctx.max_strategies = 3;
  }

  MissionOutcome run(std::string goal = "write the report") {
    return kit::run_sync(orchestrator::run(std::move(goal), ctx));
  }
  world_model::TaskRow task() {
    auto rows = kit::run_sync(store->list_tasks(std::nullopt, 5));
    EXPECT_TRUE(rows && rows->size() == 1u);
    return rows && !rows->empty() ? rows->front() : world_model::TaskRow{};
  }
  std::vector<world_model::TaskStepRow> steps() {
    auto rows = kit::run_sync(store->list_task_steps(task().id, 100));
    return rows ? *rows : std::vector<world_model::TaskStepRow>{};
  }
  std::vector<std::string> step_tools() {
    std::vector<std::string> out;
    for (const auto& s : steps()) out.push_back(s.tool);
    return out;
  }
  std::vector<world_model::JournalRow> journal() {
    auto rows = kit::run_sync(store->query_journal(std::nullopt, 20));
    return rows ? *rows : std::vector<world_model::JournalRow>{};
  }

  testing::TempDir dir;
  std::shared_ptr<world_model::SqliteStore> store;
  std::shared_ptr<ScriptedBrain> brain = std::make_shared<ScriptedBrain>();
  std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
  std::vector<std::string> progress;
  MissionContext ctx;
};

TEST_F(Mission, DoneWithTheCriticsVerdictClosesTheTaskAndKeepsTheLearning) {
  brain->plans.push_back(MissionPlan{"open notepad and type", "the file holds the text"});
  brain->steps.push_back(act("file.write", {{"name", "r.txt"}}, "Writing the report"));
  brain->steps.push_back(done("wrote it", LearnedNote{"notepad.exe", "save with ctrl+s"}));
  brain->assessments.push_back(verdict({AssessVerdict::GoalMet{"report written"}}, "criteria met"));
  auto out = run();
  EXPECT_EQ(out, (MissionOutcome{Kind::Done, "report written"}));
  EXPECT_EQ(progress, (std::vector<std::string>{"My approach: open notepad and type", "Writing the report"}));

  auto t = task();
  EXPECT_EQ(t.goal, "write the report");
  EXPECT_EQ(t.status, "done");
  EXPECT_EQ(t.outcome, "report written");
  auto s = steps();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].tool, "mission.plan");
  EXPECT_EQ(s[0].params, R"({"strategy":"open notepad and type","success_criteria":"the file holds the text"})");
  EXPECT_EQ(s[0].result, "null");
  EXPECT_EQ(s[1].tool, "file.write");
  EXPECT_TRUE(s[1].ok);
  EXPECT_EQ(s[2].tool, "mission.assess");
  EXPECT_EQ(s[2].params, R"({"strategy_no":1,"trigger":"the brain claims done: wrote it"})");
  EXPECT_EQ(s[2].result, R"({"diagnosis":"criteria met","verdict":"GoalMet { summary: \"report written\" }"})");
  auto j = journal();
  ASSERT_EQ(j.size(), 1u);
  EXPECT_EQ(j[0].app, "notepad.exe");
  EXPECT_EQ(j[0].note, "save with ctrl+s");
  EXPECT_EQ(j[0].task_id, t.id) << "written before the close, so it belongs to the task";
  ASSERT_EQ(brain->seen_assess.size(), 1u);
  EXPECT_EQ(brain->seen_assess[0].steps.size(), 1u);
}

TEST_F(Mission, AskingTheUserLeavesTheTaskOpen) {
  brain->steps.push_back(ask("Which folder?"));
  auto out = run();
  EXPECT_EQ(out, (MissionOutcome{Kind::NeedsUser, "Which folder?"}));
  EXPECT_EQ(progress.back(), "Which folder?");
  EXPECT_EQ(task().status, "active");
  EXPECT_EQ(step_tools(), (std::vector<std::string>{"mission.plan"}));
}

TEST_F(Mission, TheCriticsEndingsCloseTheTask) {
  struct Case {
    const char* name;
    AssessVerdict verdict;
    MissionOutcome outcome;
    const char* status;
  } cases[] = {
      {"give up", {AssessVerdict::GiveUp{"no printer"}}, {Kind::GaveUp, "no printer"}, "failed"},
      {"ask", {AssessVerdict::AskUser{"Which printer?"}}, {Kind::NeedsUser, "Which printer?"}, "active"},
  };
  for (auto& c : cases) {
    testing::TempDir fresh;
    auto pool = world_model::open_database_at(fresh.path() / "ostrel.db");
    ASSERT_TRUE(pool);
    store = std::make_shared<world_model::SqliteStore>(*pool);
    ctx.ledger = TaskLedger(store);
    brain->steps.push_back(give_up("printer missing"));
    brain->assessments.push_back(verdict(c.verdict));
    EXPECT_EQ(run(), c.outcome) << c.name;
    EXPECT_EQ(task().status, c.status) << c.name;
    EXPECT_EQ(steps().back().params, R"({"strategy_no":1,"trigger":"the step brain wants to give up: printer missing"})")
        << c.name;
  }
}

// A provider that echoes the key in its error, or a brain that quotes it, must not put it into what the task
// reports: the outcome is printed and relayed to the voice model, the progress texts as well.
TEST_F(Mission, AKeyInTheBrainsTextsLeavesMasked) {
  const std::string key = "sk-brain-echo-key-0001";
  secrets::add(key);
  const std::string echo = "401 Unauthorized: {\"error\":\"Incorrect API key provided: " + key + "\"}";
  struct Case {
    const char* name;
    std::function<void(ScriptedBrain&)> script;
    Kind kind;
  } cases[] = {
      {"brain failing twice",
       [&](ScriptedBrain& b) {
         b.steps.push_back(std::unexpected(BrainError::http(echo)));
         b.steps.push_back(std::unexpected(BrainError::http(echo)));
       },
       Kind::Stopped},
      {"question", [&](ScriptedBrain& b) { b.steps.push_back(ask("Is " + key + " the right key?")); },
       Kind::NeedsUser},
      {"done claim and progress",
       [&](ScriptedBrain& b) {
         b.plans.push_back(MissionPlan{"log in with " + key, "signed in"});
         b.steps.push_back(act("input.type", {{"text", key}}, "Typing " + key));
         b.steps.push_back(done("Signed in with " + key));
         b.assessments.push_back(verdict({AssessVerdict::GoalMet{""}}));
       },
       Kind::Done},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    brain = std::make_shared<ScriptedBrain>();
    ctx.brain = brain;
    c.script(*brain);
    progress.clear();
    auto out = run();
    EXPECT_EQ(out.kind, c.kind);
    EXPECT_EQ(out.text.find(key), std::string::npos) << out.text;
    EXPECT_NE(out.text.find(secrets::kMask), std::string::npos) << out.text;
    for (const auto& p : progress) EXPECT_EQ(p.find(key), std::string::npos) << p;
  }
}

TEST_F(Mission, AStopRequestEndsTheRunAfterTheStepInProgress) {
  brain->steps.push_back(act("file.write", {{"name", "a"}}, "Writing"));
  brain->steps.push_back(act("file.read", {{"name", "a"}}, "Reading"));
  host->during_call = [this] { ctx.stop->set(); };
  auto out = run();
  EXPECT_EQ(out, (MissionOutcome{Kind::Stopped, "stopped by the user"}));
  EXPECT_EQ(host->called, (std::vector<std::string>{"file.write"}));
  EXPECT_EQ(step_tools(), (std::vector<std::string>{"mission.plan", "file.write"})) << "the step completes first";
  EXPECT_EQ(task().status, "abandoned");
}

TEST_F(Mission, AStopEndsAModelRequestThatNeverAnswers) {
  // No step is scripted: the step brain's request hangs until the stop cancels it.
  std::promise<MissionOutcome> ended;
  auto fut = ended.get_future();
  kit::spawn([](MissionContext c, std::promise<MissionOutcome>& p) -> kit::Task<void> {
    auto running = orchestrator::run("wait forever", std::move(c));
    p.set_value(co_await std::move(running));
  }(ctx, ended));
  ASSERT_TRUE(kit::run_sync([](std::shared_ptr<kit::Notify> n) -> kit::Task<bool> {
    co_return co_await n->wait();
  }(brain->asked_hanging)));
  ctx.stop->set();
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_EQ(fut.get(), (MissionOutcome{Kind::Stopped, "stopped by the user"}));
  EXPECT_EQ(task().status, "abandoned");
}

TEST_F(Mission, TwoStepBrainErrorsInARowEndTheRun) {
  brain->steps.push_back(std::unexpected(BrainError::no_decision("garbage")));
  brain->steps.push_back(std::unexpected(BrainError::no_decision("more garbage")));
  log::Capture logs;
  auto out = run();
  EXPECT_EQ(out.kind, Kind::Stopped);
  EXPECT_EQ(out.text, "task brain failed twice: provider returned no usable decision: more garbage");
  auto t = task();
  EXPECT_EQ(t.status, "failed");
  EXPECT_EQ(t.outcome, out.text);
  ASSERT_EQ(brain->seen_steps.size(), 2u);
  const auto& hint = *brain->seen_steps[1].runtime_hint;
  EXPECT_TRUE(hint.starts_with(*brain->seen_steps[0].runtime_hint + " Your previous reply was REJECTED: "
                                                                     "provider returned no usable decision: garbage."))
      << hint;
  EXPECT_TRUE(hint.ends_with("never in \"action\".")) << hint;
  EXPECT_TRUE(logs.contains("brain error (retrying with feedback): provider returned no usable decision: garbage"));
}

TEST_F(Mission, OneStepBrainErrorIsRetriedWithoutANewStep) {
  brain->steps.push_back(std::unexpected(BrainError::no_decision("garbage")));
  brain->steps.push_back(ask("ok?"));
  EXPECT_EQ(run().kind, Kind::NeedsUser);
  EXPECT_EQ(brain->seen_steps.size(), 2u);
  EXPECT_EQ(brain->seen_steps[1].observation, brain->seen_steps[0].observation);
}

TEST_F(Mission, EveryStrategyFailingGivesUp) {
  ctx.max_strategies = 2;
  brain->steps.push_back(give_up("stuck"));
  brain->steps.push_back(give_up("stuck again"));
  brain->assessments.push_back(verdict({AssessVerdict::NewStrategy{"use the menu", "shortcut ignored"}}));
  brain->assessments.push_back(verdict({AssessVerdict::NewStrategy{"third way", "menu missing"}}));
  auto out = run();
  EXPECT_EQ(out, (MissionOutcome{Kind::GaveUp, "all 2 strategies failed; last: menu missing"}));
  EXPECT_EQ(progress, (std::vector<std::string>{"My approach: S1",
                                                "That approach isn't working \u2014 switching: use the menu"}));
  ASSERT_EQ(brain->seen_steps.size(), 2u);
  EXPECT_EQ(brain->seen_steps[1].current_strategy, "use the menu");
  EXPECT_EQ(brain->seen_steps[1].failed_strategies,
            (std::vector<std::string>{"Strategy 1 (S1) failed: shortcut ignored"}));
  EXPECT_EQ(brain->seen_assess[1].strategy_no, 2u);
  EXPECT_EQ(task().status, "failed");
  EXPECT_EQ(step_tools(), (std::vector<std::string>{"mission.plan", "mission.assess", "mission.assess"}))
      << "a switch records no step of its own";
}

TEST_F(Mission, TheExtendedBudgetRunsOutOnce) {
  ctx.max_steps = 2;  // extended by one step
  for (int i = 0; i < 3; ++i) brain->steps.push_back(act("file.read", {{"n", i}}, ""));
  brain->assessments.push_back(verdict({AssessVerdict::Continue{"  "}}, "slow"));
  brain->assessments.push_back(verdict({AssessVerdict::Continue{"go on"}}, "still slow"));
  auto out = run();
  EXPECT_EQ(out, (MissionOutcome{Kind::Stopped, "strategy 1 exhausted its extended step budget (3 steps); still slow"}));
  ASSERT_EQ(brain->seen_assess.size(), 2u);
  EXPECT_EQ(brain->seen_assess[0].trigger, GiveUpReason::step_budget_exhausted());
  ASSERT_EQ(brain->seen_steps.size(), 3u);
  EXPECT_EQ(*brain->seen_steps[2].runtime_hint,
            "The mission critic reviewed progress: keep going with THIS strategy. Critic: slow "
            "Only 1 step(s) left \u2014 finish, ask, or give up NOW.")
      << "a blank adjustment is left out";
  EXPECT_EQ(task().status, "failed");
  EXPECT_EQ(progress.size(), 1u) << "steps without a why text report nothing";
}

TEST_F(Mission, WithoutTheCriticTheLocalVerdictDecides) {
  // A done claim is taken at its word.
  brain->steps.push_back(done("it is saved"));
  log::Capture logs;
  EXPECT_EQ(run(), (MissionOutcome{Kind::Done, "it is saved"}));
  EXPECT_TRUE(logs.contains("assess failed: http: critic offline"));
  EXPECT_EQ(steps().back().result,
            R"j({"diagnosis":"(assessment unavailable: http: critic offline)","verdict":"GoalMet { summary: \"it is saved\" }"})j");

  // Three failures in a row give up with the trigger's text.
  testing::TempDir fresh;
  auto pool = world_model::open_database_at(fresh.path() / "ostrel.db");
  ASSERT_TRUE(pool);
  store = std::make_shared<world_model::SqliteStore>(*pool);
  ctx.ledger = TaskLedger(store);
  host->answer = [](const std::string&, const Json&) { return HostCallResult{"", Json{{"ok", false}}, false}; };
  for (int i = 0; i < 3; ++i) brain->steps.push_back(act("ui.click", {{"i", i}}, ""));
  EXPECT_EQ(run(), (MissionOutcome{Kind::GaveUp, "three consecutive steps failed"}));
  EXPECT_EQ(task().outcome, "three consecutive steps failed");
}

TEST_F(Mission, ARejectedDoneClaimReachesTheNextStep) {
  brain->steps.push_back(done("finished"));
  brain->steps.push_back(ask("really?"));
  brain->assessments.push_back(verdict({AssessVerdict::Continue{"check the file"}}, "file empty"));
  EXPECT_EQ(run().kind, Kind::NeedsUser);
  ASSERT_EQ(brain->seen_steps.size(), 2u);
  EXPECT_EQ(*brain->seen_steps[1].runtime_hint,
            "Your done claim was REJECTED \u2014 the success criteria are NOT met yet. Critic: file empty "
            "Adjustment: check the file (step 2 of 40; 39 left)");
}

TEST_F(Mission, AFailingPlannerStillGivesAWorkingRun) {
  brain->plans.push_back(std::unexpected(BrainError::http("503")));
  brain->steps.push_back(ask("?"));
  log::Capture logs;
  run("tidy the desktop");
  EXPECT_TRUE(logs.contains("plan_mission failed, using trivial frame: http: 503"));
  EXPECT_EQ(steps().front().params, R"({"strategy":"direct approach","success_criteria":"tidy the desktop"})");
  EXPECT_EQ(progress.front(), "My approach: direct approach");
}

TEST_F(Mission, SteeringCorrectionsAreJournaledAndEverySteeringTextIsHeard) {
  ctx.steering = SteeringQueue::unbounded();
  ctx.steering->offer("DON'T use the mouse");
  ctx.steering->offer("open the report");
  ctx.steering->offer("it cannot be there");
  ASSERT_TRUE(kit::run_sync(store->add_journal("", std::nullopt, "older note", 1)));
  brain->steps.push_back(ask("?"));
  run();
  ASSERT_EQ(brain->seen_steps.size(), 1u);
  EXPECT_EQ(brain->seen_steps[0].steering,
            (std::vector<std::string>{"DON'T use the mouse", "open the report", "it cannot be there"}));
  EXPECT_EQ(brain->seen_steps[0].learnings, (std::vector<std::string>{"older note"}));
  std::map<std::string, world_model::JournalRow> notes;
  for (auto& row : journal()) notes[row.note] = row;
  ASSERT_EQ(notes.size(), 3u);
  ASSERT_TRUE(notes.contains("User correction: it cannot be there")) << "\"cannot \" holds \"not \"";
  ASSERT_TRUE(notes.contains("User correction: DON'T use the mouse"));
  EXPECT_EQ(notes["User correction: DON'T use the mouse"].app, "notepad.exe");
  EXPECT_EQ(notes["User correction: DON'T use the mouse"].task_id, task().id);
}

TEST(MissionCorrections, FragmentsDecide) {
  EXPECT_TRUE(orchestrator::is_correction("That is WRONG"));
  EXPECT_TRUE(orchestrator::is_correction("no, the other one"));
  EXPECT_TRUE(orchestrator::is_correction("Actually use Word"));
  EXPECT_FALSE(orchestrator::is_correction("open the report"));
  EXPECT_FALSE(orchestrator::is_correction("note this"));
}

TEST(MissionWithoutStore, RunsAndWritesNothing) {
  auto brain = std::make_shared<ScriptedBrain>();
  brain->steps.push_back(act("file.read", {{"n", 1}}, "Reading"));
  brain->steps.push_back(done("read"));
  MissionContext ctx;
  ctx.brain = brain;
  ctx.host = std::make_shared<FakeHost>();
  auto out = kit::run_sync(orchestrator::run("read it", ctx));
  EXPECT_EQ(out, (MissionOutcome{Kind::Done, "read"}));
  EXPECT_TRUE(brain->seen_steps[0].learnings.empty());
}

}  // namespace
}  // namespace ostrel::agent
