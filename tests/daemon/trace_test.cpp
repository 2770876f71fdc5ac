#include <gtest/gtest.h>

#include <sys/file.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "tests/support/fake_store.hpp"
#include "tests/support/files.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/convo_log.hpp"
#include "daemon/trace.hpp"
#include "core/kit/async.hpp"
#include "daemon/tools/desktop/undo.hpp"
#include "daemon/tools/files/notes.hpp"

namespace ostrel::trace {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using testing::read_file;
using testing::write_file;

TurnToolCall call(std::string name, const char* args, const char* result, std::uint64_t latency,
                  std::optional<std::string> verify) {
  return {std::move(name), json::parse(args), json::parse(result), latency, std::move(verify), std::nullopt};
}

class TraceTest : public testing::SimTest {
 protected:
  TraceTest() {
    clock->set_now_ms(1772874300123);  // 2026-03-07T09:05:00.123Z
    kit::set_clock(clock);
  }
  ~TraceTest() override {
    kit::set_clock(nullptr);
    set_tutor_lookup(nullptr);
  }
  void settle_writes() { kit::run_sync(settle()); }
  fs::path trace_file() const { return state_dir() / "trace.jsonl"; }
  fs::path log_file(const char* name) const { return state_dir() / "logs" / name; }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  testing::ScopedEnv user{"OSTREL_USER_NAME", " Dana "};
  world_model::WorldModel world;
};

TEST_F(TraceTest, FinishedTurnGolden) {
  record_turn(world, "open notepad and read my notes",
              {call("app.open", R"({"name":"notepad"})", R"({"ok":true,"action":"opened notepad","verified":"ok"})",
                    812, "ok"),
               call("file.read", R"({"path":"C:\\notes\\a.txt"})",
                    R"({"ok":false,"error":"tool error: bad params: no such file"})", 3, std::nullopt)},
              "Notepad is open; the notes file is missing.", "final");
  settle_writes();
  EXPECT_EQ(read_file(trace_file()),
            R"({"final_speak":"Notepad is open; the notes file is missing.","function_calls":[)"
            R"({"args":{"name":"notepad"},"latency_ms":812,"name":"app.open",)"
            R"("result":{"action":"opened notepad","ok":true,"verified":"ok"},"verify":"ok"},)"
            R"({"args":{"path":"C:\\notes\\a.txt"},"latency_ms":3,"name":"file.read",)"
            R"("result":{"error":"tool error: bad params: no such file","ok":false},"verify":null}],)"
            R"("ok":false,"steps":[],"stopped":"final","transcript":"open notepad and read my notes",)"
            R"("ts":"2026-03-07T09:05:00Z","tutor_goal":null,"tutor_session_id":null})"
            "\n");
  EXPECT_EQ(read_file(log_file("conversation.log")),
            "[2026-03-07T09:05:00Z] Dana: open notepad and read my notes\n"
            "[2026-03-07T09:05:00Z] Tamrivo: Notepad is open; the notes file is missing.\n");
  EXPECT_EQ(read_file(log_file("interactions.log")),
            "── [2026-03-07T09:05:00Z] turn — final (errors) ──\n"
            "  Dana: open notepad and read my notes\n"
            "  → app.open({\"name\":\"notepad\"})  [812 ms]  ok — opened notepad  [verify: ok]\n"
            "  → file.read({\"path\":\"C:\\\\notes\\\\a.txt\"})  [3 ms]  FAILED — tool error: bad params: no such file\n"
            "  Tamrivo: Notepad is open; the notes file is missing.\n"
            "\n");
}

TEST_F(TraceTest, CancelledTurnGolden) {
  record_cancelled_turn(world, "  play some jazz\n", {call("media.play", "{}", R"({"ok":true})", 40, "skipped")});
  settle_writes();
  EXPECT_EQ(read_file(trace_file()),
            R"({"cancel_reason":"barge_in","function_calls":[{"args":{},"latency_ms":40,"name":"media.play",)"
            R"("result":{"ok":true},"verify":"skipped"}],"ok":false,"steps":[],"stopped":"cancelled",)"
            R"("transcript":"  play some jazz\n","ts":"2026-03-07T09:05:00Z"})"
            "\n");
  EXPECT_EQ(read_file(log_file("conversation.log")), "[2026-03-07T09:05:00Z] Dana: play some jazz\n");
  EXPECT_EQ(read_file(log_file("interactions.log")),
            "── [2026-03-07T09:05:00Z] turn — cancelled: barge_in (errors) ──\n"
            "  Dana: play some jazz\n"
            "  → media.play({})  [40 ms]  ok  [verify: skipped]\n"
            "\n");
}

TEST_F(TraceTest, TurnsAppendAndCarryTheTutorSession) {
  record_turn(world, "", {}, "", "final");
  settle_writes();
  set_tutor_lookup([] { return std::optional<TutorMark>(TutorMark{"learn pivot tables", "tut-7"}); });
  clock->advance(std::chrono::milliseconds(61'000));
  record_turn(world, "next step", {}, "Click Insert.", "step_failed");
  settle_writes();

  std::istringstream lines(read_file(trace_file()));
  std::string first, second, extra;
  std::getline(lines, first);
  std::getline(lines, second);
  EXPECT_FALSE(std::getline(lines, extra));
  EXPECT_EQ(first,
            R"({"final_speak":"","function_calls":[],"ok":true,"steps":[],"stopped":"final","transcript":"",)"
            R"("ts":"2026-03-07T09:05:00Z","tutor_goal":null,"tutor_session_id":null})");
  EXPECT_EQ(second,
            R"({"final_speak":"Click Insert.","function_calls":[],"ok":true,"steps":[],"stopped":"step_failed",)"
            R"("transcript":"next step","ts":"2026-03-07T09:06:01Z","tutor_goal":"learn pivot tables",)"
            R"("tutor_session_id":"tut-7"})");
  // The empty turn wrote no conversation line but still a block of its own.
  EXPECT_EQ(read_file(log_file("conversation.log")),
            "[2026-03-07T09:06:01Z] Dana: next step\n[2026-03-07T09:06:01Z] Tamrivo: Click Insert.\n");
  EXPECT_EQ(read_file(log_file("interactions.log")),
            "── [2026-03-07T09:05:00Z] turn — final ──\n\n"
            "── [2026-03-07T09:06:01Z] turn — step_failed ──\n  Dana: next step\n  Tamrivo: Click Insert.\n\n");
}

TEST_F(TraceTest, EveryTurnIsAlsoATraceRunInTheStore) {
  auto store = std::make_shared<testing::FakeStore>();
  world_model::attach_store(world, store);
  record_turn(world, "what time is it", {}, "Ten past nine.", "final");
  record_cancelled_turn(world, "stop", {});
  settle_writes();
  auto rows = [&] {
    std::lock_guard lock(store->mu);
    return store->trace_runs;
  };
  while (rows().size() < 2) std::this_thread::yield();  // the store writes run on their own tasks
  // The two file writes may land in either order; each row carries its own line.
  auto line_of = [&](std::string_view transcript) {
    std::istringstream in(read_file(trace_file()));
    for (std::string line; std::getline(in, line);)
      if (line.find(fmt::format(R"("transcript":"{}")", transcript)) != std::string::npos) return line;
    return std::string();
  };
  auto got = rows();
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.transcript < b.transcript; });
  EXPECT_EQ(got[0], (world_model::TraceRunRow{1772874300123, "stop", line_of("stop")}));
  EXPECT_EQ(got[1], (world_model::TraceRunRow{1772874300123, "what time is it", line_of("what time is it")}));
  EXPECT_TRUE(got[0].payload.starts_with(R"({"cancel_reason":"barge_in")"));
}

// The undo and media tools take the last record by its place in the file: turns recorded one right after
// another, finished and cut ones mixed, land in the order they were recorded, in the trace and in the logs.
TEST_F(TraceTest, RecordsLandInTheOrderTheTurnsEnded) {
  constexpr int kTurns = 60;
  for (int i = 0; i < kTurns; ++i) {
    if (i % 3 == 0) {
      record_cancelled_turn(world, fmt::format("turn {}", i), {});
    } else {
      record_turn(world, fmt::format("turn {}", i), {}, "ok", "final");
    }
  }
  settle_writes();
  std::vector<std::string> traced, logged;
  std::istringstream trace(read_file(trace_file()));
  for (std::string line; std::getline(trace, line);) traced.push_back(json::parse(line)["transcript"].get<std::string>());
  std::istringstream convo(read_file(log_file("conversation.log")));
  for (std::string line; std::getline(convo, line);)
    if (auto at = line.find("Dana: "); at != std::string::npos) logged.push_back(line.substr(at + 6));
  std::vector<std::string> want;
  for (int i = 0; i < kTurns; ++i) want.push_back(fmt::format("turn {}", i));
  EXPECT_EQ(traced, want);
  EXPECT_EQ(logged, want);
}

TEST(TurnOk, EveryResultMustSayOkTrue) {
  struct Case {
    std::vector<const char*> results;
    bool ok;
  } cases[] = {
      {{}, true},
      {{R"({"ok":true})", R"({"ok":true,"action":"x"})"}, true},
      {{R"({"ok":true})", R"({"ok":false})"}, false},
      {{R"({"action":"x"})"}, false},
      {{R"({"ok":"true"})"}, false},
      {{"[true]"}, false},
      {{"null"}, false},
  };
  for (const auto& c : cases) {
    std::vector<TurnToolCall> calls;
    for (auto r : c.results) calls.push_back(call("t.x", "{}", r, 1, std::nullopt));
    EXPECT_EQ(turn_ok(calls), c.ok) << ::testing::PrintToString(c.results);
  }
}

TEST(ConvoLog, CallLines) {
  std::string e = "\u00e9";
  std::string args200 = R"({"t":")" + std::string(192, 'a') + R"("})";
  std::string args203 = R"({"t":")" + std::string(193, 'a') + e + R"("})";  // é at bytes 199 and 200
  struct Case {
    const char* what;
    TurnToolCall c;
    std::string line;
  } cases[] = {
      {"ok without action", call("a.b", "{}", R"({"ok":true})", 5, std::nullopt), "  → a.b({})  [5 ms]  ok\n"},
      {"failed without error member", call("a.b", "{}", R"({"ok":false})", 5, ""),
       "  → a.b({})  [5 ms]  FAILED — (no message)\n"},
      {"failed with empty error", call("a.b", "{}", R"({"ok":false,"error":""})", 5, std::nullopt),
       "  → a.b({})  [5 ms]  FAILED — (no message)\n"},
      {"result not an object", call("a.b", "{}", "\"done\"", 5, std::nullopt),
       "  → a.b({})  [5 ms]  FAILED — (no message)\n"},
      {"empty object", call("a.b", "{}", "{}", 5, std::nullopt), "  → a.b({})  [5 ms]  FAILED — (no message)\n"},
      {"ok as text is not ok", call("a.b", "{}", R"({"ok":"true","action":"x","error":"e"})", 5, std::nullopt),
       "  → a.b({})  [5 ms]  FAILED — e\n"},
      {"action that is not text", call("a.b", "{}", R"({"ok":true,"action":7})", 5, std::nullopt),
       "  → a.b({})  [5 ms]  ok\n"},
      {"arguments of exactly the limit stay whole", {"a.b", json::parse(args200), json::parse(R"({"ok":true})"), 5, {}, {}},
       "  → a.b(" + args200 + ")  [5 ms]  ok\n"},
      {"arguments over the limit cut on a character boundary",
       {"a.b", json::parse(args203), json::parse(R"({"ok":true})"), 5, {}, {}},
       "  → a.b(" + args203.substr(0, 199) + "…)  [5 ms]  ok\n"},
      {"arguments in key order", call("a.b", R"({"z":1,"a":null})", R"({"ok":true})", 5, std::nullopt),
       "  → a.b({\"a\":null,\"z\":1})  [5 ms]  ok\n"},
      // An error that echoes a credential is masked as the arguments are.
      {"error echoing a credential", call("app.focus", R"({"appName":"password=APPF3333"})",
                                           R"({"ok":false,"error":"No visible window for password=APPF3333."})", 5,
                                           std::nullopt),
       "  → app.focus({\"appName\":\"password=<redacted-key>\"})  [5 ms]  FAILED — No visible window for "
       "password=<redacted-key>\n"},
      // The result keeps the user's name whole for the model; the line shows it masked.
      {"action echoing a credential", call("file.rename", R"({"newName":"a.txt"})",
                                            R"({"ok":true,"action":"Renamed password=hunter2.txt to a.txt."})", 5,
                                            std::nullopt),
       "  → file.rename({\"newName\":\"a.txt\"})  [5 ms]  ok — Renamed password=<redacted-key> to a.txt.\n"},
  };
  ASSERT_EQ(args200.size(), 200u);
  ASSERT_EQ(args203.size(), 203u);
  for (const auto& c : cases) {
    auto texts = convo_log::build_texts("T", "You", "", {c.c}, "", true, "final");
    EXPECT_EQ(texts.interactions, "── [T] turn — final ──\n" + c.line + "\n") << c.what;
  }
}

// The model reads the user's texts whole and may quote a credential back; what was said and answered is logged
// with it masked.
TEST(ConvoLog, UtterancesQuotingACredentialAreMasked) {
  auto texts = convo_log::build_texts("T", "Dana", "copy token: ab12cd34ef", {}, "Copied password=hunter2 for you.",
                                      true, "final");
  EXPECT_EQ(texts.conversation,
            "[T] Dana: copy token: <redacted-key>\n[T] Tamrivo: Copied password=<redacted-key> for you.\n");
  EXPECT_EQ(texts.interactions.find("hunter2"), std::string::npos) << texts.interactions;
  EXPECT_EQ(texts.interactions.find("ab12cd34ef"), std::string::npos) << texts.interactions;
}

// A record is one line: a line feed inside what was said or answered shows as an escape, so no text can start a
// record of its own.
TEST(ConvoLog, UtterancesAreTrimmedAndEachRecordIsOneLine) {
  auto texts = convo_log::build_texts("T", "Dana", " \tfirst line\nsecond line \n", {}, "\n ok then  ", true, "final");
  EXPECT_EQ(texts.conversation, "[T] Dana: first line\\nsecond line\n[T] Tamrivo: ok then\n");
  EXPECT_EQ(texts.interactions, "── [T] turn — final ──\n  Dana: first line\\nsecond line\n  Tamrivo: ok then\n\n");
  const std::string forged = "lf\n2026-01-01T00:00:00.000000Z  INFO ostrel::security: FORGED LINE";
  trace::TurnToolCall timer{"time.timer", {{"label", forged}}, {{"ok", true}, {"action", "timer set: " + forged}}, 1, forged,
                              std::nullopt};
  texts = convo_log::build_texts("T", "Dana\nINFO x", forged, {timer}, forged, true, "final\nINFO x");
  for (const auto* text : {&texts.conversation, &texts.interactions}) {
    std::istringstream lines(*text);
    for (std::string line; std::getline(lines, line);) EXPECT_FALSE(line.starts_with("2026-")) << *text;
  }
  EXPECT_NE(texts.interactions.find("timer set: lf\\n2026-01-01T00:00:00.000000Z  INFO ostrel::security: FORGED LINE"),
            std::string::npos)
      << texts.interactions;
}

TEST(ConvoLog, UserLabel) {
  struct Case {
    std::optional<std::string_view> value;
    const char* label;
  } cases[] = {
      {std::nullopt, "You"}, {"", "You"},         {"   ", "You"},           {" Dana ", "Dana"},
      {"Ana María", "Ana María"}, {"\xff\xfe", "You"}, {"\u00a0Li\u3000", "Li"},
  };
  for (const auto& c : cases) EXPECT_EQ(convo_log::user_label_from(c.value), c.label);
}

TEST(UtcTimestamp, WholeSecondsAndEpochFloor) {
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  struct Case {
    std::int64_t ms;
    const char* text;
  } cases[] = {
      {1772874300999, "2026-03-07T09:05:00Z"},
      {0, "1970-01-01T00:00:00Z"},
      {-5000, "1970-01-01T00:00:00Z"},
      {951782400000, "2000-02-29T00:00:00Z"},
  };
  for (const auto& c : cases) {
    clock->set_now_ms(c.ms);
    EXPECT_EQ(utc_timestamp(), c.text);
  }
  kit::set_clock(nullptr);
}

TEST_F(TraceTest, NothingIsWrittenWithoutAnAbsoluteProfile) {
  // Unset, empty and relative all leave the profile unresolved: nothing lands below the working folder either.
  testing::TempDir work;
  const auto old_cwd = fs::current_path();
  fs::current_path(work.path());
  for (const char* value : {static_cast<const char*>(nullptr), "", "relative/dir"}) {
    testing::ScopedProfileEnv profile(value);
    log::Capture logs;
    record_turn(world, "hello", {}, "hi", "final");
    record_cancelled_turn(world, "stop", {});
    settle_writes();
    const std::string name = value ? "\"" + std::string(value) + "\"" : std::string("unset");
    EXPECT_FALSE(fs::exists(state_dir())) << name;
    EXPECT_TRUE(fs::is_empty(work.path())) << name;
    EXPECT_TRUE(logs.lines().empty()) << name << ": " << ::testing::PrintToString(logs.lines());
  }
  fs::current_path(old_cwd);
}

TEST_F(TraceTest, WriteFailuresAreLoggedAndTheOtherFilesStillWritten) {
  fs::create_directories(trace_file());  // a folder where the trace should be
  fs::create_directories(log_file("conversation.log"));
  log::Capture logs;
  record_turn(world, "hello", {}, "hi", "final");
  record_cancelled_turn(world, "stop", {});
  settle_writes();
  auto lines = ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("WARN ostrel::trace: write to " + trace_file().string() + " failed: ")) << lines;
  EXPECT_TRUE(logs.contains("WARN ostrel::trace: write cancel to " + trace_file().string() + " failed: ")) << lines;
  EXPECT_TRUE(logs.contains("WARN ostrel::log: write conversation.log failed: ")) << lines;
  EXPECT_NE(read_file(log_file("interactions.log")).find("  Dana: stop\n"), std::string::npos);
}

