// The keyboard and pointer tools of ostrel-windows.exe end to end under Wine: the model, scripted by the local
// Gemini live stand-in, types a line with non-ASCII letters and presses keys and chords into notepad.exe, then
// moves the pointer to a point of notepad's text and clicks there. win_helper.exe reads back what notepad holds
// (WM_GETTEXT, EM_GETSEL), the clipboard and the pointer, as a user would see them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/wine/wine_fixture.hpp"

namespace ostrel::testing {
namespace {

namespace gl = gemini_live;
using Trigger = GeminiLivePeer::Trigger;

// Each call waits for the one before it, as a model that reads each result would.
std::vector<GeminiLivePeer::Step> one_by_one(const std::vector<gl::Call>& calls, const std::string& reply) {
  std::vector<GeminiLivePeer::Step> steps;
  for (std::size_t i = 0; i < calls.size(); ++i)
    steps.push_back({i == 0 ? Trigger::UserText : Trigger::ToolResponse, {gl::tool_call({calls[i]})}});
  steps.push_back({Trigger::ToolResponse, {gl::output_transcription(reply), gl::turn_complete()}});
  return steps;
}

class InputTools : public WindowsProgram {
 protected:
  void SetUp() override {
    WindowsProgram::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    require_display();
    if (IsSkipped()) return;
    write_settings(profile());
    // Started by the test, not by a Windows program: Wine hands its Unix standard error to what it starts, and
    // notepad would hold the helper's open.
    const std::vector<std::string> argv{wine_.string(), "notepad.exe"};
    say("start " + shown(argv));
    notepad_ = std::make_unique<ChildProcess>(argv, windows_env());
    auto front = run_helper({"notepad", "front"});
    ASSERT_EQ(front.exit_code, 0) << front.out << front.err;
  }
  void TearDown() override {
    if (!notepad_) return;
    run_helper({"notepad", "close"});
    notepad_->wait(kRunMs);
  }

  // One typed request whose model makes `calls`; the program's output with timings written alike.
  std::string request(const std::vector<gl::Call>& calls, const std::string& reply) {
    GeminiLivePeer peer;
    peer.script(one_by_one(calls, reply));
    auto r = run_windows({"do", "it"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});
    const auto out = without_timings(lf(r.out));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    say("the program printed:" + lines_of(out));
    return out;
  }

  std::string helper_line(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"notepad"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_helper(argv);
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    return r.out;
  }

  // Every call of the turn answered ok, in order.
  void expect_calls_ok(const std::vector<std::string>& names) {
    const json record = first_trace_record();
    ASSERT_TRUE(record.is_object()) << read_file(state() / "trace.jsonl");
    const auto& calls = record["function_calls"];
    ASSERT_EQ(calls.size(), names.size()) << record.dump();
    for (std::size_t i = 0; i < names.size(); ++i) {
      EXPECT_EQ(calls[i]["name"], names[i]);
      EXPECT_EQ(calls[i]["result"]["ok"], true) << calls[i].dump();
    }
    fs::remove(state() / "trace.jsonl");
  }

  std::unique_ptr<ChildProcess> notepad_;
};

TEST_F(InputTools, TypeKeysAndShortcutsReachNotepad) {
  const std::string first = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";                 // Grüße aus Köln
  const std::string second = "na\xC3\xAFve caf\xC3\xA9 \xCE\xA9 \xF0\x9F\x8E\xB5";  // naïve café Ω 🎵
  auto out = request({{"c1", "input_type", {{"text", first}}},
                      {"c2", "input_key", {{"key", "enter"}}},
                      {"c3", "input_type", {{"text", second}}}},
                     "Typed.");
  EXPECT_NE(out.find("  [1] input.type             ok (N ms)\n"
                     "  [2] input.key              ok (N ms)\n"
                     "  [3] input.type             ok (N ms)\n"),
            std::string::npos)
      << lines_of(out);
  expect_calls_ok({"input.type", "input.key", "input.type"});
  EXPECT_EQ(helper_line({"text"}), first + "\n" + second + "\n");
  capture("input-typed-into-notepad");

  // Select all and copy: notepad's own accelerators, pressed as chords.
  out = request({{"c1", "input_shortcut", {{"combo", "ctrl+a"}}}, {"c2", "input_shortcut", {{"combo", "ctrl+c"}}}},
                "Copied.");
  EXPECT_NE(out.find("  [1] input.shortcut         ok (N ms)\n"
                     "  [2] input.shortcut         ok (N ms)\n"),
            std::string::npos)
      << lines_of(out);
  expect_calls_ok({"input.shortcut", "input.shortcut"});
  // UTF-16 units: 14 on the first line, the line break, 15 on the second (the note takes two).
  EXPECT_EQ(helper_line({"selection"}), "selection 0 31\n");
  EXPECT_EQ(helper_line({"clipboard"}), "clipboard " + first + "\n" + second + "\n");
  capture("input-selected-in-notepad");
}

TEST_F(InputTools, PointerMovesAndClicksInNotepad) {
  const std::string line = "click before the word here";
  auto out = request({{"c1", "input_type", {{"text", line}}}}, "Typed.");
  ASSERT_EQ(helper_line({"text"}), line + "\n") << lines_of(out);
  fs::remove(state() / "trace.jsonl");

  // "here" starts at 22: a click just inside its first letter puts the caret before it.
  static const std::regex point_line(R"(point (-?\d+) (-?\d+)\n)");
  std::smatch m;
  const std::string point = helper_line({"point", "22"});
  ASSERT_TRUE(std::regex_match(point, m, point_line)) << point;
  const int x = std::stoi(m[1]), y = std::stoi(m[2]);
  out = request({{"c1", "cursor_move", {{"x", x}, {"y", y}}}, {"c2", "cursor_click", {{"x", x}, {"y", y}}}},
                "Clicked.");
  EXPECT_NE(out.find("  [1] cursor.move            ok (N ms)\n"
                     "  [2] cursor.click           ok (N ms)\n"),
            std::string::npos)
      << lines_of(out);
  expect_calls_ok({"cursor.move", "cursor.click"});
  static const std::regex cursor_line(R"(cursor (-?\d+) (-?\d+)\n)");
  const std::string cursor = helper_line({"cursor"});
  ASSERT_TRUE(std::regex_match(cursor, m, cursor_line)) << cursor;
  // The normalised coordinates come back within a pixel.
  EXPECT_LE(std::abs(std::stoi(m[1]) - x), 1) << cursor;
  EXPECT_LE(std::abs(std::stoi(m[2]) - y), 1) << cursor;
  EXPECT_EQ(helper_line({"selection"}), "selection 22 22\n");
  capture("input-clicked-in-notepad");
}

}  // namespace
}  // namespace ostrel::testing
