#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "core/kit/async.hpp"
#include "core/permissions.hpp"
#include "core/tools/registry.hpp"
#include "tests/support/recording_clock.hpp"
#include "tests/support/stepping_clock.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/desktop/input.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace ostrel::actuator::input {
namespace {

using platform::KeyInput;
using tools::Json;
using tools::ToolError;
using tools::Verification;

constexpr std::uint32_t kUp = platform::kKeyEventKeyUp;
constexpr std::uint32_t kUni = platform::kKeyEventUnicode;

constexpr std::uintptr_t kTag = platform::kOwnInputTag;

KeyInput down(std::uint16_t vk) { return {vk, 0, 0, 0, kTag}; }
KeyInput up(std::uint16_t vk) { return {vk, 0, kUp, 0, kTag}; }
std::vector<KeyInput> unit(char16_t u) { return {{0, u, kUni, 0, kTag}, {0, u, kUni | kUp, 0, kTag}}; }
std::vector<KeyInput> cat(std::initializer_list<std::vector<KeyInput>> parts) {
  std::vector<KeyInput> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A Notepad-like desktop: notepad.exe in front with a focused edit control, a browser behind it.
const char* kScene = R"({
  "windows": [
    {"hwnd": 100, "title": "Untitled - Notepad", "class": "Notepad", "rect": [0, 0, 800, 600], "pid": 4100,
     "tid": 4101, "image": "C:\\Windows\\System32\\notepad.exe"},
    {"hwnd": 200, "title": "News - Chrome", "class": "Chrome_WidgetWin_1", "rect": [0, 0, 1200, 900], "pid": 4200,
     "tid": 4201, "image": "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"}
  ],
  "foreground": 100,
  "automation": {
    "windows": [{"hwnd": 100, "elements": [
      {"name": "Text editor", "automation_id": "15", "role": "document", "value_pattern": "writable",
       "rect": [0, 40, 800, 600]}]}],
    "focused": {"hwnd": 100, "automation_id": "15"}
  }
})";

class KeyboardInput : public testing::SimTest {
 protected:
  KeyboardInput() {
    desktop->apply_scene(Json::parse(kScene));
    editor = *desktop->automation->find(100, "15");
  }
  std::vector<KeyInput> sent() const { return desktop->keyboard->key_inputs(); }
  std::vector<KeyInput> sent_since(std::size_t before) const {
    auto all = sent();
    return std::vector<KeyInput>(all.begin() + static_cast<long>(before), all.end());
  }
  std::string editor_text() const { return desktop->automation->value_of(editor); }

  std::shared_ptr<testing::RecordingClock> clock =
      std::make_shared<testing::RecordingClock>([d = desktop] { return d->keyboard->key_inputs().size(); });
  testing::ScopedClock installed{clock};
  std::uint64_t editor = 0;
};

TEST_F(KeyboardInput, KeyNamesAndCharactersMapToVirtualKeys) {
  const std::pair<const char*, std::optional<std::uint16_t>> cases[] = {
      {"enter", 0x0D}, {"Return", 0x0D}, {"ESC", 0x1B},    {"spacebar", 0x20}, {"back", 0x08},   {"del", 0x2E},
      {"ins", 0x2D},   {"home", 0x24},   {"end", 0x23},    {"pgup", 0x21},     {"PageDown", 0x22}, {"uparrow", 0x26},
      {"left", 0x25},  {"F1", 0x70},     {"f5", 0x74},     {"F12", 0x7B},      {"f13", {}},      {"f0", {}},
      {"A", 0x41},     {"a", 0x41},      {"7", 0x37},      {"!", 0x31},        {"?", 0xBF},      {"\xC3\xA9", {}},
      {"enterr", {}},  {"", {}},
  };
  for (const auto& [name, vk] : cases) EXPECT_EQ(key_code(name), vk) << name;
  EXPECT_EQ(modifier_code("CONTROL"), 0x11);
  EXPECT_EQ(modifier_code("Menu"), 0x12);
  EXPECT_EQ(modifier_code("super"), 0x5B);
  EXPECT_EQ(modifier_code("hyper"), std::nullopt);
}