TEST_F(TraceTest, ARecordThatCannotBeWrittenAsJsonLeavesOnlyTheLogs) {
  auto store = std::make_shared<testing::FakeStore>();
  world_model::attach_store(world, store);
  log::Capture logs;
  record_turn(world, "caf\xe9", {}, "ok", "final");  // not UTF-8
  record_cancelled_turn(world, "caf\xe9", {});
  settle_writes();
  auto lines = ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(logs.contains("WARN ostrel::trace: serialize failed: ")) << lines;
  EXPECT_TRUE(logs.contains("WARN ostrel::trace: serialize cancel failed: ")) << lines;
  EXPECT_FALSE(fs::exists(trace_file()));
  EXPECT_TRUE(store->calls().empty()) << "no trace run either";
  // The two turns' blocks may land in either order. The logs hold text: the stray byte reads as U+FFFD.
  auto conversation = read_file(log_file("conversation.log"));
  EXPECT_NE(conversation.find("[2026-03-07T09:05:00Z] Dana: caf\uFFFD\n[2026-03-07T09:05:00Z] Tamrivo: ok\n"),
            std::string::npos);
  EXPECT_EQ(std::count(conversation.begin(), conversation.end(), '\n'), 3);
  EXPECT_NE(read_file(log_file("interactions.log")).find("── [2026-03-07T09:05:00Z] turn — final ──\n  Dana: caf\uFFFD\n  Tamrivo: ok\n\n"),
            std::string::npos);
}

