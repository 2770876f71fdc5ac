// The task agent end to end on the stand-in desktop: the voice model's task.start through the dispatcher, the
// task brain at the local model service, the real file tools with the user's Yes, the "[TASK] " lines, the
// ledger and the file on disk; and the six task tools' answers.
#include <gtest/gtest.h>

#include <atomic>

#include "core/http.hpp"
#include "core/kit/clock.hpp"
#include "core/world_model/sqlite.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/tools/agent/task_ctl.hpp"
#include "daemon/tools/agent/tasks.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "daemon/tools/agent/task_manager.hpp"

namespace ostrel {
namespace {

using Json = nlohmann::json;
using testing::ModelServer;

// The model's replies in order; the last one repeats.
void script_chat(ModelServer& models, std::vector<std::string> replies) {
  auto next = std::make_shared<std::atomic<std::size_t>>(0);
  auto all = std::make_shared<std::vector<std::string>>(std::move(replies));
  models.route(ModelServer::kChatPath, [next, all](const testing::HttpRequest&) {
    std::size_t i = std::min(next->fetch_add(1), all->size() - 1);
    return ModelServer::chat_reply((*all)[i]);
  });
}

class TaskAgent : public testing::SimTest {
 protected:
  TaskAgent() {
    // curl's one-time setup keeps an allocation on the thread that runs it: run it here, on the test's own
    // thread, where it stays reachable, rather than on a runtime worker that ends before the leak check.
    http::make_client();
    task_manager::TASK_MANAGER_CONTEXT.reset_for_tests();
    task_manager::reset_for_tests();
    auto pool = world_model::open_database_at(state_dir() / "ostrel.db");
    EXPECT_TRUE(pool);
    store = std::make_shared<world_model::SqliteStore>(*pool);
    world_model::attach_store(world, store);
    actuator::register_all(registry, store);
    auto s = std::make_shared<settings::CoreSettings>();
    s->agent.brain_provider = "openai";
    s->agent.brain_model = "gpt-test";
    s->agent.brain_api_key = "brain-key";
    s->agent.brain_base_url = models.chat_base_url();
    settings = s;
  }
  ~TaskAgent() override {
    task_manager::stop();
    testing::eventually([] { return task_manager::status_json()["running"] == false; });
    task_manager::TASK_MANAGER_CONTEXT.reset_for_tests();
    task_manager::reset_for_tests();
  }
  Json dispatch(std::string name, Json args) {
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, std::move(name), args.dump()));
    return realtime_cog::envelope_to_json(env);
  }
  // "[TASK] " lines until the outcome line.
  std::vector<std::string> lines_until_outcome() {
    std::vector<std::string> lines;
    while (lines.empty() || !lines.back().starts_with("[TASK] TASK ")) {
      std::optional<std::string> line;
      if (!testing::eventually([&] { return (line = events->try_recv()).has_value(); })) break;
      lines.push_back(*line);
    }
    return lines;
  }

  ModelServer models;
  std::shared_ptr<world_model::SqliteStore> store;
  world_model::WorldModel world{0};
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  std::shared_ptr<const settings::CoreSettings> settings;
  std::shared_ptr<task_manager::SystemEvents> events = task_manager::SystemEvents::unbounded();
};

