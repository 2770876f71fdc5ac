#include <gtest/gtest.h>


#include "core/kit/clock.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/desktop/window_lookup.hpp"

namespace ostrel::actuator {
namespace {

using nlohmann::json;

json lookup_window(std::uint64_t hwnd, std::uint32_t pid, const char* image, std::vector<int> rect,
                   const char* title = "Window") {
  return {{"hwnd", hwnd}, {"pid", pid}, {"tid", pid + 1}, {"image", image}, {"rect", rect}, {"title", title}};
}

json with(json j, const char* key, json value) {
  j[key] = std::move(value);
  return j;
}

class WindowLookup : public testing::SimTest {
 protected:
  void scene(json windows, std::uint64_t front = 0, json more = json::object()) {
    more["windows"] = std::move(windows);
    if (front != 0) more["foreground"] = front;
    desktop->apply_scene(more);
  }
};

TEST(DesktopText, AsciiLowerLeavesEverythingButAToZ) {
  EXPECT_EQ(ascii_lower("Google CHROME.exe"), "google chrome.exe");
  EXPECT_EQ(ascii_lower("ÄÖÜ Éditeur"), "ÄÖÜ Éditeur");
}

TEST(DesktopText, Utf16WithUnpairedSurrogatesBecomesReplacementCharacters) {
  const struct {
    std::u16string in;
    std::string out;
  } cases[] = {
      {u"notepad.exe", "notepad.exe"},
      {u"caf\u00e9", "café"},
      {std::u16string{0xD83D, 0xDE00}, "\xF0\x9F\x98\x80"},
      {std::u16string{u'a', 0xD800, u'b'}, "a\xEF\xBF\xBD" "b"},
      {std::u16string{0xDC00, 0xD800}, "\xEF\xBF\xBD\xEF\xBF\xBD"},
      {std::u16string{u'x', 0xD83D}, "x\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lossy(c.in), c.out);
}

TEST(DesktopText, DebugRenderingQuotesAndEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"notepad", "\"notepad\""},
      {"say \"hi\"\\now", "\"say \\\"hi\\\"\\\\now\""},
      {"a\tb\r\nc", "\"a\\tb\\r\\nc\""},
      {std::string("x\0y", 3), "\"x\\0y\""},
      {"\x1b[0m\x7f", "\"\\u{1b}[0m\\u{7f}\""},
      {"\xC2\x85 café", "\"\\u{85} café\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(debug_text(in), out) << in;
}

TEST_F(WindowLookup, SystemErrorTextsNameTheCode) {
  EXPECT_EQ(system_error_text(5), "Access is denied. (0x80070005)");
  EXPECT_EQ(system_error_text(1400), "0x80070578");
  EXPECT_EQ(os_error_text(5), "Access is denied. (os error 5)");
  desktop->errors->set_message(0x80070578, "Invalid window handle.");
  EXPECT_EQ(system_error_text(1400), "Invalid window handle. (0x80070578)");
}

// Name → which window, over one scene: chrome (two windows), code.exe and vscode.exe, an unreadable process.
TEST_F(WindowLookup, FindsByExecutableFileNameNeverByTitle) {
  scene(json::array({
      lookup_window(0x101, 10, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", {0, 0, 300, 300},
                    "Google Chrome"),
      lookup_window(0x102, 10, "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe", {0, 0, 900, 700},
                    "Inbox - Google Chrome"),
      lookup_window(0x103, 20, "C:\\Users\\me\\AppData\\Local\\Programs\\Microsoft VS Code\\Code.exe",
                    {0, 0, 800, 600}),
      lookup_window(0x104, 30, "D:\\tools\\vscode.exe", {0, 0, 1000, 800}),
      {{"hwnd", 0x105u}, {"pid", 40}, {"image_error", 5}, {"rect", {0, 0, 1900, 1000}}, {"title", "Admin"}},
  }));
  const std::pair<std::string, std::optional<std::uint64_t>> cases[] = {
      {"Chrome", 0x102}, {"chrome", 0x102}, {"chrome.exe", 0x102}, {"CHROME.EXE", 0x102},
      {"Google Chrome", std::nullopt}, {"code", 0x104}, {"Code.exe", 0x104}, {"Microsoft", std::nullopt}, {"admin", std::nullopt},
      {"", 0x104},  // every readable window matches: the largest titled one
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(find_window(name), want) << name;
}

TEST_F(WindowLookup, ForegroundWinsWhateverItsSizeOnlyWhileInFront) {
  scene(json::array({
            lookup_window(0x201, 10, "C:\\a\\code.exe", {0, 0, 1200, 900}),
            lookup_window(0x202, 20, "C:\\b\\vscode.exe", {0, 0, 150, 100}),
        }),
        0x202);
  EXPECT_EQ(find_window("code"), 0x202u);
  EXPECT_EQ(find_window(""), 0x202u);
  desktop->windowing->switch_foreground(0x201);
  EXPECT_EQ(find_window("vscode"), std::nullopt) << "a small window in the background is no candidate";
}

TEST_F(WindowLookup, TitledBeforeUntitledThenAreaThenZOrder) {
  const struct {
    const char* what;
    json windows;
    std::optional<std::uint64_t> want;
  } cases[] = {
      {"equal titled: the nearer the top",
       json::array({lookup_window(0x301, 10, "C:\\app.exe", {0, 0, 400, 400}),
                    lookup_window(0x302, 11, "C:\\app.exe", {0, 0, 400, 400})}),
       0x301},
      {"a small titled window still beats a huge untitled one",
       json::array({lookup_window(0x301, 10, "C:\\app.exe", {0, 0, 1900, 1000}, ""),
                    lookup_window(0x302, 11, "C:\\app.exe", {0, 0, 200, 200})}),
       0x302},
      {"only untitled: the largest",
       json::array({lookup_window(0x301, 10, "C:\\app.exe", {0, 0, 300, 300}, ""),
                    lookup_window(0x302, 11, "C:\\app.exe", {0, 0, 500, 300}, "")}),
       0x302},
      {"199 pixels wide is too small",
       json::array({lookup_window(0x301, 10, "C:\\app.exe", {0, 0, 199, 900})}), std::nullopt},
      {"hidden windows do not count",
       json::array({with(lookup_window(0x301, 10, "C:\\app.exe", {0, 0, 900, 900}), "visible", false)}),
       std::nullopt},
      {"a path that is not valid text still matches",
       json::array({{{"hwnd", 0x301u}, {"pid", 10}, {"image_utf16", {'C', ':', '\\', 0xD800, 'a', 'p', 'p', '.', 'e', 'x', 'e'}},
                     {"rect", {0, 0, 900, 900}}, {"title", "x"}}}),
       0x301},
      {"a path ending in a separator names its folder",
       json::array({lookup_window(0x301, 10, "C:\\tools\\app\\", {0, 0, 900, 900})}), 0x301},
  };
  for (const auto& c : cases) {
    for (const auto& w : desktop->windowing->foreign_windows()) desktop->windowing->remove_window(w.hwnd);
    scene(c.windows);
    EXPECT_EQ(find_window("app"), c.want) << c.what;
  }
}

TEST_F(WindowLookup, PathsLongerThanTheModuleBufferAreCut) {
  const std::string deep = "C:\\" + std::string(250, 'd') + "\\notepad.exe";
  scene(json::array({lookup_window(0x401, 10, deep.c_str(), {0, 0, 900, 900})}));
  EXPECT_EQ(find_window("notepad.exe"), std::nullopt);
  EXPECT_EQ(find_window("note"), 0x401u);
  EXPECT_EQ(executable_file_name(10)->size(), 259u - 254u);
}

// The focus checks' pauses pass at once on the program's clock, counted.
class FocusPauseClock : public kit::ManualClock {
 public:
  void sleep_thread(std::chrono::milliseconds ms) override {
    pauses.push_back(ms.count());
    advance(ms);
  }
  std::vector<std::int64_t> pauses;
};

class FocusWithClock : public WindowLookup {
 protected:
  FocusWithClock() { kit::set_clock(clock); }
  ~FocusWithClock() override { kit::set_clock(nullptr); }
  bool focus(std::uint64_t hwnd, int* pauses) {
    clock->pauses.clear();
    const bool got = force_foreground(hwnd);
    *pauses = static_cast<int>(clock->pauses.size());
    for (auto p : clock->pauses) EXPECT_EQ(p, 10);
    return got;
  }
  std::shared_ptr<FocusPauseClock> clock = std::make_shared<FocusPauseClock>();
};

TEST_F(FocusWithClock, FrontChangesAndItsRefusal) {
  const json windows = json::array({
      lookup_window(0x501, 10, "C:\\Windows\\notepad.exe", {0, 0, 800, 600}, "Notes"),
      lookup_window(0x502, 20, "C:\\mail\\mail.exe", {0, 0, 800, 600}, "Mail"),
      with(lookup_window(0x503, 10, "C:\\Windows\\notepad.exe", {0, 0, 800, 600}, "Other"), "state", "minimized"),
  });
  const struct {
    const char* policy;
    std::uint64_t target;
    bool want;
    int pauses;
    std::size_t requests;
  } cases[] = {
      {"allow", 0x502, true, 0, 1},
      {"allow", 0x503, true, 0, 0},  // its process owns the front already: no change asked for
      {"refuse", 0x502, false, 20, 1},
      {"refuse", 0x503, true, 0, 0},
      {"same_process", 0x502, true, 0, 1},  // sharing the front window's input lets the program through
  };
  for (const auto& c : cases) {
    for (const auto& w : desktop->windowing->foreign_windows()) desktop->windowing->remove_window(w.hwnd);
    const auto before = desktop->windowing->foreground_requests().size();
    scene(windows, 0x501, {{"focus_policy", c.policy}});
    int pauses = 0;
    EXPECT_EQ(focus(c.target, &pauses), c.want) << c.policy << " " << c.target;
    EXPECT_EQ(pauses, c.pauses) << c.policy;
    EXPECT_EQ(desktop->windowing->foreground_requests().size() - before, c.requests) << c.policy;
    EXPECT_EQ(desktop->windowing->attachments(), 0u) << "the input attachment lasts only for the change";
    EXPECT_EQ(desktop->windowing->foreign_window(c.target)->show, platform::sim::SimShow::Normal)
        << "a minimised window is restored even when the change is refused";
  }
  EXPECT_EQ(desktop->windowing->flashed(), std::vector<std::uint64_t>{0x502});
}

TEST_F(FocusWithClock, CompositionsFindFocusAndMeasure) {
  scene(json::array({
            lookup_window(0x601, 10, "C:\\Windows\\notepad.exe", {10, 20, 810, 620}, "Notes"),
            lookup_window(0x602, 20, "C:\\mail\\mail.exe", {0, 0, 800, 600}, "Mail"),
        }),
        0x602);
  EXPECT_FALSE(apps::focus_existing("paint"));
  EXPECT_TRUE(apps::focus_existing("notepad"));
  EXPECT_EQ(desktop->windowing->foreground_window(), 0x601u);
  auto [focused, rect] = cursor::focus_and_measure("mail");
  EXPECT_TRUE(focused);
  EXPECT_EQ(rect, (platform::Rect{0, 0, 800, 600}));
  auto [missing, none] = cursor::focus_and_measure("paint");
  EXPECT_FALSE(missing);
  EXPECT_EQ(none, std::nullopt);
}

TEST_F(WindowLookup, ForegroundInfoKeepsTheTitleWhenTheExecutableIsUnreadable) {
  scene(json::array({
            {{"hwnd", 0x701u}, {"pid", 10}, {"image", "C:\\Windows\\System32\\Notepad.exe"}, {"rect", {0, 0, 9, 9}},
             {"title_utf16", {'N', 'o', 't', 'e', 's', 0xDC01}}},
            {{"hwnd", 0x702u}, {"pid", 20}, {"image_error", 5}, {"rect", {0, 0, 9, 9}}, {"title", "Task Manager"}},
            {{"hwnd", 0x703u}, {"pid", 30}, {"image_utf16", {'C', ':', '\\', 'x', 0xD800, '.', 'e', 'x', 'e'}},
             {"rect", {0, 0, 9, 9}}, {"title", ""}},
        }),
        0x701);
  using Info = std::optional<std::pair<std::string, std::string>>;
  EXPECT_EQ(ui::foreground_window_info(), (Info{{"Notes\xEF\xBF\xBD", "Notepad.exe"}}));
  desktop->windowing->switch_foreground(0x702);
  EXPECT_EQ(ui::foreground_window_info(), (Info{{"Task Manager", ""}}));
  desktop->windowing->switch_foreground(0x703);
  EXPECT_EQ(ui::foreground_window_info(), (Info{{"", ""}})) << "a file name that is not valid text reads empty";
  desktop->windowing->switch_foreground(0);
  EXPECT_EQ(ui::foreground_window_info(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::actuator