// Every file of records the program appends to: an append that the disk cuts short leaves nothing of itself,
// and the record after it stands on a line of its own.
TEST_F(TraceTest, AFullDiskLeavesEveryRecordWhole) {
  auto notes_add = std::make_shared<actuator::notes::NotesAddTool>(tools::ToolSpec{"notes.add", "", json::object(), false});
  auto add_note = [&](const std::string& text) {
    auto added = kit::run_sync([](std::shared_ptr<tools::Tool> tool, json params) -> kit::Task<tools::ToolResult> {
      tools::ToolContext ctx;
      co_return co_await tool->call(params, ctx);
    }(notes_add, json{{"text", text}}));
    (void)added;
  };
  struct Case {
    const char* file;
    fs::path path;
    std::function<void(const std::string&)> append;
    bool json_lines;
  } cases[] = {
      {"trace", trace_file(),
       [&](const std::string& t) {
         record_turn(world, t, {}, "ok", "final");
         settle_writes();
       },
       true},
      {"conversation log", log_file("conversation.log"), [](const std::string& t) { convo_log::append("conversation.log", t + "\n"); },
       false},
      {"notes", state_dir() / "notes.jsonl", add_note, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    fs::remove(c.path);  // a turn's trace record writes the conversation log as well
    c.append("first");
    const auto before = fs::file_size(c.path);
    {
      // Room for part of the next record only.
      testing::DiskFullAt full(before + 300);
      c.append(std::string(613, 'x'));
    }
    EXPECT_EQ(fs::file_size(c.path), before) << "part of the cut record stayed";
    c.append("third");
    const auto text = read_file(c.path);
    std::istringstream in(text);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line); ++lines) {
      EXPECT_EQ(line.find("xxx"), std::string::npos) << line;
      if (c.json_lines) {
        EXPECT_TRUE(json::accept(line)) << line;
      }
    }
    EXPECT_EQ(lines, 2u) << text;
    EXPECT_TRUE(text.ends_with("\n"));
  }
}