TEST_F(KeyboardInput, ChordsGoOutInOneCallWithModifiersReleasedInReverse) {
  const std::vector<KeyInput> ctrl_shift_t = {down(0x11), down(0x10), down(0x54), up(0x54), up(0x10), up(0x11)};
  const std::pair<const char*, std::vector<KeyInput>> cases[] = {
      {"ctrl+shift+t", ctrl_shift_t},
      {"Ctrl + Shift + T", ctrl_shift_t},
      {"CONTROL+shift+t", ctrl_shift_t},
      {"foo+s", {down(0x53), up(0x53)}},  // an unknown modifier is dropped
      {"win+l", {down(0x5B), down(0x4C), up(0x4C), up(0x5B)}},
      {"alt + f4", {down(0x12), down(0x73), up(0x73), up(0x12)}},
  };
  for (const auto& [combo, records] : cases) {
    const auto before = sent().size();
    const auto calls = desktop->keyboard->key_send_calls();
    ASSERT_TRUE(send_combo(combo)) << combo;
    EXPECT_EQ(sent_since(before), records) << combo;
    EXPECT_EQ(desktop->keyboard->key_send_calls(), calls + 1) << combo;
  }
}

TEST_F(KeyboardInput, BadChordsSendNothing) {
  const std::pair<const char*, const char*> cases[] = {
      {"ctrl+", "unknown key in combo: ctrl"}, {"+ctrl", "unknown key in combo: ctrl"},
      {"+", "empty combo"},                    {"", "empty combo"},
      {" + + ", "empty combo"},                {"ctrl+enterr", "unknown key in combo: enterr"},
  };
  for (const auto& [combo, text] : cases) {
    auto r = send_combo(combo);
    ASSERT_FALSE(r) << combo;
    EXPECT_EQ(r.error(), (InputError{InputError::Kind::InvalidInput, text})) << combo;
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(desktop->keyboard->key_send_calls(), 0u);
}

TEST_F(KeyboardInput, ABlockedChordIsASystemError) {
  desktop->keyboard->limit_key_injection(3);
  auto r = send_combo("ctrl+s");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (InputError{InputError::Kind::System, "Access is denied. (os error 5)"}));
}

