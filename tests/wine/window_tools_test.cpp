// The window tools of ostrel-windows.exe end to end under Wine: the model, scripted by the local Gemini live
// stand-in one call at a time, opens notepad.exe, lists the windows, brings notepad to the front, snaps it to
// the left half of the work area, maximises and minimises it and closes it. After each call win_helper.exe
// reads back where notepad's window stands, as a user would see it, and the display is captured.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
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

struct Box {
  int left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Box&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Box& b) {
  return os << b.left << "," << b.top << "," << b.right << "," << b.bottom;
}

// What `win_helper window Notepad` printed.
struct Seen {
  Box rect;
  Box work;
  std::string state;
  bool front = false;
};
std::optional<Seen> parse_seen(const std::string& line) {
  static const std::regex form(
      R"(rect (-?\d+) (-?\d+) (-?\d+) (-?\d+) work (-?\d+) (-?\d+) (-?\d+) (-?\d+) state (\w+) front (yes|no)\n)");
  std::smatch m;
  if (!std::regex_match(line, m, form)) return std::nullopt;
  auto n = [&](int i) { return std::stoi(m[i].str()); };
  return Seen{{n(1), n(2), n(3), n(4)}, {n(5), n(6), n(7), n(8)}, m[9].str(), m[10].str() == "yes"};
}

class WindowTools : public WindowsProgram {
 protected:
  void SetUp() override {
    WindowsProgram::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    require_display();
    if (IsSkipped()) return;
    write_settings(profile());
  }
  void TearDown() override {
    if (!program_) return;
    // A notepad left by a failed step holds the program's output open (Wine hands it to what it starts).
    if (run_helper({"window", "Notepad"}).exit_code == 0) run_helper({"notepad", "close"});
    program_->wait(kRunMs);
  }

  // The next call goes out once the program has answered the one before.
  json call(const std::string& id, const std::string& name, json args) {
    const auto answered = responses();
    peer_.send(gl::tool_call({{id, name, std::move(args)}}));
    return wait_response(answered + 1);
  }
  json wait_response(std::size_t count) {
    std::vector<json> got;
    const bool came = within(std::chrono::seconds(120), [&] {
      got = tool_responses();
      return got.size() >= count;
    });
    EXPECT_TRUE(came) << "no answer to call " << count;
    return came ? got[count - 1] : json();
  }
  std::size_t responses() { return tool_responses().size(); }
  std::vector<json> tool_responses() {
    std::vector<json> out;
    for (const auto& m : peer_.client_messages()) {
      auto j = json::parse(m, nullptr, false);
      if (j.is_object() && j.contains("toolResponse")) out.push_back(j);
    }
    return out;
  }
  Seen notepad_window() {
    auto r = run_helper({"window", "Notepad"});
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    auto seen = parse_seen(r.out);
    EXPECT_TRUE(seen.has_value()) << r.out;
    return seen.value_or(Seen{});
  }

  GeminiLivePeer peer_;
  std::unique_ptr<ChildProcess> program_;
};

TEST_F(WindowTools, OpenListFocusSnapMinimiseMaximiseAndCloseNotepad) {
  peer_.script({{Trigger::UserText, {gl::tool_call({{"c1", "app_open", {{"appName", "notepad"}}}})}}});
  program_ = start_windows({"tidy", "my", "windows"}, {{"GEMINI_LIVE_ENDPOINT", peer_.endpoint()}});

  const auto opened = wait_response(1);
  EXPECT_NE(opened.dump().find("Opened notepad."), std::string::npos) << opened.dump();
  const auto first = notepad_window();
  EXPECT_EQ(first.state, "normal");
  capture("window-tools-1-opened");

  const auto listed = call("c2", "windows_list", json::object());
  EXPECT_NE(listed.dump().find(R"("exe":"notepad")"), std::string::npos) << listed.dump();
  EXPECT_NE(listed.dump().find("Notepad"), std::string::npos) << listed.dump();

  const auto focused = call("c3", "app_focus", {{"appName", "notepad"}});
  EXPECT_NE(focused.dump().find("Focused notepad."), std::string::npos) << focused.dump();
  EXPECT_TRUE(notepad_window().front);
  capture("window-tools-2-focused");

  const auto snapped = call("c4", "window_snap", {{"direction", "left"}, {"appName", "notepad"}});
  EXPECT_NE(snapped.dump().find("Snapped left."), std::string::npos) << snapped.dump();
  const auto left = notepad_window();
  const Box& a = left.work;
  EXPECT_EQ(left.rect, (Box{a.left, a.top, a.left + (a.right - a.left) / 2, a.bottom}));
  EXPECT_EQ(left.state, "normal");
  capture("window-tools-3-snapped-left");

  // Minimised first, then maximised from there: Wine answers another process's placement with the parked
  // caption, so it finds a minimised Notepad only while it is in front, and the confirmation box before the
  // close takes the front and hands it back only later.
  const auto minimised = call("c5", "window_minimize", {{"appName", "notepad"}});
  EXPECT_NE(minimised.dump().find("Minimized notepad."), std::string::npos) << minimised.dump();
  EXPECT_EQ(notepad_window().state, "minimized");
  capture("window-tools-4-minimized");

  const auto maximised = call("c6", "window_maximize", {{"appName", "notepad"}});
  EXPECT_NE(maximised.dump().find("Maximized notepad."), std::string::npos) << maximised.dump();
  EXPECT_EQ(notepad_window().state, "maximized");
  capture("window-tools-5-maximized");

  // Closing asks the user first.
  const auto answered = responses();
  peer_.send(gl::tool_call({{"c7", "app_close", {{"appName", "notepad"}, {"confirmed", true}}}}));
  auto box = run_helper({"box", "show", "1", "120000"});
  ASSERT_EQ(box.exit_code, 0) << box.out << box.err;
  EXPECT_NE(box.out.find("app.close"), std::string::npos) << box.out;
  capture("window-tools-6-confirm-close");
  auto pressed = run_helper({"box", "yes", "1", "30000"});
  ASSERT_EQ(pressed.exit_code, 0) << pressed.out << pressed.err;
  const auto closed = wait_response(answered + 1);
  EXPECT_NE(closed.dump().find("Closed notepad."), std::string::npos) << closed.dump();
  peer_.send(gl::output_transcription("Done."));
  peer_.send(gl::turn_complete());

  // Notepad gone, the program ends: nothing else holds its output.
  auto r = program_->wait(kRunMs);
  const auto out = without_timings(lf(r.out));
  say("the program printed:" + lines_of(out));
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(run_helper({"window", "Notepad"}).out, "no window\n");
  capture("window-tools-7-closed");

  const json record = first_trace_record();
  ASSERT_TRUE(record.is_object()) << read_file(state() / "trace.jsonl");
  const auto& calls = record["function_calls"];
  const std::vector<std::string> names{"app.open",        "windows.list",    "app.focus", "window.snap",
                                       "window.minimize", "window.maximize", "app.close"};
  ASSERT_EQ(calls.size(), names.size()) << record.dump();
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(calls[i]["name"], names[i]);
    EXPECT_EQ(calls[i]["result"]["ok"], true) << calls[i].dump();
  }
}

}  // namespace
}  // namespace ostrel::testing