// 100-byte lines numbered from 0.
std::string numbered_lines(std::size_t count) {
  std::string out;
  out.reserve(count * 100);
  for (std::size_t i = 0; i < count; ++i) {
    auto head = fmt::format("line {:06} ", i);
    out += head + std::string(99 - head.size(), '.') + "\n";
  }
  return out;
}

TEST_F(TraceTest, TrimBoundary) {
  // 83885 lines of 100 bytes = 8,388,500 bytes; one more line of 108 or 109 bytes lands on or just past 8 MiB.
  const auto base = numbered_lines(83885);
  struct Case {
    std::size_t last_line;
    std::uintmax_t size_after;
    std::string first_line;
  } cases[] = {
      {108, 8'388'608, base.substr(0, 99)},
      // Past the limit: 8,388,609 - 4 MiB = 4,194,305 falls inside line 41943, which is dropped whole.
      {109, 4'194'209, base.substr(4'194'400, 99)},
  };
  for (const auto& c : cases) {
    write_file(trace_file(), base);
    ASSERT_TRUE(append_line(trace_file(), std::string(c.last_line - 1, 'z')));
    EXPECT_EQ(fs::file_size(trace_file()), c.size_after);
    auto content = read_file(trace_file());
    EXPECT_EQ(content.substr(0, content.find('\n')), c.first_line);
    EXPECT_TRUE(content.ends_with(std::string(c.last_line - 1, 'z') + "\n"));
    EXPECT_FALSE(fs::exists(state_dir() / "trace.jsonl.tmp"));
  }
}

