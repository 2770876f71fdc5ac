#include <gtest/gtest.h>

#include "daemon/cognition/envelope.hpp"

namespace ostrel::realtime_cog {
namespace {

using nlohmann::json;
using world_model::ForegroundWindow;

TEST(Envelope, JsonFormLeavesOutWhatIsEmpty) {
  ToolEnvelope held;
  held.needs_confirm = true;
  held.summary = "file.delete {\"path\":\"a.txt\"}";
  ToolEnvelope done;
  done.ok = true;
  done.action = "opened notepad";
  done.verified = "ok";
  done.data = json{{"b", 1}, {"a", "x"}};
  done.hint = "look again";
  done.verification = "ok";
  ToolEnvelope seen;
  seen.ok = true;
  seen.observation = "";
  seen.data = nullptr;
  ToolEnvelope skipped = done;
  skipped.verified = "";
  skipped.verification = "skipped";
  skipped.data.reset();
  skipped.hint = "";

  struct Case {
    const char* what;
    ToolEnvelope env;
    const char* text;
  } cases[] = {
      {"everything empty", ToolEnvelope{}, R"({"ok":false})"},
      {"refusal", ToolEnvelope::failure("no"), R"({"error":"no","ok":false})"},
      {"held for confirmation", held, R"({"needs_confirm":true,"ok":false,"summary":"file.delete {\"path\":\"a.txt\"}"})"},
      {"success, keys in byte order at every depth", done,
       R"({"action":"opened notepad","data":{"a":"x","b":1},"hint":"look again","ok":true,"verified":"ok"})"},
      {"empty observation and present null data are written", seen, R"({"data":null,"observation":"","ok":true})"},
      {"raw verification never sent", skipped, R"({"action":"opened notepad","ok":true})"},
  };
  for (const auto& c : cases) EXPECT_EQ(envelope_to_json(c.env).dump(), c.text) << c.what;
}

TEST(Envelope, NeedsConfirmSummary) {
  struct Case {
    const char* args;
    const char* summary;
  } cases[] = {
      {R"({"confirmed":"true","path":"C:\\x.txt"})", R"(file.delete {"path":"C:\\x.txt"})"},
      {R"({"confirmed":false})", "file.delete"},
      {R"({})", "file.delete"},
      {"null", "file.delete null"},
      {"[1,true]", "file.delete [1,true]"},
      {R"({"z":1,"a":{"confirmed":true}})", R"(file.delete {"a":{"confirmed":true},"z":1})"},
  };
  for (const auto& c : cases) {
    auto args = json::parse(c.args);
    auto before = args;
    auto env = needs_confirm_envelope("file.delete", args);
    EXPECT_EQ(envelope_to_json(env).dump(), json({{"ok", false}, {"needs_confirm", true}, {"summary", c.summary}}).dump())
        << c.args;
    EXPECT_EQ(args, before) << "the caller's arguments are not changed";
  }
}

TEST(Envelope, UiToolPrefixes) {
  for (const char* name : {"cursor.move", "ui.click", "input.type", "app.open", "window.focus", "browser.tabs.open"})
    EXPECT_TRUE(is_ui_tool(name)) << name;
  for (const char* name : {"windows.list", "App.open", "file.read", "uix.click", "app", ""})
    EXPECT_FALSE(is_ui_tool(name)) << name;
}

TEST(Envelope, ScreenChangeLine) {
  auto fg = [](const char* process, std::optional<std::uint64_t> hwnd) {
    return std::optional<ForegroundWindow>(ForegroundWindow{process, hwnd});
  };
  const std::optional<ForegroundWindow> none;
  struct Case {
    std::optional<ForegroundWindow> before, after;
    const char* line;
  } cases[] = {
      {none, none, "screen: no foreground window detected"},
      {fg("notepad.exe", 1), none, "screen: no foreground window detected"},
      {none, fg("notepad.exe", 1), "screen: foreground is now notepad.exe"},
      {fg("explorer.exe", 1), fg("notepad.exe", 1), "screen: foreground is now notepad.exe (was explorer.exe)"},
      {fg("notepad.exe", 7), fg("notepad.exe", 7),
       "screen: foreground unchanged (notepad.exe) — if you expected a new window or dialog, it has not appeared"},
      {fg("notepad.exe", std::nullopt), fg("notepad.exe", std::nullopt),
       "screen: foreground unchanged (notepad.exe) — if you expected a new window or dialog, it has not appeared"},
      {fg("notepad.exe", 7), fg("notepad.exe", 8),
       "screen: still notepad.exe, but the focused window changed (a dialog or new window likely opened)"},
      {fg("notepad.exe", 7), fg("notepad.exe", std::nullopt),
       "screen: still notepad.exe, but the focused window changed (a dialog or new window likely opened)"},
      {fg("notepad.exe", std::nullopt), fg("notepad.exe", 3),
       "screen: still notepad.exe, but the focused window changed (a dialog or new window likely opened)"},
      {fg("Notepad.exe", 7), fg("notepad.exe", 7), "screen: foreground is now notepad.exe (was Notepad.exe)"},
  };
  for (const auto& c : cases) EXPECT_EQ(screen_change_line(c.before, c.after), c.line);
}

TEST(Envelope, PreviewLine) {
  std::string e_acute = "\u00e9";  // two bytes
  struct Case {
    std::string text;
    std::string preview;
  } cases[] = {
      {std::string(300, 'a'), std::string(200, 'a') + "…(100 more)"},
      {std::string(200, 'a'), std::string(200, 'a')},
      {"line one\r\nline two\n", "line one  line two "},
      // Characters are counted for the cut, bytes for what was left out.
      {[&] {
         std::string s;
         for (int i = 0; i < 250; ++i) s += e_acute;
         return s;
       }(),
       [&] {
         std::string s;
         for (int i = 0; i < 200; ++i) s += e_acute;
         return s + "…(100 more)";
       }()},
  };
  for (const auto& c : cases) EXPECT_EQ(preview_line(c.text), c.preview) << c.text;
}

}  // namespace
}  // namespace ostrel::realtime_cog