TEST_F(TaskAgent, WritesTheFileWithTheUsersYesAndReportsEachStep) {
  desktop->dialogs->set_default_answer(platform::BoxAnswer::Yes);
  script_chat(models, {
      R"({"strategy":"write the note, then read it back","success_criteria":"note.txt holds hello agent"})",
      R"({"action":"act","tool":"file.write","params":{"name":"note.txt","content":"hello agent"},"why":"Writing the note"})",
      R"({"action":"act","tool":"file.read","params":{"name":"note.txt"},"why":"Reading it back","expect":"hello agent"})",
      R"({"action":"done","summary":"wrote note.txt"})",
      R"({"verdict":"goal_met","summary":"note.txt holds hello agent","diagnosis":"read back matches"})",
  });
  task_manager::init(settings, registry, world, events);

  auto started = dispatch("task.start", {{"goal", "  write a note  "}});
  EXPECT_EQ(started["ok"], true) << started.dump();
  EXPECT_EQ(started["action"],
            "Background task started: \"  write a note  \". Progress will arrive as [TASK] events \u2014 tell the "
            "user it's underway in one short sentence.");
  EXPECT_EQ(dispatch("task.status", Json::object())["data"]["goal"], "write a note");

  EXPECT_EQ(lines_until_outcome(), (std::vector<std::string>{
                                       "[TASK] My approach: write the note, then read it back",
                                       "[TASK] Writing the note",
                                       "[TASK] Reading it back",
                                       "[TASK] TASK FINISHED \u2014 note.txt holds hello agent",
                                   }));
  EXPECT_EQ(testing::read_file(profile_dir.path() / "Documents" / "Ostrel" / "note.txt"), "hello agent");
  ASSERT_EQ(desktop->dialogs->shown().size(), 1u) << "the user was asked once, for the write";

  ASSERT_TRUE(testing::eventually([] { return task_manager::status_json()["running"] == false; }));
  auto recalled = dispatch("task.recall", {{"status", "done"}});
  ASSERT_EQ(recalled["data"]["tasks"].size(), 1u) << recalled.dump();
  auto id = recalled["data"]["tasks"][0]["id"];
  EXPECT_EQ(recalled["data"]["tasks"][0]["goal"], "write a note");
  auto detail = dispatch("task.recall", {{"id", id}});
  std::vector<std::string> tools_run;
  for (const auto& s : detail["data"]["steps"]) tools_run.push_back(s["tool"]);
  EXPECT_EQ(tools_run, (std::vector<std::string>{"mission.plan", "file.write", "file.read", "mission.assess"}));
  EXPECT_EQ(detail["data"]["steps"][2]["ok"], true) << "the expected text was observed";
  EXPECT_EQ(detail["action"], "Recalled task " + id.dump() + " with 4 steps.");

  // The brain was asked at the configured model with the key.
  auto first = models.requests().at(0);
  EXPECT_EQ(first.header("authorization"), "Bearer brain-key");
  EXPECT_EQ(Json::parse(first.body)["model"], "gpt-test");
}

TEST_F(TaskAgent, TheUsersNoFailsTheStepAndTheMissionGoesOn) {
  desktop->dialogs->set_default_answer(platform::BoxAnswer::No);
  script_chat(models, {
      R"({"strategy":"write it","success_criteria":"written"})",
      R"({"action":"act","tool":"file.write","params":{"name":"no.txt","content":"x"},"why":"Writing"})",
      R"({"action":"ask","question":"May I write the file?"})",
  });
  task_manager::init(settings, registry, world, events);
  ASSERT_EQ(dispatch("task.start", {{"goal", "write"}})["ok"], true);
  auto lines = lines_until_outcome();
  EXPECT_EQ(lines.back(), "[TASK] TASK BLOCKED, needs the user \u2014 May I write the file?");
  EXPECT_FALSE(std::filesystem::exists(profile_dir.path() / "Documents" / "Ostrel" / "no.txt"));
}

TEST_F(TaskAgent, AMissionCannotStartASecondTask) {
  script_chat(models, {
      R"({"strategy":"delegate","success_criteria":"x"})",
      R"({"action":"act","tool":"task.start","params":{"goal":"again"},"why":""})",
      R"({"action":"give_up","reason":"cannot"})",
      R"({"verdict":"give_up","reason":"nothing to do","diagnosis":"d"})",
  });
  task_manager::init(settings, registry, world, events);
  ASSERT_EQ(dispatch("task.start", {{"goal", "outer"}})["ok"], true);
  EXPECT_EQ(lines_until_outcome().back(), "[TASK] TASK GAVE UP \u2014 nothing to do");
  ASSERT_TRUE(testing::eventually([] { return task_manager::status_json()["running"] == false; }));
  auto tasks = kit::run_sync(store->list_tasks(std::nullopt, 1));
  ASSERT_TRUE(tasks && tasks->size() == 1u);
  auto steps = kit::run_sync(store->list_task_steps(tasks->front().id, 10));
  ASSERT_TRUE(steps && steps->size() >= 2u);
  EXPECT_EQ((*steps)[1].tool, "task.start");
  EXPECT_FALSE((*steps)[1].ok);
  EXPECT_NE((*steps)[1].result.find("a task is already running (\\\"outer\\\")"), std::string::npos)
      << (*steps)[1].result;
}