// The trim keeps whole lines and never empties the file: a newest line longer than the tail stays, alone.
TEST_F(TraceTest, TrimKeepsTheNewestLineWholeHoweverLong) {
  const std::string older = "older line\n";
  const std::string fits(kKeptTail - 1, 'f');  // with its line feed exactly the kept tail
  const std::string huge(5'000'000, 'h');
  struct Case {
    const char* what;
    std::string content;
    std::string kept;
  } cases[] = {
      {"a newest line longer than the tail", older + older + huge + "\n", huge + "\n"},
      {"the same without its line feed", older + huge, huge},
      {"a line starting exactly where the tail does", older + fits + "\n", fits + "\n"},
      {"one line without any line break", huge, huge},
  };
  for (const auto& c : cases) {
    write_file(trace_file(), c.content);
    ASSERT_TRUE(trim_to_tail(trace_file())) << c.what;
    const auto got = read_file(trace_file());
    EXPECT_EQ(got.size(), c.kept.size()) << c.what;
    EXPECT_TRUE(got == c.kept) << c.what;
  }
}

std::vector<json> trace_records(const std::string& content) {
  std::vector<json> out;
  std::istringstream in(content);
  for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
  return out;
}

// A turn far larger than the file may hold (twelve big listings, one 10-MB clipboard text) is written cut and
// marked, as valid JSON within what undo and the media hint read back, and the turns before it stay.
TEST_F(TraceTest, AHugeTurnIsWrittenCutAndKeepsTheTurnsBeforeIt) {
  json listing = json::array();
  for (int i = 0; i < 4000; ++i) {
    const auto name = fmt::format("holiday photo {:05} taken on the beach at sunset.jpg", i);
    listing.push_back({{"name", name}, {"path", "C:\\Users\\Dana\\Pictures\\Holiday 2026\\" + name}, {"size", 123456}});
  }
  std::vector<TurnToolCall> listings;
  for (int i = 0; i < 12; ++i) {
    auto c = call("file.list", R"({"path":"C:\\Photos"})", R"({"ok":true,"data":{"_oversize":true}})", 40, "skipped");
    c.full_data = json{{"files", listing}};
    listings.push_back(std::move(c));
  }
  auto clip = call("clipboard.write", "{}", R"({"ok":true,"data":{"previous_clipboard":"before"}})", 9, "ok");
  clip.args = json{{"text", std::string(10'485'760, 'c')}};
  struct Case {
    const char* what;
    std::vector<TurnToolCall> calls;
  } cases[] = {{"twelve listings", listings}, {"a 10-MB clipboard text", {clip}}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(trace_file());
    record_turn(world, "delete the milk note",
                {call("notes.delete", R"({"id":"n1"})", R"({"ok":true,"data":{"deleted_body":"milk"}})", 5, "skipped")},
                "Deleted.", "final");
    settle_writes();
    const std::string before = read_file(trace_file());
    record_turn(world, "list my photos", c.calls, "Done.", "final");
    settle_writes();

    const std::string after = read_file(trace_file());
    ASSERT_TRUE(after.starts_with(before)) << "the earlier turn is gone";
    const std::string line = after.substr(before.size());
    EXPECT_LE(line.size(), kMaxRecordBytes + 1);
    EXPECT_TRUE(line.starts_with(R"({"final_speak":"Done.")"));
    auto records = trace_records(after);
    ASSERT_EQ(records.size(), 2u);
    const json& cut = records[1];
    EXPECT_GT(cut["truncated_from_bytes"].get<std::size_t>(), kTrimThreshold);
    ASSERT_EQ(cut["function_calls"].size(), c.calls.size());
    for (const auto& f : cut["function_calls"]) {
      EXPECT_EQ(f["result"]["ok"], true) << "the envelope the model saw is kept";
      if (f.contains("full_data")) {
        EXPECT_EQ(f["full_data"]["_cut"], true);
      }
    }
    if (c.calls.size() == 1) {
      EXPECT_EQ(cut["function_calls"][0]["args"]["text"].get<std::string>().size(), kCutStringBytes);
    }

    // What the trace's readers read back holds the newest record whole.
    auto tail = actuator::undo::read_tail(trace_file());
    ASSERT_TRUE(tail);
    EXPECT_TRUE(tail->ends_with(line));
    EXPECT_EQ(json::parse(line), cut);
  }
}

