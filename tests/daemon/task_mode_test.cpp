// The built program running one background-agent goal: `--task` with the task brain at the local model
// service, and a typed request whose turn starts the task and then waits for it.
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <condition_variable>

#include "core/log.hpp"
#include "tests/support/database.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::main {
namespace {

using nlohmann::json;
using testing::ModelServer;
namespace fs = std::filesystem;

class TaskProgram : public ::testing::Test {
 protected:
  TaskProgram() {
    auto next = std::make_shared<std::atomic<std::size_t>>(0);
    models.route(ModelServer::kChatPath, [this, next](const testing::HttpRequest&) {
      std::unique_lock lock(mu);
      std::size_t i = next->fetch_add(1);
      // A held reply waits until the test lets it go (bounded, so that a fault fails instead of hanging).
      if (held && *held == i) released.wait_for(lock, std::chrono::seconds(30), [this] { return !held; });
      return ModelServer::chat_reply(replies[std::min(i, replies.size() - 1)]);
    });
    testing::write_file(home.path() / "scene.json", json{{"dialogs", {{"default", "yes"}}}}.dump());
  }
  void settings(bool with_key) {
    std::string agent = "[agent]\nbrain_provider = \"openai\"\nbrain_model = \"gpt-test\"\nbrain_base_url = \"" +
                        models.chat_base_url() + "\"\n";
    if (with_key) agent += "brain_api_key = \"brain-key\"\n";
    testing::write_settings(home.path(), "local-peer-key", agent);
  }
  testing::EnvChanges env() const {
    return {{"USERPROFILE", home.path().string()},
            {"OSTREL_SIM_SCENE", (home.path() / "scene.json").string()},
            {"NO_COLOR", "1"},
            {"OSTREL_LOG", "off"}};
  }
  void script(std::vector<std::string> r) {
    std::lock_guard lock(mu);
    replies = std::move(r);
  }
  static std::vector<std::string> writing_script() {
    return {
        R"({"strategy":"write the note, then read it back","success_criteria":"note.txt holds hello agent"})",
        R"({"action":"act","tool":"file.write","params":{"name":"note.txt","content":"hello agent"},"why":"Writing the note"})",
        R"({"action":"act","tool":"file.read","params":{"name":"note.txt"},"why":"Reading it back","expect":"hello agent"})",
        R"({"action":"done","summary":"wrote note.txt"})",
        R"({"verdict":"goal_met","summary":"note.txt holds hello agent","diagnosis":"read back matches"})",
    };
  }

  void release() {
    std::lock_guard lock(mu);
    held.reset();
    released.notify_all();
  }

  testing::TempDir home;
  std::mutex mu;
  std::condition_variable released;
  std::optional<std::size_t> held;
  std::vector<std::string> replies{"{}"};
  ModelServer models;

  // A typed request whose turn starts the task "write a note"; the critic's verdict (the model's fifth reply)
  // is held until the request has begun waiting for the task.
  testing::ProcessResult typed_request_starting_the_task() {
    namespace gl = testing::gemini_live;
    using Trigger = testing::GeminiLivePeer::Trigger;
    testing::GeminiLivePeer peer;
    peer.script({{Trigger::UserText, {gl::tool_call({{"c1", "task_start", json{{"goal", "write a note"}}}})}},
                 {Trigger::ToolResponse, {gl::output_transcription("On it."), gl::turn_complete()}}});
    auto e = env();
    e["GEMINI_LIVE_ENDPOINT"] = peer.endpoint();
    {
      std::lock_guard lock(mu);
      held = 4;
    }
    testing::ChildProcess child({testing::program_path(), "please", "write", "a", "note"}, e);
    EXPECT_TRUE(child.wait_for_output("waiting for it", 30000)) << child.out();
    release();
    return child.wait(60000);
  }
};

// A task whose program is ended from outside (Ctrl+C, SIGTERM) in the middle of its work is not left active: it
// ends as a stopped task does.
class TaskProgramEnded : public TaskProgram, public ::testing::WithParamInterface<int> {};

TEST_P(TaskProgramEnded, ATaskEndedFromOutsideIsNotLeftActive) {
  const int sig = GetParam();
  settings(true);
  script(writing_script());
  const auto db = home.path() / ".ostrel" / "ostrel.db";
  {
    std::lock_guard lock(mu);
    held = 2;  // the read-back waits: the task is open, its first step recorded
  }
  testing::ChildProcess task({testing::program_path(), "--task", "write", "a", "note"}, env());
  const bool open = testing::eventually([&] {
    return fs::exists(db) && testing::query_texts(db, "SELECT status FROM tasks") == std::vector<std::string>{"active"};
  });
  EXPECT_TRUE(open) << task.out() << task.err();
  task.signal(sig);
  const auto ended = task.wait(60000);
  release();
  EXPECT_EQ(ended.signal, sig) << "exit code " << ended.exit_code << ended.err;
  if (open) {
    EXPECT_EQ(testing::query_texts(db, "SELECT status FROM tasks"), std::vector<std::string>{"abandoned"});
  }
}

INSTANTIATE_TEST_SUITE_P(Signals, TaskProgramEnded, ::testing::Values(SIGINT, SIGTERM),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(info.param == SIGINT ? "SIGINT" : "SIGTERM");
                         });