// A modifier the user still holds (right Alt for push-to-talk) is released ahead of the program's keys, so they
// do not become Alt+letters; a held Alt or Windows key gets the unassigned key first, so that its release opens no
// menu. The release is not undone afterwards.
TEST_F(KeyboardInput, HeldModifiersAreReleasedFirst) {
  using platform::sim::KeyStroke;
  constexpr std::uint16_t kMask = platform::kVkMenuMask;
  struct Case {
    const char* name;
    std::vector<std::uint32_t> held;
    std::vector<KeyInput> ahead;
  };
  const Case cases[] = {
      {"nothing held", {}, {}},
      {"right Alt", {platform::kVkRMenu}, {down(kMask), up(kMask), up(platform::kVkRMenu)}},
      {"left Shift", {platform::kVkLShift}, {up(platform::kVkLShift)}},
      {"Ctrl and the Windows key", {platform::kVkLControl, platform::kVkLWin},
       {up(platform::kVkLControl), down(kMask), up(kMask), up(platform::kVkLWin)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (auto vk : c.held) desktop->keyboard->key_down(KeyStroke{vk});
    desktop->automation->set_value_of(editor, "");
    auto before = sent().size();
    ASSERT_EQ(type_text("hi"), "type");
    EXPECT_EQ(sent_since(before), cat({c.ahead, unit(u'h'), unit(u'i')}));
    EXPECT_EQ(editor_text(), "hi");
    for (auto vk : c.held) EXPECT_FALSE(desktop->keyboard->key_held(vk));
    before = sent().size();
    for (auto vk : c.held) desktop->keyboard->key_down(KeyStroke{vk});
    ASSERT_TRUE(send_combo("ctrl+s"));
    EXPECT_EQ(sent_since(before), cat({c.ahead, {down(0x11), down(0x53), up(0x53), up(0x11)}}));
  }
}

TEST_F(KeyboardInput, TypingSendsChunksOfEightRecordsTwoMillisecondsApart) {
  desktop->automation->set_value_of(editor, "");
  ASSERT_EQ(type_text("h\xC3\xA9llo"), "type");  // héllo
  EXPECT_EQ(sent(), cat({unit(u'h'), unit(u'\u00e9'), unit(u'l'), unit(u'l'), unit(u'o')}));
  EXPECT_EQ(desktop->keyboard->key_send_calls(), 2u);
  EXPECT_EQ(clock->sleeps(), (std::vector<std::pair<long, std::size_t>>{{2, 8}})) << "one pause, after the first chunk";
  EXPECT_EQ(editor_text(), "h\xC3\xA9llo");
}

TEST_F(KeyboardInput, ASurrogatePairCompletesAChunkOfTen) {
  desktop->automation->set_value_of(editor, "");
  ASSERT_EQ(type_text("abc\xF0\x9F\x98\x80z"), "type");  // abc😀z
  EXPECT_EQ(sent(), cat({unit(u'a'), unit(u'b'), unit(u'c'), unit(0xD83D), unit(0xDE00), unit(u'z')}));
  EXPECT_EQ(clock->sleeps(), (std::vector<std::pair<long, std::size_t>>{{2, 10}}));
  EXPECT_EQ(editor_text(), "abc\xF0\x9F\x98\x80z");
}

TEST_F(KeyboardInput, EmptyTextSendsNothing) {
  EXPECT_EQ(type_text(""), "type");
  EXPECT_EQ(desktop->keyboard->key_send_calls(), 0u);
}

TEST_F(KeyboardInput, FortyCharactersAreTypedFortyOneArePastedAndTheClipboardRestored) {
  desktop->automation->set_value_of(editor, "");
  desktop->clipboard->copy_text("the user's");
  const std::string forty(40, 'x');
  ASSERT_EQ(type_text(forty), "type");
  EXPECT_EQ(sent().size(), 80u);

  desktop->automation->set_value_of(editor, "");
  const auto before = sent().size();
  const std::string long_text = std::string(40, 'y') + "\xC3\xA9";  // 41 characters
  ASSERT_EQ(type_text(long_text), "paste");
  EXPECT_EQ(sent_since(before),
            (std::vector<KeyInput>{down(0x11), down(0x56), up(0x56), up(0x11)}));
  EXPECT_EQ(editor_text(), long_text) << "Ctrl+V inserted the pasted text";
  EXPECT_EQ(desktop->clipboard->units(), u"the user's" + std::u16string(1, u'\0'));
  const auto sleeps = clock->sleeps();
  ASSERT_GE(sleeps.size(), 2u);
  EXPECT_EQ(sleeps[sleeps.size() - 2], std::pair(15L, before));
  EXPECT_EQ(sleeps.back(), std::pair(120L, before + 4));
}

TEST_F(KeyboardInput, ALineFeedPastesAndAnEmptyClipboardKeepsThePastedText) {
  desktop->clipboard->clear();
  desktop->automation->set_value_of(editor, "");
  ASSERT_EQ(type_text("a\nb"), "paste");
  EXPECT_EQ(desktop->clipboard->units(), std::u16string(u"a\nb") + u'\0');
  EXPECT_EQ(editor_text(), "a\nb");
}

TEST_F(KeyboardInput, ClipboardImagesAndFilesAreTypedAroundNotPastedOver) {
  for (bool image : {true, false}) {
    SCOPED_TRACE(image ? "image" : "files");
    image ? desktop->clipboard->copy_image() : desktop->clipboard->copy_files();
    desktop->automation->set_value_of(editor, "");
    const auto before = sent().size();
    ASSERT_EQ(type_text("a\r\nb"), "type");
    EXPECT_EQ(sent_since(before),
              cat({unit(u'a'), {down(0x0D), up(0x0D)}, unit(u'b')}))
        << "the carriage return is skipped, the line feed is Return";
    EXPECT_EQ(editor_text(), "a\r\nb");
    EXPECT_EQ(desktop->clipboard->formats(),
              std::vector{image ? platform::ClipboardFormat::Image : platform::ClipboardFormat::Files});
  }
}

TEST_F(KeyboardInput, AClipboardHeldByAnotherProgramFallsBackToTyping) {
  desktop->clipboard->set_busy(true);
  desktop->automation->set_value_of(editor, "");
  ASSERT_EQ(type_text(std::string(50, 'q')), "type");
  EXPECT_EQ(sent().size(), 100u);
  EXPECT_EQ(editor_text(), std::string(50, 'q'));
}

TEST_F(KeyboardInput, BlockedTypingStopsWithEarlierChunksSent) {
  desktop->keyboard->limit_key_injection(5);
  auto r = type_text("abcdef");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (InputError{InputError::Kind::System, "Access is denied. (os error 5)"}));
  EXPECT_EQ(sent().size(), 5u) << "what the system took stays injected";
  EXPECT_TRUE(clock->sleeps().empty()) << "no pause after a failed chunk";
}

// Typing long text takes seconds: between chunks it looks whether its call still waits and whether the window
// it types into is still in front, and stops at the first chunk that would land after either changed.
TEST_F(KeyboardInput, TypingStopsBetweenChunksOnceCancelledOrAnotherWindowIsInFront) {
  desktop->clipboard->copy_image();  // a long text is typed, not pasted
  const std::string text(1000, 'k');
  struct Case {
    const char* what;
    std::function<void(std::atomic<bool>&)> at_third_pause;
    std::optional<InputError> error;
    std::size_t records;
  } cases[] = {
      {"left alone", [](auto&) {}, std::nullopt, 2000},
      {"cancelled", [](std::atomic<bool>& cancel) { cancel = true; },
       InputError{InputError::Kind::Cancelled, "cancelled"}, 24},
      {"user switched windows", [this](auto&) { desktop->windowing->switch_foreground(200); },
       InputError{InputError::Kind::WindowChanged,
                  "typing stopped after 12 of 1000 chars: another window came to the front"},
       24},
      {"the window typed into was closed", [this](auto&) { desktop->windowing->remove_window(100); },
       InputError{InputError::Kind::WindowChanged, "typing stopped after 12 of 1000 chars: the window typed into is gone"},
       24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    desktop->windowing->switch_foreground(100);
    auto stepping = std::make_shared<testing::SteppingClock>();
    testing::ScopedClock on(stepping);
    const auto before = sent().size();
    const TypingGuard guard{std::make_shared<std::atomic<bool>>(false), 100};
    stepping->on_pause = [&](std::size_t n) {
      if (n == 3) c.at_third_pause(*guard.cancel);
    };
    auto r = type_text(text, guard);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), *c.error);
    } else {
      EXPECT_EQ(r, "type");
    }
    EXPECT_EQ(sent().size() - before, c.records) << "three chunks of eight records went out before the stop";
  }
}