TEST_F(TaskAgent, SupervisorToolsAnswer) {
  EXPECT_EQ(dispatch("task.start", {{"goal", "x"}})["error"], "task manager not initialised in this mode");
  task_manager::init(settings, registry, world, events);
  EXPECT_EQ(dispatch("task.start", {{"goal", 42}})["error"], "task.start needs a non-empty goal");
  EXPECT_EQ(dispatch("task.steer", {{"instruction", "   "}})["error"], "task.steer needs a non-empty instruction");
  EXPECT_EQ(dispatch("task.steer", {{"instruction", "skip"}})["error"],
            "no background task is running \u2014 nothing to steer (use task.start, or handle the request directly)");
  EXPECT_EQ(dispatch("task.stop", Json::object())["error"], "no background task is running");
  auto idle = dispatch("task.status", Json::object());
  EXPECT_EQ(idle["action"], "No background task is running.");
  EXPECT_EQ(idle["data"], (Json{{"running", false}}));

  // A brain request that never answers keeps the task running until it is stopped.
  models.route(ModelServer::kChatPath, testing::HttpReply::stalled());
  ASSERT_EQ(dispatch("task.start", {{"goal", "wait"}})["ok"], true);
  EXPECT_EQ(dispatch("task.status", Json::object())["action"], "A background task is running \u2014 details in data.");
  EXPECT_EQ(dispatch("task.steer", {{"instruction", "use the blue one"}})["action"],
            "Steering applied to the running task: \"use the blue one\".");
  EXPECT_EQ(dispatch("task.stop", Json::object())["action"],
            "Stop requested \u2014 the task will halt before its next step.");
  EXPECT_EQ(lines_until_outcome(), (std::vector<std::string>{"[TASK] TASK STOPPED \u2014 stopped by the user"}));
  ASSERT_TRUE(testing::eventually([] { return task_manager::status_json()["running"] == false; }));
  EXPECT_EQ(dispatch("task.stop", Json::object())["error"], "no background task is running");
  models.release_stalls();
}

TEST_F(TaskAgent, RecallToolsReadTheLedgerAndTheJournal) {
  for (int i = 1; i <= 21; ++i) {
    auto id = kit::run_sync(store->insert_task("goal " + std::to_string(i), "act", 1000 + i));
    ASSERT_TRUE(id);
    if (i == 21) {
      ASSERT_TRUE(kit::run_sync(store->set_task_status(*id, "done", "ok", 5000)));
    }
  }
  auto count = [&](Json args) { return dispatch("task.recall", std::move(args))["data"]["tasks"].size(); };
  EXPECT_EQ(count({{"limit", 0}}), 1u);
  EXPECT_EQ(count({{"limit", 500}}), 20u);
  EXPECT_EQ(count({{"limit", -3}}), 5u);
  EXPECT_EQ(count({{"limit", 2.5}}), 5u);
  EXPECT_EQ(count(Json::object()), 5u);
  auto done = dispatch("task.recall", {{"status", "done"}});
  EXPECT_EQ(done["action"], "Recalled 1 task(s) with status done.");
  EXPECT_FALSE(done["data"]["tasks"][0].contains("mode"));

  // The oldest of 21 lies beyond the 20 most recently updated.
  auto oldest = dispatch("task.recall", {{"id", 1}, {"status", "done"}});
  EXPECT_EQ(oldest["error"], "No task with id 1 in the recent ledger.");
  auto second = dispatch("task.recall", {{"id", 2}, {"status", "done"}});
  EXPECT_EQ(second["data"]["task"]["goal"], "goal 2") << "the status is not used with an id";
  EXPECT_EQ(second["data"]["task"]["mode"], "act");
  EXPECT_EQ(second["action"], "Recalled task 2 with 0 steps.");

  ASSERT_TRUE(kit::run_sync(store->add_journal("excel.exe", std::nullopt, "ribbon moved", 10)));
  ASSERT_TRUE(kit::run_sync(store->add_journal("", std::nullopt, "general", 11)));
  auto all = dispatch("journal.recall", {{"app", "  "}});
  EXPECT_EQ(all["action"], "Recalled 2 journal entries.");
  auto one = dispatch("journal.recall", {{"app", "excel.exe"}});
  EXPECT_EQ(one["action"], "Recalled 1 journal entry for excel.exe.");
  EXPECT_EQ(one["data"]["entries"], (Json::array({{{"app", "excel.exe"}, {"note", "ribbon moved"}, {"ts_ms", 10}}})));
}

TEST(TaskTools, LimitReading) {
  using actuator::tasks::limit_param;
  EXPECT_EQ(limit_param(Json::object()), 5u);
  EXPECT_EQ(limit_param(Json{{"limit", 7}}), 7u);
  EXPECT_EQ(limit_param(Json{{"limit", "7"}}), 5u);
  EXPECT_EQ(limit_param(Json{{"limit", 4294967296ull}}), 20u);
  EXPECT_EQ(limit_param(Json::array()), 5u);
}

}  // namespace
}  // namespace ostrel