TEST_F(TraceTest, LogTrimGoesThroughItsOwnTemporaryName) {
  const auto base = numbered_lines(83885);
  for (bool blocked : {true, false}) {
    SCOPED_TRACE(blocked ? "temporary name taken" : "temporary name free");
    write_file(log_file("conversation.log"), base);
    auto tmp = log_file("conversation.jsonl.tmp");
    if (blocked) fs::create_directories(tmp);  // the trim cannot write there and leaves the log as it was
    convo_log::append("conversation.log", std::string(200, 'c') + "\n");
    EXPECT_EQ(fs::file_size(log_file("conversation.log")), blocked ? 8'388'701u : 4'194'301u);
    fs::remove_all(tmp);
  }
}

// Writers in two other processes and in this one append numbered lines while the file crosses the trim
// threshold at least twice. A line may only leave the file through a trim, which drops the oldest lines, so
// each writer's surviving lines must be an unbroken run that ends with its last line. A line appended while
// a trim sits between its read and its rename would show as a gap.
TEST_F(TraceTest, ConcurrentAppendsAcrossTrimsLoseNoLine) {
  const auto path = state_dir() / "logs" / "interactions.log";
  write_file(path, numbered_lines(83000));  // 8,300,000 bytes: the first trim comes soon
  constexpr int kLines = 2000;
  // An append may give up at its lock deadline on a loaded machine; it then reports the failure, and its line
  // is the one gap allowed. Shared with the children, which record theirs here too.
  auto* failed = static_cast<bool*>(
      ::mmap(nullptr, 5 * kLines, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(failed, MAP_FAILED);
  std::memset(failed, 0, 5 * kLines);
  auto writer = [&](int id) {
    for (int i = 0; i < kLines; ++i) {
      auto head = fmt::format("w{} {:05} ", id, i);
      if (!append_locked(path, head + std::string(999 - head.size(), '#') + "\n")) failed[id * kLines + i] = true;
    }
  };
  std::vector<pid_t> children;
  for (int id = 1; id <= 2; ++id) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      writer(id);
      ::_exit(0);
    }
    children.push_back(pid);
  }
  std::thread a([&] { writer(3); });
  std::thread b([&] { writer(4); });
  a.join();
  b.join();
  for (auto pid : children) {
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  std::map<int, std::vector<int>> seen;
  std::istringstream in(read_file(path));
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("line ")) {
      EXPECT_EQ(line.size(), 99u);
      continue;
    }
    ASSERT_EQ(line.size(), 999u) << "a whole line, never two mixed";
    seen[line[1] - '0'].push_back(std::stoi(line.substr(3, 5)));
  }
  EXPECT_LE(fs::file_size(path), kTrimThreshold);
  EXPECT_FALSE(seen.empty());
  for (int id = 1; id <= 4; ++id) {
    SCOPED_TRACE(id);
    const auto& nums = seen[id];
    if (nums.empty()) continue;  // a writer that finished early may have been trimmed away whole
    auto next_written = [&](int after) {
      int n = after + 1;
      while (n < kLines && failed[id * kLines + n]) ++n;
      return n;
    };
    EXPECT_EQ(next_written(nums.back()), kLines);
    for (std::size_t i = 1; i < nums.size(); ++i) {
      ASSERT_EQ(nums[i], next_written(nums[i - 1])) << "line lost before " << nums[i];
    }
  }
  ::munmap(failed, 5 * kLines);
}