// The program typed into was killed after its last keys went out: the call is no success.
TEST_F(KeyboardInput, ATargetThatWentAwayIsNoSuccess) {
  const std::pair<const char*, std::string> cases[] = {
      {"typed, closed after the last chunk", std::string(8, 't')},
      {"pasted, closed during the wait after Ctrl+V", std::string(200, 'p')},
  };
  for (const auto& [what, text] : cases) {
    SCOPED_TRACE(what);
    desktop = platform::sim::install_fresh();
    desktop->apply_scene(Json::parse(kScene));
    auto stepping = std::make_shared<testing::SteppingClock>();
    testing::ScopedClock on(stepping);
    stepping->on_pause = [&](std::size_t n) {
      if (n == 2) desktop->windowing->remove_window(100);
    };
    auto r = type_text(text, TypingGuard{std::make_shared<std::atomic<bool>>(false), 100});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), (InputError{InputError::Kind::WindowChanged,
                                     "the window typed into is gone: " + std::to_string(text.size()) +
                                         " chars went out but may not have arrived"}));
  }
  // Still there: success as before.
  desktop = platform::sim::install_fresh();
  desktop->apply_scene(Json::parse(kScene));
  EXPECT_EQ(type_text("abc", TypingGuard{std::make_shared<std::atomic<bool>>(false), 100}), "type");
}

