// The user's own texts through the real tools, dispatcher, trace and undo: what the model reads and what undo
// puts back is exactly what the user had (names, files, notes, copied texts), while the console and log lines
// show every credential in it masked.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/agent/ledger.hpp"
#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/permissions.hpp"
#include "core/secrets.hpp"
#include "core/tools/registry.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "daemon/cognition/tool_step.hpp"
#include "daemon/tools/files/clipboard_history.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/trace.hpp"

namespace ostrel::realtime_cog {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::read_file;
using testing::write_file;

class UserTexts : public testing::SimTest {
 protected:
  UserTexts() {
    // Undo remembers what it rolled back, by the record's time, for the whole process: every test starts later.
    static std::int64_t next_start_ms = 1'797'295'200'000;
    next_start_ms += 3'600'000;
    clock->set_now_ms(next_start_ms);
    kit::set_clock(clock);
    permissions::table().replace({});
    log::set_filter("trace");
    actuator::clipboard_history::reset_for_tests();
    desktop->dialogs->set_default_answer(platform::BoxAnswer::Yes);
    actuator::register_all(registry, nullptr);
    fs::create_directories(workspace());
  }
  ~UserTexts() override {
    log::set_filter("info");
    actuator::clipboard_history::reset_for_tests();
    permissions::table().replace({});
    kit::set_clock(nullptr);
  }

  fs::path workspace() const { return profile_dir.path() / "Documents" / "Ostrel"; }

