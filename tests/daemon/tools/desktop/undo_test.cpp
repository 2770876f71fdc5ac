#include <gtest/gtest.h>

#include "daemon/tools/desktop/undo.hpp"

namespace ostrel::actuator {
namespace {

TEST(CivilToUnix, MatchesTheUsualConversion) {
  struct Case {
    std::int64_t y;
    std::uint32_t mo, d, h, mi, s;
    std::int64_t unix;
  };
  const Case cases[] = {
      {1970, 1, 1, 0, 0, 0, 0},
      {2000, 3, 1, 0, 0, 0, 951868800},
      {2026, 12, 15, 0, 42, 9, 1797295329},
      {1969, 12, 31, 23, 59, 59, -1},
      {2024, 2, 29, 12, 0, 0, 1709208000},
      {1600, 1, 1, 0, 0, 0, -11676096000},
      {0, 3, 1, 0, 0, 0, -62162035200},
      {-1, 12, 31, 0, 0, 0, -62167305600},
      // Out-of-range fields simply enter the arithmetic.
      {2025, 13, 1, 0, 0, 0, 1767225600},
      {1970, 1, 1, 0, 0, 75, 75},
  };
  for (const auto& c : cases)
    EXPECT_EQ(civil_to_unix(c.y, c.mo, c.d, c.h, c.mi, c.s), c.unix) << c.y << "-" << c.mo << "-" << c.d;
}

TEST(UndoTimestampField, SignedDecimalWithoutOverflow) {
  EXPECT_EQ(undo::ts_field("2026-12-15", 0, 4), 2026);
  EXPECT_EQ(undo::ts_field("2026-12-15", 5, 7), 12);
  EXPECT_EQ(undo::ts_field("+7", 0, 2), 7);
  EXPECT_EQ(undo::ts_field("-7", 0, 2), -7);
  EXPECT_EQ(undo::ts_field("-9223372036854775808", 0, 20), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(undo::ts_field("9223372036854775808", 0, 19));
  for (std::string_view bad : {"", "+", "1a", " 1", "1.0"}) EXPECT_FALSE(undo::ts_field(bad, 0, bad.size())) << bad;
  EXPECT_FALSE(undo::ts_field("12", 1, 3));
}

}  // namespace
}  // namespace ostrel::actuator

#include <fstream>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/utc_time.hpp"
#include <fmt/format.h>
#include "core/log.hpp"
#include "core/permissions.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::actuator::undo {
namespace {

using tools::Json;

// 2026-12-15T00:40:00Z.
constexpr std::int64_t kNowSecs = 1797295200;

std::string ts_at(std::int64_t unix_secs) {
  const auto t = kit::utc_time(unix_secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

// An inverse tool that records what it was asked and answers as told.
class RecordingTool : public tools::Tool {
 public:
  explicit RecordingTool(std::string name) : Tool(tools::ToolSpec{std::move(name), "", {}, false}) {}
  boost::asio::awaitable<tools::ToolResult> call(const Json& params, tools::ToolContext&) override {
    calls.push_back(params);
    co_return answer;
  }
  std::vector<Json> calls;
  tools::ToolResult answer = tools::ToolOutput::success("done", Json{{"inner", 1}});
};

Json call(std::string name, Json args, bool ok, Json data) {
  return Json{{"name", std::move(name)}, {"args", std::move(args)}, {"result", {{"ok", ok}, {"data", std::move(data)}}}};
}
Json record(std::int64_t age_secs, std::vector<Json> calls) {
  return Json{{"ts", ts_at(kNowSecs - age_secs)}, {"function_calls", calls}};
}

class UndoToolTest : public testing::SimTest {
 protected:
  UndoToolTest() {
    kit::set_clock(clock);
    for (auto* t : {&notes_add, &notes_edit, &file_rename, &clipboard_write})
      tools::register_(*registry, std::shared_ptr<tools::Tool>(std::shared_ptr<void>(), t));
    REGISTRY.point_at(registry);
    std::filesystem::create_directories(state_dir());
  }
  ~UndoToolTest() override {
    kit::set_clock(nullptr);
    permissions::table().replace({});
  }
  void write_trace(const std::vector<Json>& records, std::string_view eol = "\n") {
    std::ofstream out(state_dir() / "trace.jsonl", std::ios::binary);
    for (const auto& r : records) out << r.dump() << eol;
  }
  tools::ToolOutput undo() {
    auto r = kit::run_sync(tool.call(Json::object(), ctx));
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : tools::ToolOutput{};
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(kNowSecs * 1000 + 400);
  std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
  RecordingTool notes_add{"notes.add"}, notes_edit{"notes.edit"}, file_rename{"file.rename"},
      clipboard_write{"clipboard.write"};
  UndoTool tool{tools::ToolSpec{"action.undo", "", {}, true}};
  tools::ToolContext ctx;
};

constexpr const char* kNothingText = "Nothing to undo (no destructive op in the last 10 minutes).";

TEST_F(UndoToolTest, EachOperationIsInvertedAndWrapped) {
  struct Case {
    Json call;
    RecordingTool* inverse;
    Json args;
  };
  const Case cases[] = {
      {call("notes.edit", {{"id", "n1"}, {"text", "new"}}, true, {{"previous_body", "old body"}}), &notes_edit,
       {{"id", "n1"}, {"text", "old body"}}},
      {call("notes.delete", {{"id", "n2"}}, true, {{"deleted_body", "gone"}}), &notes_add, {{"text", "gone"}}},
      {call("file.rename", {{"path", "x"}, {"newName", "b.txt"}}, true,
            {{"old_path", "C:\\Users\\u\\Documents\\a.txt"}, {"new_path", "C:\\Users\\u\\Documents\\b.txt"}}),
       &file_rename, {{"newName", "a.txt"}, {"path", "C:\\Users\\u\\Documents\\b.txt"}}},
      {call("clipboard.write", {{"text", "t"}}, true, {{"previous_clipboard", ""}}), &clipboard_write, {{"text", ""}}},
  };
  std::int64_t age = 300;
  for (const auto& c : cases) {
    // Each case's record is a second newer, so the remembered earlier undos do not hide it.
    write_trace({record(--age, {c.call})});
    const std::string target = c.call["name"];
    auto out = undo();
    ASSERT_EQ(c.inverse->calls.size(), 1u) << target;
    EXPECT_EQ(c.inverse->calls[0], c.args) << target;
    EXPECT_TRUE(out.ok);
    EXPECT_EQ(out.summary, fmt::format("Undid {}: done.", target));
    EXPECT_EQ(out.data, (Json{{"inner_data", {{"inner", 1}}}, {"inverse", c.inverse->spec().name}, {"target", target}}));
  }
}

TEST_F(UndoToolTest, TheLoggedInverseHidesACopiedCredential) {
  write_trace({record(35, {call("clipboard.write", {{"text", "t"}}, true,
                                {{"previous_clipboard", "sk-proj-previousClip0001"}})})});
  log::Capture logs;
  EXPECT_TRUE(undo().ok);
  ASSERT_EQ(clipboard_write.calls.size(), 1u);
  EXPECT_EQ(clipboard_write.calls[0], (Json{{"text", "sk-proj-previousClip0001"}})) << "the inverse itself is whole";
  EXPECT_TRUE(logs.contains(
      R"(INFO ostrel::action: action.undo target=clipboard.write inverse=clipboard.write args={"text":"<redacted-key>"})"))
      << ::testing::PrintToString(logs.lines());
  EXPECT_FALSE(logs.contains("sk-proj-previousClip0001"));
}

// Undo restores from the data as whole as the record kept it: the whole data beside a cut envelope. A value kept
// masked or cut is never written back: undo says so and calls no inverse.
TEST_F(UndoToolTest, RestoresOnlyWhatWasKeptWhole) {
  const std::string big(9000, 'b');
  const Json oversize = {{"_oversize", true}, {"bytes", 9050}, {"_hint", "tool result exceeded envelope cap"}};
  auto with_whole = [](Json c, Json full) {
    c["full_data"] = std::move(full);
    return c;
  };
  const struct {
    Json call;
    RecordingTool* inverse;
    Json args;  // null: refused with `refusal`
    std::string refusal;
  } cases[] = {
      {with_whole(call("notes.edit", {{"id", "n1"}}, true, oversize), {{"previous_body", big}}), &notes_edit,
       {{"id", "n1"}, {"text", big}}, ""},
      {with_whole(call("notes.delete", {{"id", "n2"}}, true, oversize), {{"_cut", true}, {"bytes", 2000000}}),
       &notes_add, nullptr,
       "action.undo: the last notes.delete was not kept whole (it was too large for the trace), so it cannot be put "
       "back as it was; nothing was changed."},
      {call("clipboard.write", {{"text", "t"}}, true, {{"previous_clipboard", "key <redacted-key> end"}}),
       &clipboard_write, nullptr,
       "action.undo: the last clipboard.write was not kept whole (part of it is masked), so it cannot be put back as "
       "it was; nothing was changed."},
      {call("file.rename", {}, true,
            {{"old_path", "C:\\Users\\u\\<redacted-key>.txt"}, {"new_path", "C:\\Users\\u\\b.txt"}}),
       &file_rename, nullptr,
       "action.undo: the last file.rename was not kept whole (part of it is masked), so it cannot be put back as it "
       "was; nothing was changed."},
  };
  std::int64_t age = 200;
  for (const auto& c : cases) {
    const std::string target = c.call["name"];
    SCOPED_TRACE(target);
    write_trace({record(--age, {c.call})});
    const auto calls_before = c.inverse->calls.size();
    auto out = undo();
    if (c.args.is_null()) {
      EXPECT_FALSE(out.ok);
      EXPECT_EQ(out.error, c.refusal);
      EXPECT_EQ(c.inverse->calls.size(), calls_before);
    } else {
      EXPECT_TRUE(out.ok) << out.error;
      ASSERT_EQ(c.inverse->calls.size(), calls_before + 1);
      EXPECT_EQ(c.inverse->calls.back(), c.args);
    }
  }
}

TEST_F(UndoToolTest, PassesOverFailedAndOtherCallsAndTakesTheNewest) {
  write_trace({record(480, {call("notes.edit", {{"id", "e"}}, true, {{"previous_body", "eight minutes"}})}),
               record(300, {call("notes.delete", {}, true, {{"deleted_body", "first"}}),
                            call("notes.delete", {}, true, {{"deleted_body", "second"}})}),
               record(60, {call("clipboard.write", {}, false, {{"previous_clipboard", "x"}}),
                           call("file.move", {}, true, nullptr)}),
               Json("not an object"), Json{{"ts", "2026-12-15 00:39:00"}, {"function_calls", Json::array()}}},
              "\r\n");
  // A line nested as deep as the tail that the walk reads allows.
  std::ofstream(state_dir() / "trace.jsonl", std::ios::app)
      << "\n{broken\n{\"ts\":\"x\",\"function_calls\":" << testing::deep_array(kTailBytes / 2 - 10'000) << "}\n";
  auto out = undo();
  ASSERT_EQ(notes_add.calls.size(), 1u);
  EXPECT_EQ(notes_add.calls[0], (Json{{"text", "second"}}));
  EXPECT_EQ(out.summary, "Undid notes.delete: done.");
}

TEST_F(UndoToolTest, WindowAndNothingToUndo) {
  EXPECT_EQ(undo().error, kNothingText) << "no trace yet";
  // The newest record is eleven minutes old: the walk stops there, qualifying call or not.
  write_trace({record(660, {call("notes.delete", {}, true, {{"deleted_body", "old"}})})});
  EXPECT_EQ(undo().error, kNothingText);
  // A record dated after now ends the walk the same way, before an otherwise good older one.
  write_trace({record(30, {call("notes.delete", {}, true, {{"deleted_body", "b"}})}),
               record(-5, {call("file.move", {}, true, nullptr)})});
  EXPECT_EQ(undo().error, kNothingText);
  // Exactly 600 seconds old is still searched.
  write_trace({record(600, {call("notes.delete", {}, true, {{"deleted_body", "edge"}})})});
  EXPECT_TRUE(undo().ok);
  EXPECT_TRUE(notes_add.calls.size() == 1);
}

TEST_F(UndoToolTest, NoInverseAndUnregisteredInverse) {
  write_trace({record(10, {call("notes.edit", {{"id", "n"}}, true, {{"previous_body", ""}})})});
  auto out = undo();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "Last op was notes.edit but no inverse is defined for it (today: notes.delete, notes.edit, "
                       "clipboard.write, file.rename).");
  write_trace({record(9, {call("file.rename", {}, true, {{"old_path", "C:\\"}, {"new_path", "C:\\b"}})})});
  EXPECT_EQ(undo().error.substr(0, 27), "Last op was file.rename but");

  auto bare = std::make_shared<tools::ToolRegistry>();
  REGISTRY.point_at(bare);
  write_trace({record(8, {call("notes.delete", {}, true, {{"deleted_body", "b"}})})});
  EXPECT_EQ(undo().error, "action.undo: inverse tool notes.add is not registered.");
  bare.reset();
  EXPECT_EQ(undo().error, "action.undo: no registry handle (initialisation bug).");
}

TEST_F(UndoToolTest, InverseFailuresPassThrough) {
  write_trace({record(10, {call("clipboard.write", {}, true, {{"previous_clipboard", "prev"}})})});
  clipboard_write.answer = std::unexpected(tools::ToolError::external("clipboard \"busy\""));
  auto out = undo();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, R"(action.undo: inverse clipboard.write failed: External("clipboard \"busy\""))");
  EXPECT_EQ(out.data, (Json{{"inverse", "clipboard.write"}, {"target", "clipboard.write"}}));

  clipboard_write.answer = tools::ToolOutput::failure("", "held open");
  out = undo();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "held open");
  EXPECT_EQ(out.summary, "Undid clipboard.write: .");
  // A failed inverse is not remembered: asking again tries again.
  clipboard_write.answer = tools::ToolOutput::success("Copied 4 chars to clipboard.");
  EXPECT_TRUE(undo().ok);
  EXPECT_EQ(clipboard_write.calls.size(), 3u);
}

TEST_F(UndoToolTest, ASecondUndoDoesNotRepeatTheSameCall) {
  write_trace({record(120, {call("notes.delete", {}, true, {{"deleted_body", "older"}})}),
               record(30, {call("notes.delete", {}, true, {{"deleted_body", "note"}})})});
  EXPECT_TRUE(undo().ok);
  auto again = undo();
  EXPECT_FALSE(again.ok);
  EXPECT_EQ(again.error, kNothingText);
  EXPECT_EQ(notes_add.calls.size(), 1u);
}

TEST_F(UndoToolTest, TheInverseHonoursThePermissionTable) {
  write_trace({record(40, {call("notes.delete", {}, true, {{"deleted_body", "a"}})})});
  permissions::table().replace({{"notes.add", permissions::PermissionDecision::Deny}});
  auto out = undo();
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.error, "action.undo: inverse notes.add is blocked by your permission settings (Deny).");

