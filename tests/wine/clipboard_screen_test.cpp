// ostrel-windows.exe end to end under Wine, with the clipboard and the screen: the model writes and reads the
// clipboard (another program, win_helper.exe, sees the text and had put the previous one), the daemon's history
// remembers a copy another program made while it runs, and screen.shot saves a picture of the screen in which
// notepad stands where the window list says. Run by scripts/test-win64 on a virtual X display.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/png.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/wine/wine_fixture.hpp"

namespace ostrel::testing {
namespace {

namespace gl = gemini_live;
using Trigger = GeminiLivePeer::Trigger;

std::string first_line(std::string s) {
  if (auto end = s.find('\n'); end != std::string::npos) s.resize(end);
  return s;
}

TEST_F(WindowsProgram, ClipboardToolsWriteAndReadWhatOtherProgramsSee) {
  write_settings(profile());
  auto before = run_helper({"clipboard", "set", "copied before the request"});
  ASSERT_EQ(before.exit_code, 0) << before.out << before.err;

  const std::string text = "Gr\u00FC\u00DFe aus Wine \U0001F600 \u65E5\u672C";
  GeminiLivePeer peer;
  peer.script({{Trigger::UserText, {gl::tool_call({{"c1", "clipboard_write", {{"text", text}}}})}},
               {Trigger::ToolResponse, {gl::tool_call({{"c2", "clipboard_read", json::object()}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Copied."), gl::turn_complete()}}});
  auto r = run_windows({"copy", "a", "greeting"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});
  const auto out = without_timings(lf(r.out));
  ASSERT_EQ(r.exit_code, 0) << lines_of(out) << r.err;
  EXPECT_NE(out.find("[Tamrivo] Copied.\n"
                     "  [1] clipboard.write        ok (N ms)\n"
                     "  [2] clipboard.read         ok (N ms)\n"),
            std::string::npos)
      << lines_of(out);

  const json record = first_trace_record();
  ASSERT_TRUE(record.is_object()) << read_file(state() / "trace.jsonl");
  const auto& calls = record["function_calls"];
  ASSERT_EQ(calls.size(), 2u) << record.dump();
  const auto written = calls[0]["result"];
  EXPECT_EQ(written["ok"], true) << written.dump();
  EXPECT_NE(written.dump().find("copied before the request"), std::string::npos) << written.dump();
  EXPECT_NE(written.dump().find("\"chars\":19"), std::string::npos) << written.dump();
  EXPECT_NE(calls[1]["result"].dump().find(json(text).dump()), std::string::npos) << calls[1].dump();

  // Another program reads what the model wrote, after the program ended.
  auto after = run_helper({"clipboard", "get", "60000"});
  EXPECT_EQ(after.exit_code, 0) << after.err;
  EXPECT_EQ(after.out, "clipboard: " + text + "\n");
  capture("clipboard-written");
}

// The history is the daemon's: its listener hears a copy that the helper makes while it runs, and the model's
// clipboard.history call (sent by the peer into the daemon's open voice session) returns it.
TEST_F(WindowsProgram, ClipboardHistoryRemembersAnotherProgramsCopy) {
  write_settings(profile());
  GeminiLivePeer peer;
  auto daemon = start_windows({"--cog"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});
  // The listener says that it is installed, or why it is not.
  const bool started = within(std::chrono::seconds(180), [&] {
    const auto out = daemon->out();
    return out.find("clipboard listener installed") != std::string::npos ||
           out.find("listener exited with error") != std::string::npos;
  });
  const auto started_out = lf(daemon->out());
  if (started_out.find("clipboard listener installed") == std::string::npos) {
    capture("cog-without-clipboard-listener");
    daemon->signal(SIGKILL);
    daemon->wait(60000);
    const auto at = started_out.find("listener exited with error");
    ASSERT_TRUE(started) << "the listener said nothing" << lines_of(started_out);
    FAIL() << first_line(started_out.substr(at));
  }
  // The session is open once the peer has the daemon's setup.
  ASSERT_TRUE(within(std::chrono::seconds(120), [&] { return !peer.client_messages().empty(); }))
      << "the daemon never opened its voice session" << lines_of(lf(daemon->out()));

  const std::string copied = "https://example.org/notes copied in another program";
  auto set = run_helper({"clipboard", "set", copied});
  ASSERT_EQ(set.exit_code, 0) << set.out << set.err;
  capture("clipboard-history-copied");

  // The listener hears of the copy a moment later: the model asks again until the history holds it.
  const std::string& wanted = copied;
  std::string answer;
  std::size_t answers = 0;
  for (int attempt = 1; attempt <= 30 && answer.find(wanted) == std::string::npos; ++attempt) {
    peer.send(gl::tool_call({{"h" + std::to_string(attempt), "clipboard_history", {{"n", 5}}}}));
    const bool answered = within(std::chrono::seconds(120), [&] {
      std::size_t seen = 0;
      for (const auto& m : peer.client_messages()) {
        if (m.find("toolResponse") == std::string::npos) continue;
        if (++seen > answers) answer = m;
      }
      return seen > answers;
    });
    ASSERT_TRUE(answered) << "no answer to clipboard.history" << lines_of(lf(daemon->out()));
    ++answers;
    if (answer.find(wanted) == std::string::npos) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  daemon->signal(SIGKILL);
  daemon->wait(60000);
  say("clipboard.history answered: " + answer);
  const json response = json::parse(answer, nullptr, false);
  ASSERT_TRUE(response.is_object()) << answer;
  const std::string dumped = response.dump();
  // The result travels as the tool's envelope: the entry's text and its length in characters.
  EXPECT_NE(dumped.find(copied), std::string::npos) << dumped;
  EXPECT_NE(dumped.find(std::to_string(copied.size())), std::string::npos) << dumped;
}

struct Rect {
  int left = 0, top = 0, right = 0, bottom = 0;
};

TEST_F(WindowsProgram, ScreenShotShowsNotepadWhereTheWindowListSays) {
  write_settings(profile());
  ChildProcess notepad(windows_argv({}, "notepad.exe"), windows_env());
  auto found = run_helper({"capture-find", "Notepad", "120000"});
  ASSERT_EQ(found.exit_code, 0) << found.out << found.err;

  GeminiLivePeer peer;
  peer.script({{Trigger::UserText, {gl::tool_call({{"c1", "windows_list", json::object()}})}},
               {Trigger::ToolResponse, {gl::tool_call({{"c2", "screen_shot", {{"scope", "monitor"}}}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Here is your screen."), gl::turn_complete()}}});
  auto r = run_windows({"show", "my", "screen"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});
  // The X display as it stood right after the shot, for the comparison and for a person.
  capture("screen-shot-display");
  const auto out = without_timings(lf(r.out));
  ASSERT_EQ(r.exit_code, 0) << lines_of(out) << r.err;

  const json record = first_trace_record();
  ASSERT_TRUE(record.is_object()) << read_file(state() / "trace.jsonl");
  const auto& calls = record["function_calls"];
  ASSERT_EQ(calls.size(), 2u) << record.dump();
  // The results reach the trace as the model saw them: find notepad's row and the picture's path there.
  const std::string hwnd = first_line(found.out);
  std::string listed_hwnd;
  for (const auto& w : calls[0]["result"]["data"]["windows"])
    if (w.value("exe", "") == "notepad") listed_hwnd = std::to_string(w.value("hwnd", std::uint64_t{0}));
  ASSERT_EQ(listed_hwnd, hwnd) << "notepad is not in the window list as itself: " << calls[0].dump();
  const auto shot = calls[1]["result"];
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  const std::string win_path = shot["data"].value("path", "");
  ASSERT_FALSE(win_path.empty()) << shot.dump();
  const fs::path shot_file = state() / "screens" / win_path.substr(win_path.rfind('\\') + 1);

  auto placed = run_helper({"capture-rect", hwnd});
  ASSERT_EQ(placed.exit_code, 0) << placed.out << placed.err;
  Rect rect;
  std::istringstream(placed.out) >> rect.left >> rect.top >> rect.right >> rect.bottom;
  say("notepad (hwnd " + hwnd + ") at " + first_line(placed.out));

  const Picture picture = read_png(shot_file);
  const Picture display = read_png(pictures_ / "screen-shot-display.png");
  ASSERT_GT(picture.width, 0) << "no picture at " << shot_file;
  ASSERT_EQ(picture.width, display.width);
  ASSERT_EQ(picture.height, display.height);
  EXPECT_EQ(shot["data"]["width"], picture.width);
  // Notepad's rectangle in the program's picture is what the X display shows there (a blinking caret aside),
  // and it is notepad: its white page fills the middle of the rectangle.
  const int left = std::max(rect.left, 0), top = std::max(rect.top, 0);
  const int right = std::min(rect.right, picture.width), bottom = std::min(rect.bottom, picture.height);
  ASSERT_GT(right - left, 100) << placed.out;
  ASSERT_GT(bottom - top, 100) << placed.out;
  int same = 0, total = 0;
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x, ++total) {
      const std::size_t at = static_cast<std::size_t>(y) * picture.width + x;
      if ((picture.pixels[at] & 0xFFFFFF) == (display.pixels[at] & 0xFFFFFF)) ++same;
    }
  EXPECT_GE(same, total * 99 / 100) << same << " of " << total << " pixels of notepad's rectangle match the display";
  const auto middle = picture.pixels[static_cast<std::size_t>((top + bottom) / 2) * picture.width + (left + right) / 2];
  EXPECT_EQ(middle & 0xFFFFFF, 0xFFFFFFu) << "the middle of notepad's rectangle is not its white page";

  notepad.signal(SIGKILL);
  notepad.wait(60000);
}

}  // namespace
}  // namespace ostrel::testing