TEST_F(TaskProgram, RunsTheGoalAndPrintsEachLine) {
  settings(true);
  script(writing_script());
  auto r = testing::run_process({testing::program_path(), "--task", "write", "a", "note"}, env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            "[Tamrivo] ready\n"
            "[Tamrivo] task: write a note\n"
            "[Tamrivo] My approach: write the note, then read it back\n"
            "[Tamrivo] Writing the note\n"
            "[Tamrivo] Reading it back\n"
            "[Tamrivo] DONE \u2014 note.txt holds hello agent\n");
  EXPECT_EQ(testing::read_file(home.path() / "Documents" / "Ostrel" / "note.txt"), "hello agent");
  EXPECT_EQ(testing::query_texts(home.path() / ".ostrel" / "ostrel.db", "SELECT status FROM tasks"),
            std::vector<std::string>{"done"});
  EXPECT_EQ(testing::query_texts(home.path() / ".ostrel" / "ostrel.db", "SELECT tool FROM task_steps ORDER BY seq"),
            (std::vector<std::string>{"mission.plan", "file.write", "file.read", "mission.assess"}));
}

TEST_F(TaskProgram, NeedingTheUserEndsWithTheTwoLinesAndSuccess) {
  settings(true);
  script({R"({"strategy":"ask first","success_criteria":"x"})", R"({"action":"ask","question":"Which folder?"})"});
  auto r = testing::run_process({testing::program_path(), "--task", "tidy"}, env());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("[Tamrivo] Which folder?\n"
                              "[Tamrivo] NEEDS YOU \u2014 Which folder?\n"
                              "(The task stays active; answer in a follow-up --task or voice session to resume.)\n"))
      << r.out;
  EXPECT_EQ(testing::query_texts(home.path() / ".ostrel" / "ostrel.db", "SELECT status FROM tasks"),
            std::vector<std::string>{"active"});
}

TEST_F(TaskProgram, WithoutACredentialNothingRunsAndTheExitSaysSo) {
  settings(false);
  auto r = testing::run_process({testing::program_path(), "--task", "tidy"}, env());
  EXPECT_EQ(r.exit_code, 1);
  const std::string why =
      "config: no task-brain credential: set [agent] brain_api_key / openai_api_key, or sign in to Tamrivo (hosted "
      "path)";
  EXPECT_EQ(r.out, "[Tamrivo] ready\n[Tamrivo] task brain unavailable: " + why + "\n");
  EXPECT_EQ(r.err, "[Tamrivo] fatal [startup]: task brain unavailable: " + why + "\n");
  EXPECT_TRUE(models.requests().empty());
}


// However long the brain's summary, the console shows it cut: in the outcome line and in the log lines quoting it.
TEST_F(TaskProgram, AHugeSummaryIsCutOnTheConsole) {
  settings(true);
  const std::string huge(10 << 20, 'w');
  auto steps = writing_script();
  steps[3] = json{{"action", "done"}, {"summary", huge}}.dump();
  steps[4] = json{{"verdict", "goal_met"}, {"summary", huge}, {"diagnosis", "read back matches"}}.dump();
  script(steps);
  auto e = env();
  e["OSTREL_LOG"] = "info";
  auto r = testing::run_process({testing::program_path(), "--task", "write", "a", "note"}, e, 180000);
  ASSERT_EQ(r.exit_code, 0) << r.err.substr(0, 4000);
  EXPECT_NE(r.out.find("[Tamrivo] DONE \u2014 " + std::string(1000, 'w')), std::string::npos);
  for (const std::string* stream : {&r.out, &r.err}) {
    std::size_t longest = 0;
    for (std::size_t from = 0; from < stream->size();) {
      const auto end = std::min(stream->find('\n', from), stream->size());
      longest = std::max(longest, end - from);
      from = end + 1;
    }
    EXPECT_LE(longest, log::kLineLimit + 200);
    EXPECT_LT(stream->size(), std::size_t{1} << 20);
  }
}


// A typed request whose turn hands the goal to the background agent waits for it and prints its lines.
TEST_F(TaskProgram, ATypedRequestWaitsForTheTaskItStarted) {
  settings(true);
  script(writing_script());
  auto r = typed_request_starting_the_task();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto at = r.out.find("[Tamrivo] On it.\n  [1] task.start             ok (");
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("[Tamrivo] background task running \u2014 waiting for it\u2026\n"
                              "[Tamrivo] My approach: write the note, then read it back\n"
                              "[Tamrivo] Writing the note\n"
                              "[Tamrivo] Reading it back\n"
                              "[Tamrivo] TASK FINISHED \u2014 note.txt holds hello agent\n"))
      << r.out;
  EXPECT_EQ(testing::read_file(home.path() / "Documents" / "Ostrel" / "note.txt"), "hello agent");
}

// Progress that reads like an outcome is not the task's end: the request waits for the task's own outcome.
class TaskProgramProgress : public TaskProgram, public ::testing::WithParamInterface<std::string> {};

TEST_P(TaskProgramProgress, ATypedRequestWaitsPastProgressThatLooksLikeAnOutcome) {
  const std::string why = GetParam();
  settings(true);
  auto steps = writing_script();
  auto step = json::parse(steps[1]);
  step["why"] = why;
  steps[1] = step.dump();
  script(steps);
  auto r = typed_request_starting_the_task();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("[Tamrivo] " + why + "\n"
                              "[Tamrivo] Reading it back\n"
                              "[Tamrivo] TASK FINISHED \u2014 note.txt holds hello agent\n"))
      << r.out;
}

INSTANTIATE_TEST_SUITE_P(Lines, TaskProgramProgress,
                         ::testing::Values("TASK list: write the note", "TASK FINISHED \u2014 not really, still working"));

}  // namespace
}  // namespace ostrel::main