TEST_F(KeyboardInput, APasteCancelledBeforeCtrlVSendsNothingAndRestoresTheClipboard) {
  desktop->clipboard->copy_text("the user's");
  auto stepping = std::make_shared<testing::SteppingClock>();
  testing::ScopedClock on(stepping);
  const TypingGuard guard{std::make_shared<std::atomic<bool>>(false), std::nullopt};
  stepping->on_pause = [&](std::size_t) { guard.cancel->store(true); };  // during the wait before Ctrl+V
  auto r = type_text(std::string(200, 'p'), guard);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, InputError::Kind::Cancelled);
  EXPECT_TRUE(sent().empty());
  EXPECT_EQ(desktop->clipboard->units(), u"the user's" + std::u16string(1, u'\0'));
}

TEST_F(KeyboardInput, TheRefusalNamesTargetAndForeground) {
  EXPECT_TRUE(matches_target("notepad.exe", "NOTEPAD"));
  EXPECT_TRUE(matches_target("notepad.exe", "notepad.exe"));
  EXPECT_TRUE(matches_target("notepad.exe", ""));
  EXPECT_FALSE(matches_target("notepad.exe", "chrome"));
  auto out = wrong_window_output("chrome", "notepad.exe");
  EXPECT_FALSE(out.ok);
  EXPECT_EQ(out.summary, "");
  EXPECT_EQ(out.error,
            "refusing to type — targetApp=\"chrome\" but foreground is \"notepad.exe\". Call flow.wait { for: "
            "\"window\", value: \"chrome\" } to wait for it, then retry.");
  EXPECT_EQ(out.data.dump(), R"({"foreground_app":"notepad.exe","target_app":"chrome","wrong_window":true})");
  EXPECT_EQ(wrong_window_output("x", std::nullopt).data["foreground_app"], "(none)");
}

// The three tools as the dispatcher runs them.
class KeyboardTools : public KeyboardInput {
 protected:
  KeyboardTools() {
    permissions::table().replace({});
    register_all(registry, nullptr);
  }
  realtime_cog::ToolEnvelope dispatch(std::string name, const Json& args) {
    return kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, std::move(name), args.dump()));
  }
  tools::ToolResult call(const std::string& name, const Json& args) {
    tools::ToolContext ctx;
    return kit::run_sync(tools::get(*registry, name)->call(args, ctx));
  }
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  world_model::WorldModel world;
};

TEST_F(KeyboardTools, TypeIntoNotepadLandsInTheEditAndVerifies) {
  desktop->automation->set_value_of(editor, "");
  auto env = dispatch("input.type", {{"text", "hello world"}, {"targetApp", "notepad"}});
  EXPECT_TRUE(env.ok) << env.error;
  EXPECT_EQ(env.summary, "");
  EXPECT_EQ(env.action, "Typed 11 chars into notepad.exe.");
  EXPECT_EQ(env.verified, "ok");
  EXPECT_EQ(env.data, (Json{{"chars", 11}, {"foreground_app", "notepad.exe"}, {"method", "type"}}));
  EXPECT_EQ(editor_text(), "hello world");
  EXPECT_EQ(clock->sleeps().front(), std::pair(180L, std::size_t{0})) << "the settle time comes before any key";
}

TEST_F(KeyboardTools, TheWrongApplicationInFrontGetsNoKeys) {
  desktop->windowing->switch_foreground(200);
  for (const auto& [name, args] : std::vector<std::pair<std::string, Json>>{
           {"input.type", {{"text", "hello"}, {"targetApp", "notepad"}}},
           {"input.key", {{"key", "enter"}, {"targetApp", "notepad"}}},
           {"input.shortcut", {{"combo", "ctrl+s"}, {"targetApp", "notepad"}}}}) {
    auto r = call(name, args);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->ok) << name;
    EXPECT_EQ(r->data, (Json{{"foreground_app", "chrome.exe"}, {"target_app", "notepad"}, {"wrong_window", true}}));
  }
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(clock->sleeps().empty());
}

