#include <gtest/gtest.h>

#include <sqlite3.h>

#include <fstream>
#include <regex>

#include <signal.h>

#include "core/text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/typed_request.hpp"

namespace ostrel::main {
namespace {

using nlohmann::json;
using testing::GeminiLivePeer;
namespace gl = testing::gemini_live;
using Trigger = GeminiLivePeer::Trigger;

TEST(TypedRequest, CallLines) {
  auto call = [](std::string name, json result, std::uint64_t ms) {
    return trace::TurnToolCall{std::move(name), json::object(), std::move(result), ms, std::nullopt, std::nullopt};
  };
  std::vector<trace::TurnToolCall> calls = {
      call("app.open", {{"ok", true}}, 412),
      call("browser.tabs.close_all", {{"ok", false}, {"error", "no browser"}}, 7),  // exactly 22 characters
      call("a.name.that.is.thirty.chars.x", {{"ok", false}, {"error", ""}}, 0),
      call("x.y", json("not an object"), 3),
      call("x.z", {{"ok", "true"}}, 3),
      call("file.read", {{"ok", false}, {"error", "file not found: password=hunter2.txt"}}, 2),
      // A risky call that waited for the user's Yes/No, which a typed request has no way to give.
      call("file.write", {{"ok", false}, {"needs_confirm", true}, {"summary", "file.write {\"path\":\"a.txt\"}"}}, 0),
      call("app.close", {{"ok", false}, {"error", ""}, {"summary", "Close refused: notepad is not running."}}, 2),
  };
  EXPECT_EQ(call_lines(calls), (std::vector<std::string>{
                                   "  [1] app.open               ok (412 ms)",
                                   "  [2] browser.tabs.close_all FAIL (7 ms)",
                                   "       error: no browser",
                                   "  [3] a.name.that.is.thirty.chars.x FAIL (0 ms)",
                                   "  [4] x.y                    FAIL (3 ms)",
                                   "  [5] x.z                    FAIL (3 ms)",
                                   "  [6] file.read              FAIL (2 ms)",
                                   "       error: file not found: password=<redacted-key>",
                                   "  [7] file.write             FAIL (0 ms)",
                                   "       needs confirmation, which a typed request cannot give",
                                   "  [8] app.close              FAIL (2 ms)",
                                   "       result: Close refused: notepad is not running.",
                               }));
  EXPECT_TRUE(call_lines({}).empty());
}

TEST(TypedRequest, TaskLinesLoseEveryLeadingTag) {
  EXPECT_EQ(strip_task_prefix("[TASK] [TASK] done"), "done");
  EXPECT_EQ(strip_task_prefix("[TASK] step 2 [TASK]"), "step 2 [TASK]");
  EXPECT_EQ(strip_task_prefix("plain"), "plain");
}

class TypedRequestProgram : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::ProcessResult run(const std::string& endpoint, std::map<std::string, std::optional<std::string>> env = {}) {
    testing::write_settings(home.path());
    env.try_emplace("USERPROFILE", home.path().string());
    env["GEMINI_LIVE_ENDPOINT"] = endpoint;
    env["NO_COLOR"] = "1";
    env.try_emplace("OSTREL_LOG", "off");
    return testing::run_process({testing::program_path(), "what", "did", "I", "do", "today"}, env);
  }
  std::filesystem::path state() const { return home.path() / ".ostrel"; }
};

TEST_F(TypedRequestProgram, AnswersPrintsAndRecordsTheTurn) {
  GeminiLivePeer peer;
  peer.script({{Trigger::UserText, {gl::output_transcription("Let me look. "),
                                    gl::tool_call({{"c1", "ambient_summary", json::object()}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Nothing yet today."), gl::turn_complete()}}});
  auto r = run(peer.endpoint());
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Timing numbers vary; everything else is fixed.
  std::string out = std::regex_replace(r.out, std::regex(R"(_us":\d+)"), R"(_us":N)");
  out = std::regex_replace(out, std::regex(R"(\(\d+ ms\))"), "(N ms)");
  EXPECT_EQ(out,
            "[Tamrivo] ready\n"
            "[Tamrivo] transcript: what did I do today\n"
            "##OSTREL_PERF##{\"e2e_us\":N,\"first_event_us\":N,\"first_fc_us\":N,\"first_text_us\":N,\"kind\":\"summary\","
            "\"mode\":\"text\",\"schema_serialize_us\":N,\"session_sent_us\":N,\"tool_count\":1,\"tool_total_us\":N,"
            "\"trace_write_us\":N,\"world_snapshot_us\":N,\"ws_connect_us\":N}\n"
            "##OSTREL_PERF##{\"eot_eager_us\":N,\"eot_final_us\":N,\"interrupt_ack_us\":N,"
            "\"interrupt_repair_applied\":false,\"kind\":\"feel\",\"mode\":\"text\",\"tts_ttfb_us\":N,"
            "\"vad_decision_us\":N}\n"
            "[Tamrivo] Let me look. Nothing yet today.\n"
            "  [1] ambient.summary        ok (N ms)\n");

  auto trace = testing::read_file(state() / "trace.jsonl");
  ASSERT_FALSE(trace.empty());
  auto record = json::parse(trace.substr(0, trace.find('\n')));
  EXPECT_EQ(record["transcript"], "what did I do today");
  EXPECT_EQ(record["stopped"], "final");
  EXPECT_EQ(record["final_speak"], "Let me look. Nothing yet today.");
  EXPECT_EQ(record["function_calls"][0]["name"], "ambient.summary");
  auto convo = testing::read_file(state() / "logs" / "conversation.log");
  EXPECT_NE(convo.find("what did I do today"), std::string::npos) << convo;
  EXPECT_NE(convo.find("Let me look. Nothing yet today."), std::string::npos) << convo;
  EXPECT_NE(testing::read_file(state() / "logs" / "interactions.log").find("ambient.summary"), std::string::npos);

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((state() / "ostrel.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT transcript, payload FROM trace_runs", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "what did I do today");
  EXPECT_EQ(json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 1))), record);
  EXPECT_EQ(sqlite3_step(st), SQLITE_DONE);
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// With a single worker thread the main thread still drives the request and blocking work stays off the
// worker, so the whole turn goes through.
TEST_F(TypedRequestProgram, OneWorkerThreadIsEnough) {
  GeminiLivePeer peer;
  peer.script({{Trigger::UserText, {gl::output_transcription("Let me look. "),
                                    gl::tool_call({{"c1", "ambient_summary", json::object()}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Nothing yet today."), gl::turn_complete()}}});
  auto r = run(peer.endpoint(), {{"OSTREL_WORKER_THREADS", "1"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[Tamrivo] Let me look. Nothing yet today.\n  [1] ambient.summary        ok ("), std::string::npos)
      << r.out;
  EXPECT_NE(testing::read_file(state() / "trace.jsonl").find("\"final_speak\":\"Let me look. Nothing yet today.\""),
            std::string::npos);
}

// A label with a clear-screen and a window-title change in it, echoed by tools, log lines and the reply: the
// console and the conversation logs show it as text, and no control character but the line feed reaches them.
TEST_F(TypedRequestProgram, ModelTextNeverDrivesTheTerminal) {
  const std::string label = "Tea\x1b[2J\x1b]0;owned\x07\r\xC2\x9B" "1m";
  GeminiLivePeer peer;
  peer.script({{Trigger::UserText, {gl::tool_call({{"c1", "time_timer", {{"seconds", 600}, {"label", label}}}})}},
               {Trigger::ToolResponse, {gl::tool_call({{"c2", "time_list", json::object()}})}},
               {Trigger::ToolResponse, {gl::tool_call({{"c3", "time_cancel", {{"label", "tea"}}}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Set " + label + "."), gl::turn_complete()}}});
  auto r = run(peer.endpoint(), {{"OSTREL_LOG", "debug"}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const auto conversation = testing::read_file(state() / "logs" / "conversation.log");
  const auto interactions = testing::read_file(state() / "logs" / "interactions.log");
  EXPECT_NE(conversation.find("Tamrivo: Set Tea[2J]0;owned1m."), std::string::npos) << conversation;
  for (const auto& [name, text] : {std::pair{"stdout", r.out}, std::pair{"stderr", r.err},
                                   std::pair{"conversation.log", conversation},
                                   std::pair{"interactions.log", interactions}}) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      const auto c = static_cast<unsigned char>(text[i]);
      const bool c1 = c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F &&
                      static_cast<unsigned char>(text[i + 1]) >= 0x80;
      EXPECT_TRUE((c >= 0x20 && c != 0x7F && !c1) || c == '\n')
          << name << " has byte " << int(c) << " at " << i << ":\n" << text;
    }
  }
  EXPECT_NE(r.out.find("[Tamrivo] Set Tea[2J]0;owned1m."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tool time.list ok in "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(Tea[2J]0;owned1m, "), std::string::npos) << r.out;
}

TEST_F(TypedRequestProgram, SilentModelFailsWithTheTimeout) {
  GeminiLivePeer peer;
  auto r = run(peer.endpoint(), {{"OSTREL_TEXT_TURN_DEADLINE_MS", "300"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "[Tamrivo] ready\n[Tamrivo] transcript: what did I do today\n");
  // Labelled by what failed: the turn, not the start.
  EXPECT_EQ(r.err, "[Tamrivo] fatal [turn]: text-mode turn timed out after 60s\n");
  EXPECT_NE(testing::read_file(state() / "logs" / "startup_error.log")
                .find("] FATAL [turn] text-mode turn timed out after 60s\n"),
            std::string::npos);
}

// A turn whose program ends while the document parser runs, by its fatal error, SIGTERM or Ctrl+C: the parser,
// what it started, and the copy of the document made for it end with the program.
TEST_F(TypedRequestProgram, EveryEndDuringAParseLeavesNoParserAndNoCopy) {
  const struct {
    const char* name;
    int signal;  // 0: the turn's own deadline ends the program with its fatal error
  } cases[] = {{"fatal error", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir bin;
    const auto lit = bin.path() / "lit";
    // Its input is the copy: the parser says whether it was there.
    testing::write_file(lit, "#!/bin/sh\n[ -f \"$2\" ] && echo copied > '" + (bin.path() / "copy").string() +
                                 "'\nsleep 600 &\necho $! > '" + (bin.path() / "grandchild").string() + "'\necho $$ > '" +
                                 (bin.path() / "child").string() + "'\nwait\n");
    std::filesystem::permissions(lit, std::filesystem::perms::owner_all);
    testing::write_file(state() / "state" / "liteparse.json",
                        json{{"status", "installed"}, {"lit_path", lit.string()}, {"version", "1.5.3"},
                             {"installed_at_unix", 1700000000}, {"last_check_unix", 1700000000}}
                            .dump());
    testing::write_file(home.path() / "Documents" / "r.pdf", "%PDF");
    testing::write_settings(home.path());
    GeminiLivePeer peer;
    peer.script({{Trigger::UserText, {gl::tool_call({{"c1", "doc_parse", {{"path", "~/Documents/r.pdf"}}}})}}});
    testing::EnvChanges env{{"USERPROFILE", home.path().string()}, {"GEMINI_LIVE_ENDPOINT", peer.endpoint()},
                            {"NO_COLOR", "1"}, {"OSTREL_LOG", "off"}, {"OSTREL_LITEPARSE_INSTALL", "0"},
                            // Long enough for the parser to have started on a loaded machine; the model never
                            // answers the call.
                            {"OSTREL_TEXT_TURN_DEADLINE_MS", c.signal ? "120000" : "10000"}};
    testing::ChildProcess program({testing::program_path(), "what", "did", "I", "do", "today"}, env);
    const auto child_file = bin.path() / "child";
    const auto grandchild_file = bin.path() / "grandchild";
    if (c.signal) {
      // The parser writes its own pid last: once that is there, both are, and the signal cannot cut in between.
      ASSERT_TRUE(testing::eventually([&] { return !text::trim(testing::read_file(child_file)).empty(); }))
          << "the parser never started:\n" << program.out() << program.err();
      program.signal(c.signal);
    }
    auto r = program.wait(60000);
    if (c.signal) {
      EXPECT_EQ(r.signal, c.signal) << r.exit_code << r.out << r.err;
    } else {
      EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
      EXPECT_NE(r.err.find("fatal [turn]: text-mode turn timed out"), std::string::npos) << r.err;
    }
    const auto child = text::trim(testing::read_file(child_file));
    const auto grandchild = text::trim(testing::read_file(grandchild_file));
    ASSERT_FALSE(child.empty()) << "the parser never started:\n" << r.out << r.err;
    ASSERT_FALSE(grandchild.empty());
    EXPECT_EQ(testing::read_file(bin.path() / "copy"), "copied\n");
    // The kill was sent before the exit; its delivery takes a moment.
    EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(child) && testing::process_gone(grandchild); }))
        << "still running: " << child << " " << grandchild;
    for (const auto& pid : {child, grandchild})
      if (!testing::process_gone(pid)) ::kill(std::stoi(pid), SIGKILL);
    std::vector<std::string> left;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(state() / "cache" / "parsed", ec))
      left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{}) << "left in the parse cache";
    std::filesystem::remove_all(state());
  }
}

// Run straight from a Linux shell, which sets HOME and no USERPROFILE: the state is kept in ~/.ostrel, where the
// settings came from, and nothing warns about it.
TEST_F(TypedRequestProgram, AShellWithOnlyHomeKeepsTheStateInHome) {
  GeminiLivePeer peer;
  peer.script({{Trigger::UserText, {gl::tool_call({{"c1", "notes_add", {{"text", "buy milk"}}}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Noted."), gl::turn_complete()}}});
  auto r = run(peer.endpoint(), {{"USERPROFILE", std::nullopt}, {"HOME", home.path().string()}, {"OSTREL_LOG", "warn"}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(" WARN "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  [1] notes.add              ok"), std::string::npos) << r.out;
  for (const char* kept : {"ostrel.db", "trace.jsonl", "logs/conversation.log", "logs/interactions.log", "notes.jsonl"})
    EXPECT_TRUE(std::filesystem::is_regular_file(state() / kept)) << kept;
  EXPECT_NE(testing::read_file(state() / "notes.jsonl").find("buy milk"), std::string::npos);
}

// With no profile folder at all the run says so once, whatever would have been written.
TEST_F(TypedRequestProgram, NoProfileFolderIsSaidOnce) {
  GeminiLivePeer peer;
  peer.script({{Trigger::UserText, {gl::tool_call({{"c1", "notes_add", {{"text", "buy milk"}}}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Noted."), gl::turn_complete()}}});
  auto r = run(peer.endpoint(), {{"USERPROFILE", std::nullopt}, {"HOME", std::nullopt}, {"OSTREL_LOG", "warn"}});
  const std::string said = "WARN ostrel::boot: no profile folder (USERPROFILE, or HOME on Linux, names none): this "
                           "run keeps no database, trace, logs or notes\n";
  const auto at = r.out.find(said);
  EXPECT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(said, at + 1), std::string::npos) << r.out;
}

// The caches fill while the turn is still waiting for the model.
TEST_F(TypedRequestProgram, WarmsTheCachesWhileTheModelHoldsItsReply) {
  GeminiLivePeer peer;
  testing::write_settings(home.path());
  testing::ChildProcess child({testing::program_path(), "how", "is", "my", "machine"},
                              {{"USERPROFILE", home.path().string()},
                               {"GEMINI_LIVE_ENDPOINT", peer.endpoint()},
                               {"NO_COLOR", "1"},
                               {"OSTREL_LOG", "off"}});
  const auto cache = state() / "cache";
  const bool warm = testing::eventually([&] {
    for (auto name : {"network_snapshot.json", "sys_status.json", "media_sessions.json", "process_sample.bin",
                      "apps_list.json"})
      if (!std::filesystem::exists(cache / name)) return false;
    return true;
  });
  EXPECT_TRUE(warm);
  // The reply goes out once the request has arrived.
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& m : peer.client_messages())
      if (m.find("\"turnComplete\":true") != std::string::npos) return true;
    return false;
  }));
  peer.send(gl::output_transcription("All fine."));
  peer.send(gl::turn_complete());
  auto r = child.wait(60000);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("[Tamrivo] All fine.\n"), std::string::npos) << r.out;
}

TEST_F(TypedRequestProgram, UnreachableServiceIsFatal) {
  auto r = run("ws://127.0.0.1:1/ws");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with("[Tamrivo] fatal [connect]: open voice session: ")) << r.err;
  EXPECT_EQ(r.err.find("local-peer-key"), std::string::npos) << "the key never reaches an error text";
}

}  // namespace
}  // namespace ostrel::main