  // One call as the voice loop makes it; a risky tool gets the model's confirmation and the user's Yes.
  ToolStepOutcome step(const std::string& name, json args = json::object()) {
    if (realtime_cog::requires_confirmation(*registry, name)) args["confirmed"] = true;
    return kit::run_sync(run_tool_step(ToolStepScope{registry, world, nullptr, agent::TaskLedger{}, "please"}, "c1",
                                       name, args.dump()));
  }
  json data_of(const std::string& name, json args = json::object()) {
    auto out = step(name, std::move(args));
    EXPECT_TRUE(out.envelope.ok) << name << ": " << out.envelope.error;
    return out.envelope.data.value_or(json());
  }
  // The turn's record, written to the trace and the logs.
  void record(std::vector<trace::TurnToolCall> calls, const std::string& reply = "Done.") {
    trace::record_turn(world, "please", std::move(calls), reply, "final");
    kit::run_sync(trace::settle());
    clock->advance(std::chrono::seconds(1));
  }
  std::string logs_written() const {
    return read_file(state_dir() / "logs" / "interactions.log") + read_file(state_dir() / "logs" / "conversation.log");
  }
  std::vector<json> notes() {
    auto d = data_of("notes.list");
    std::vector<json> out;
    for (const auto& n : d["notes"]) out.push_back(n["text"]);
    return out;
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  world_model::WorldModel world;
};

// Names and texts that only look like a credential's start: a key prefix inside a word, a keyword followed by the
// next word of a sentence, digit runs that are no card.
const std::vector<std::string> kOrdinaryNames = {
    "risk-assessment-2024.pdf",   "task-list-for-monday.txt",  "desk-booking-policy.docx",
    "disk-cleanup-log.txt",       "secret santa.txt",          "export_1734460000000.csv",
    "order 1234 5678 9012 3456.txt", "Kiosk-mode-settings.ini", "the bearer instrument.txt",
};

TEST_F(UserTexts, NamesAndTextsComeBackWholeToTheModelAndTheTrace) {
  const std::string text =
      "Agenda: task-force-meeting at 10, then the risk-assessment-review. Ask-me-anything session after lunch. "
      "The bearer instrument, secret 3 ingredients, order 100200300400500 placed at 1734460000000.";
  const fs::path folder = workspace() / "secret santa" / "risk-assessment-2024";
  for (const auto& name : kOrdinaryNames) write_file(folder / name, text);

  auto listed = data_of("file.list", {{"dirHint", folder.string()}});
  std::vector<std::string> names;
  for (const auto& e : listed["entries"]) names.push_back(e["name"]);
  std::ranges::sort(names);
  auto want = kOrdinaryNames;
  std::ranges::sort(want);
  EXPECT_EQ(names, want);

  std::vector<trace::TurnToolCall> calls;
  for (const auto& e : listed["entries"]) {
    SCOPED_TRACE(e["name"].get<std::string>());
    // The name and path shown reach the file.
    EXPECT_EQ(fs::path(e["path"].get<std::string>()), folder / e["name"].get<std::string>());
    auto read = step("file.read", {{"path", e["path"]}});
    ASSERT_TRUE(read.envelope.ok) << read.envelope.error;
    EXPECT_EQ(read.envelope.data->at("content"), text);
    calls.push_back(std::move(read.call));
  }
  record(std::move(calls));
  const std::string trace = read_file(state_dir() / "trace.jsonl");
  EXPECT_EQ(trace.find(secrets::kMask), std::string::npos) << trace;
  EXPECT_NE(trace.find("risk-assessment-2024.pdf"), std::string::npos);
  EXPECT_NE(trace.find("task-force-meeting"), std::string::npos);
}

// Each kind of credential, as the user copies it: the tool and the model get it whole, and no line of the console,
// the daemon log or the conversation logs shows it.
TEST_F(UserTexts, LogsHideEachCredentialTheToolsGetWhole) {
  const struct {
    std::string credential;
    std::string hidden;  // the part no log line may hold
  } cases[] = {
      {"sk-proj-abcdEFGH12345678", "abcdEFGH12345678"},
      {"Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.e30.sig", "eyJhbGciOiJIUzI1NiJ9"},
      {"password=hunter2-wifi", "hunter2-wifi"},
      {"password: hunter3-wifi", "hunter3-wifi"},
      {"api_key=zz9-staging-key", "zz9-staging-key"},
      {"token: ab12cd34ef", "ab12cd34ef"},
      {"AKIAIOSFODNN7EXAMPLE", "IOSFODNN7EXAMPLE"},
      {"4111111111111111", "4111111111111111"},
      {"4111 1111 1111 1111", "4111 1111 1111 1111"},
      {"5500-0000-0000-0004", "5500-0000-0000-0004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.credential);
    log::Capture logs;
    const std::string copied = "for later: " + c.credential + " (keep)";
    auto wrote = step("clipboard.write", {{"text", copied}});
    ASSERT_TRUE(wrote.envelope.ok) << wrote.envelope.error;
    auto read = step("clipboard.read");
    ASSERT_TRUE(read.envelope.ok) << read.envelope.error;
    EXPECT_EQ(read.envelope.data->at("text"), copied) << "the model reads what the user copied";
    // A file named after it, missing: the error the model reads names it whole.
    auto missing = step("file.read", {{"name", "missing " + c.credential + ".txt"}});
    EXPECT_NE(missing.envelope.error.find(c.credential), std::string::npos) << missing.envelope.error;
    record({wrote.call, read.call, missing.call}, "Copied: " + c.credential);

    const auto lines = logs.lines();
    ASSERT_FALSE(lines.empty());
    bool masked = false;
    for (const auto& line : lines) {
      EXPECT_EQ(line.find(c.hidden), std::string::npos) << line;
      masked = masked || line.find(secrets::kMask) != std::string::npos;
    }
    EXPECT_TRUE(masked) << ::testing::PrintToString(lines);
    EXPECT_EQ(logs_written().find(c.hidden), std::string::npos) << logs_written();
  }
  EXPECT_NE(logs_written().find(std::string("\"text\":\"for later: ") + std::string(secrets::kMask) + " (keep)\""),
            std::string::npos)
      << logs_written();
}

// Undo through the trace puts back the user's own value, credential and all.
TEST_F(UserTexts, UndoPutsBackTheUsersOwnValue) {
  // file.rename
  const std::string name = "wifi password=hunter2 risk-assessment.txt";
  write_file(workspace() / name, "x");
  auto renamed = step("file.rename", {{"name", name}, {"newName", "plain.txt"}});
  ASSERT_TRUE(renamed.envelope.ok) << renamed.envelope.error;
  record({renamed.call});
  auto undone = step("action.undo");
  EXPECT_TRUE(undone.envelope.ok) << undone.envelope.error;
  EXPECT_TRUE(fs::exists(workspace() / name));
  EXPECT_FALSE(fs::exists(workspace() / "plain.txt"));

  // notes.edit
  data_of("notes.add", {{"text", "wifi password=hunter2"}});
  const auto id = data_of("notes.list")["notes"][0]["id"];
  auto edited = step("notes.edit", {{"id", id}, {"text", "wifi changed"}});
  ASSERT_TRUE(edited.envelope.ok) << edited.envelope.error;
  record({edited.call});
  undone = step("action.undo");
  EXPECT_TRUE(undone.envelope.ok) << undone.envelope.error;
  EXPECT_EQ(notes(), std::vector<json>{"wifi password=hunter2"});

  // notes.delete
  auto deleted = step("notes.delete", {{"id", id}});
  ASSERT_TRUE(deleted.envelope.ok) << deleted.envelope.error;
  record({deleted.call});
  EXPECT_TRUE(notes().empty());
  undone = step("action.undo");
  EXPECT_TRUE(undone.envelope.ok) << undone.envelope.error;
  EXPECT_EQ(notes(), std::vector<json>{"wifi password=hunter2"});

  // clipboard.write
  const std::string before = "token: ab12cd34ef and sk-proj-previousClip0001";
  desktop->clipboard->copy_text(before);
  auto copied = step("clipboard.write", {{"text", "new text"}});
  ASSERT_TRUE(copied.envelope.ok) << copied.envelope.error;
  record({copied.call});
  undone = step("action.undo");
  EXPECT_TRUE(undone.envelope.ok) << undone.envelope.error;
  EXPECT_EQ(data_of("clipboard.read")["text"], before);

  const std::string trace = read_file(state_dir() / "trace.jsonl");
  EXPECT_EQ(trace.find(secrets::kMask), std::string::npos) << trace;
}

// A value the record could only keep masked (one of the program's own keys in a note) is not written back as the
// mask: undo says so and changes nothing.
TEST_F(UserTexts, UndoRefusesAValueNotKeptWhole) {
  const std::string key = "registered-key-for-undo-0042";
  secrets::add(key);
  data_of("notes.add", {{"text", "my key " + key}});
  const auto id = data_of("notes.list")["notes"][0]["id"];
  auto edited = step("notes.edit", {{"id", id}, {"text", "edited"}});
  ASSERT_TRUE(edited.envelope.ok) << edited.envelope.error;
  record({edited.call});

  auto undone = step("action.undo");
  EXPECT_FALSE(undone.envelope.ok);
  EXPECT_EQ(undone.envelope.error,
            "action.undo: the last notes.edit was not kept whole (part of it is masked), so it cannot be put back as "
            "it was; nothing was changed.");
  EXPECT_EQ(notes(), std::vector<json>{"edited"});
}

// What the model read and writes back unchanged leaves the file as it was, byte for byte.
TEST_F(UserTexts, AFileReadAndWrittenBackStaysTheSame) {
  const std::string config =
      "[db]\r\nhost = db.internal\r\npassword=hunter2\r\napi_key=sk-proj-abcdEFGH12345678\r\ntoken: ab12cd34ef\r\n"
      "card = 4111111111111111\r\n";
  write_file(workspace() / "app.ini", config);
  auto read = data_of("file.read", {{"name", "app.ini"}});
  ASSERT_EQ(read["content"], config);
  auto wrote = step("file.write", {{"name", "app.ini"}, {"content", read["content"]}});
  ASSERT_TRUE(wrote.envelope.ok) << wrote.envelope.error;
  EXPECT_EQ(read_file(workspace() / "app.ini"), config);
}

TEST_F(UserTexts, ClipboardHistoryReturnsTheCopiedTextsWhole) {
  const std::vector<std::string> copied = {"password=hunter2", "sk-proj-abcdEFGH12345678", "4111 1111 1111 1111",
                                           "risk-assessment-2024.pdf"};
  for (const auto& t : copied) {
    ASSERT_TRUE(actuator::clipboard_history::record(t));
    clock->advance(std::chrono::seconds(5));
  }
  auto history = data_of("clipboard.history");
  std::vector<std::string> texts;
  for (const auto& e : history["entries"]) texts.push_back(e["text"]);
  EXPECT_EQ(texts, std::vector<std::string>(copied.rbegin(), copied.rend()));
}

}  // namespace
}  // namespace ostrel::realtime_cog