TEST_F(KeyboardTools, KeyAndShortcutReportTheForeground) {
  auto r = call("input.key", {{"key", "Enter"}, {"targetApp", "NOTEPAD"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Pressed Enter (foreground: notepad.exe).");
  EXPECT_EQ(r->data, (Json{{"foreground_app", "notepad.exe"}, {"key", "Enter"}}));
  EXPECT_EQ(sent(), (std::vector<KeyInput>{down(0x0D), up(0x0D)}));

  r = call("input.shortcut", {{"combo", "ctrl+a"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Pressed ctrl+a (foreground: notepad.exe).");
  EXPECT_EQ(r->data, (Json{{"combo", "ctrl+a"}, {"foreground_app", "notepad.exe"}}));

  EXPECT_EQ(call("input.key", {{"key", "enterr"}}).error(), ToolError::external("unknown key: enterr"));
  EXPECT_EQ(call("input.shortcut", {{"combo", "+"}}).error(), ToolError::external("empty combo"));
  EXPECT_EQ(call("input.key", Json::object()).error(), ToolError::bad_params("input.key requires key"));
  EXPECT_EQ(call("input.shortcut", {{"combo", 3}}).error(), ToolError::bad_params("input.shortcut requires combo"));
  EXPECT_EQ(call("input.type", Json::object()).error(), ToolError::bad_params("input.type requires text"));
}

TEST_F(KeyboardTools, NoForegroundWindowIsNamedNone) {
  desktop->windowing->switch_foreground(0);
  auto r = call("input.key", {{"key", "enter"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Pressed enter (foreground: none).");
  EXPECT_EQ(r->data["foreground_app"], "");
  auto t = call("input.type", {{"text", ""}});
  ASSERT_TRUE(t);
  EXPECT_EQ(t->summary, "Typed 0 chars into foreground.");
  auto refused = call("input.type", {{"text", "x"}, {"targetApp", "notepad"}});
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->data["foreground_app"], "(none)");
}

TEST_F(KeyboardTools, TypeVerificationReadsTheFocusedControl) {
  auto tool = tools::get(*registry, "input.type");
  tools::ToolContext ctx;
  auto check = [&](const Json& params) { return kit::run_sync(tool->verify(params, ctx, tools::ToolOutput{})); };
  EXPECT_EQ(check({{"text", "  "}}), Verification::passed("empty text"));
  EXPECT_EQ(check(Json::object()).kind, Verification::Kind::NotChecked);
  desktop->automation->set_value_of(editor, "before\r\nline one\r\nline two and more");
  EXPECT_EQ(check({{"text", "line one\nline two"}}), Verification::passed("focused control contains typed text"));
  desktop->automation->set_value_of(editor, "\xE2\x80\xA2\xE2\x80\xA2\xE2\x80\xA2");  // a password box: •••
  EXPECT_EQ(check({{"text", "abc"}}), Verification::failed("focused control did not receive the text (it holds 3 chars)"));
  desktop->automation->set_focus(std::nullopt);
  EXPECT_EQ(check({{"text", "abc"}}).kind, Verification::Kind::Failed) << "the desktop itself has the focus";
}

TEST_F(KeyboardTools, APastedTypeReportsPasted) {
  desktop->automation->set_value_of(editor, "");
  const std::string text(200, 'p');
  auto env = dispatch("input.type", {{"text", text}, {"targetApp", "notepad"}});
  EXPECT_TRUE(env.ok) << env.error;
  EXPECT_EQ(env.action, "Pasted 200 chars into notepad.exe.");
  EXPECT_EQ(env.data->at("method"), "paste");
  EXPECT_EQ(editor_text(), text);
}

}  // namespace
}  // namespace ostrel::actuator::input