// Another holder of the file's advisory lock (its own open file description, as another process has) that
// never lets go: every append gives up at its deadline with the lock error, and the writers of this process
// queue behind each other no longer than that. Once the holder lets go, appends go through again.
TEST_F(TraceTest, AForeignLockHolderDelaysAppendsOnlyUntilTheirDeadline) {
  const auto path = log_file("conversation.log");
  fs::create_directories(path.parent_path());
  int holder = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  std::vector<std::expected<void, std::error_code>> results(3);
  {
    std::vector<std::jthread> writers;
    for (auto& r : results)
      writers.emplace_back([&r, &path] { r = append_locked(path, "lost\n", std::chrono::milliseconds(50)); });
  }
  for (const auto& r : results) {
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), platform::files::lock_timed_out());
  }
  ::close(holder);
  ASSERT_TRUE(append_locked(path, "kept\n").has_value());
  EXPECT_EQ(read_file(path), "kept\n");
}

// What the program keeps about the user is its owner's alone: the state folder and the files in it.
TEST_F(TraceTest, StateFolderAndFilesAreOpenToTheOwnerOnly) {
  record_turn(world, "hello", {}, "hi", "final");
  settle_writes();
  const auto big = log_file("interactions.log");
  write_file(big, std::string(kTrimThreshold, 'x') + "\n");
  ::chmod(big.c_str(), 0644);
  ASSERT_TRUE(append_locked(big, "after the trim\n").has_value());
  for (const auto& p : {state_dir(), state_dir() / "logs", trace_file(), log_file("conversation.log"), big}) {
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
    EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << p;
  }
}

}  // namespace
}  // namespace ostrel::trace