  permissions::table().replace({{"notes.add", permissions::PermissionDecision::Ask}});
  desktop->dialogs->script({platform::BoxAnswer::No, platform::BoxAnswer::Yes});
  out = undo();
  EXPECT_EQ(out.error, "action.undo: inverse notes.add was not confirmed by the user.");
  EXPECT_TRUE(notes_add.calls.empty());
  EXPECT_TRUE(undo().ok);
  EXPECT_EQ(notes_add.calls.size(), 1u);
  EXPECT_EQ(desktop->dialogs->shown().size(), 2u);
}

TEST_F(UndoToolTest, OnlyTheTailOfALargeTraceIsRead) {
  // 5 MB of old turns, then a record that the 200000-byte cut falls inside, then the newest turn.
  std::vector<Json> records;
  const std::string padding(1000, 'x');
  for (int i = 0; i < 5000; ++i) records.push_back(record(3000, {call("notes.add", {{"text", padding}}, true, nullptr)}));
  write_trace(records);
  const auto size = std::filesystem::file_size(state_dir() / "trace.jsonl");
  const Json cut = record(50, {call("notes.delete", {}, true, {{"deleted_body", std::string(300000, 'c')}})});
  const Json newest = record(20, {call("file.move", {}, true, nullptr)});
  std::ofstream(state_dir() / "trace.jsonl", std::ios::app) << cut.dump() << "\n" << newest.dump() << "\n";
  ASSERT_GT(size, 5'000'000u);
  EXPECT_EQ(undo().error, kNothingText) << "the cut record is passed over, and the one before it lies beyond the tail";
  EXPECT_TRUE(notes_add.calls.empty());
}

}  // namespace
}  // namespace ostrel::actuator::undo
