#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "platform/sim/desktop.hpp"
#include "tests/support/hotkey_events.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/senses/hotkeys.hpp"

namespace ostrel::hotkeys {
namespace {

using platform::sim::KeyStroke;
using E = HotkeyEvent;
using Events = std::vector<HotkeyEvent>;

constexpr std::uint32_t kRAlt = platform::kVkRMenu;
constexpr std::uint32_t kLAlt = platform::kVkLMenu;
constexpr std::uint32_t kF9 = platform::kVkF9;

// A real `ostrel-hotkeys` thread on the stand-in keyboard.
class HotkeyThread : public testing::SimTest {
 protected:
  HotkeyThread() { reset_for_tests(); }
  ~HotkeyThread() override { end_thread(); }

  // The thread would serve until the process ends; each test ends its own.
  void end_thread() {
    if (auto id = kb().hook_thread()) {
      desktop->messages->quit_thread(*id);
      EXPECT_TRUE(desktop->messages->wait_ended(*id));
    }
    reset_for_tests();
  }
  // A new desktop and process state, for the next case of a table.
  void fresh_desktop() {
    end_thread();
    desktop = platform::sim::install_fresh();
    logs.clear();
  }

  // Starts the thread and waits for its report.
  HotkeyStatus start() {
    auto started = hotkeys::start();
    EXPECT_TRUE(started.has_value());
    if (!started) return {};
    events = started->events;
    auto status = kit::run_sync(started->status.recv());
    EXPECT_TRUE(status.has_value()) << "no status";
    return status.value_or(HotkeyStatus{});
  }
  // The events made so far, once the thread has handled every key.
  Events taken() {
    if (auto id = kb().hook_thread()) {
      EXPECT_TRUE(desktop->messages->wait_idle(*id));
    }
    Events out;
    while (auto e = events->try_recv()) out.push_back(*e);
    return out;
  }

  platform::sim::SimKeyboard& kb() { return *desktop->keyboard; }
  std::shared_ptr<HotkeyChannel> events;
  log::Capture logs;
};

TEST_F(HotkeyThread, KeysBecomeEventsAndEveryKeyReachesTheApplication) {
  struct Step {
    enum Op { Down, Up, Tap, Hold } op;
    KeyStroke key;
    int repeats = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    Events expected;
  };
  const KeyStroke ralt{kRAlt};
  const KeyStroke cancel{kF9, true, true};
  const KeyStroke altgr{kRAlt, true};
  const std::vector<Case> cases{
      {"right Alt held for a while is one press", {{Step::Hold, ralt, 40}}, {E::PttDown, E::PttUp}},
      {"a right-Alt key-up without its key-down", {{Step::Up, ralt}}, {}},
      {"left Alt and other keys", {{Step::Hold, {kLAlt}, 5}, {Step::Tap, {'A'}}, {Step::Tap, {kF9}}}, {}},
      {"right Alt injected by a program", {{Step::Tap, {kRAlt, false, false, true}}}, {E::PttDown, E::PttUp}},
      {"right Alt under Ctrl arrives as a plain key", {{Step::Tap, {kRAlt, true}}}, {E::PttDown, E::PttUp}},
      {"Ctrl+Shift+F9 held repeats Cancel", {{Step::Hold, cancel, 3}}, {E::Cancel, E::Cancel, E::Cancel, E::Cancel}},
      {"the other three hotkeys",
       {{Step::Tap, {'T', true, true}}, {Step::Tap, {'R', true, true}}, {Step::Tap, {'C', true, true}}},
       {E::SidecarToggle, E::Reset, E::CoachToggle}},
      {"combinations that are not registered", {{Step::Tap, {kF9, true}}, {Step::Tap, {'T', false, true}}}, {}},
      {"cancel after talking", {{Step::Tap, ralt}, {Step::Tap, cancel}}, {E::PttDown, E::PttUp, E::Cancel}},
      // Under a held right Alt the keys make Ctrl+Shift+Alt+F9, which is not registered; Shift going down makes
      // the hold a chord.
      {"Ctrl+Shift+F9 while talking", {{Step::Down, ralt}, {Step::Tap, cancel}, {Step::Up, ralt}},
       {E::PttDown, E::PttChord, E::PttUp}},
      // AltGr is left Ctrl and right Alt: AltGr+Q types @ on a German layout.
      {"AltGr+Q is a chord", {{Step::Down, altgr}, {Step::Tap, {'Q'}}, {Step::Up, altgr}},
       {E::PttDown, E::PttChord, E::PttUp}},
      {"two characters under one AltGr are one chord",
       {{Step::Down, altgr}, {Step::Tap, {'Q'}}, {Step::Tap, {'E'}}, {Step::Up, altgr}},
       {E::PttDown, E::PttChord, E::PttUp}},
      {"AltGr held alone is push-to-talk", {{Step::Hold, altgr, 5}}, {E::PttDown, E::PttUp}},
      {"a key let go during the hold is no chord",
       {{Step::Down, {'Q'}}, {Step::Down, ralt}, {Step::Up, {'Q'}}, {Step::Up, ralt}}, {E::PttDown, E::PttUp}},
      {"the next hold starts afresh", {{Step::Down, ralt}, {Step::Tap, {'Q'}}, {Step::Up, ralt}, {Step::Tap, ralt}},
       {E::PttDown, E::PttChord, E::PttUp, E::PttDown, E::PttUp}},
  };
  const auto status = start();
  EXPECT_TRUE(status.hook_installed);
  EXPECT_TRUE(status.unavailable.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Events got;
    for (const auto& s : c.steps) {
      switch (s.op) {
        case Step::Down: kb().key_down(s.key); break;
        case Step::Up: kb().key_up(s.key); break;
        case Step::Tap: kb().key_tap(s.key); break;
        case Step::Hold: kb().hold(s.key, s.repeats); break;
      }
      for (auto e : taken()) got.push_back(e);
    }
    EXPECT_EQ(got, c.expected);
    EXPECT_FALSE(PTT_DOWN.load());
  }
  // The hook never swallows a key: right Alt reaches the focused application as usual.
  for (const auto& k : kb().keys()) {
    if (k.vk == kRAlt) {
      EXPECT_TRUE(k.reached_application);
    }
  }
}

TEST_F(HotkeyThread, TakenHotkeysAreListedInOrderAndTheOthersWork) {
  struct Case {
    std::vector<const char*> taken;
    std::vector<std::string> unavailable;
    std::vector<std::string> errors;
    std::vector<std::pair<KeyStroke, Events>> presses;
  };
  const std::string in_use = "Hot key is already registered. (0x80070581)";
  const std::vector<Case> cases{
      {{"Ctrl+Shift+T"},
       {"Ctrl+Shift+T (sidecar)"},
       {"ERROR ostrel::hotkeys: RegisterHotKey(Ctrl+Shift+T) failed: " + in_use},
       {{{'T', true, true}, {}},
        {{kF9, true, true}, {E::Cancel}},
        {{'R', true, true}, {E::Reset}},
        {{'C', true, true}, {E::CoachToggle}},
        {{kRAlt}, {E::PttDown, E::PttUp}}}},
      {{"Ctrl+Shift+C", "Ctrl+Shift+F9", "Ctrl+Shift+R", "Ctrl+Shift+T"},
       {"Ctrl+Shift+F9 (cancel)", "Ctrl+Shift+T (sidecar)", "Ctrl+Shift+R (reset)", "Ctrl+Shift+C (coach)"},
       {"ERROR ostrel::hotkeys: RegisterHotKey(Ctrl+Shift+F9) failed: " + in_use,
        "ERROR ostrel::hotkeys: RegisterHotKey(Ctrl+Shift+T) failed: " + in_use,
        "ERROR ostrel::hotkeys: RegisterHotKey(Ctrl+Shift+R) failed: " + in_use,
        "ERROR ostrel::hotkeys: RegisterHotKey(Ctrl+Shift+C) failed: " + in_use},
       {{{kF9, true, true}, {}}, {{kRAlt}, {E::PttDown, E::PttUp}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.unavailable.size());
    nlohmann::json scene{{"keyboard", {{"taken_hotkeys", c.taken}}}};
    desktop->apply_scene(scene);
    const auto status = start();
    EXPECT_TRUE(status.hook_installed);
    EXPECT_EQ(status.unavailable, c.unavailable);
    EXPECT_EQ(logs.lines(), c.errors);
    for (const auto& [key, expected] : c.presses) {
      kb().key_tap(key);
      EXPECT_EQ(taken(), expected) << key.vk;
    }
    fresh_desktop();
  }
}

TEST_F(HotkeyThread, ARefusedHookLeavesNoHotkeysAndNoLoop) {
  const std::pair<std::uint32_t, std::string> cases[] = {
      {5, "ERROR ostrel::hotkeys: SetWindowsHookExW failed: Access is denied. (0x80070005)"},
      {1428, "ERROR ostrel::hotkeys: SetWindowsHookExW failed: 0x80070594"},  // a code the system has no text for
  };
  for (const auto& [code, line] : cases) {
    SCOPED_TRACE(code);
    kb().refuse_hooks(code);
    const auto status = start();
    EXPECT_FALSE(status.hook_installed);
    EXPECT_TRUE(status.unavailable.empty());
    EXPECT_EQ(logs.lines(), std::vector<std::string>{line});
    // Not one hotkey was tried: the combinations are still free.
    EXPECT_TRUE(kb().register_hotkey(9, platform::kModControl | platform::kModShift, kF9).has_value());
    kb().key_tap({kRAlt});
    EXPECT_TRUE(taken().empty());
    fresh_desktop();
  }
}

TEST_F(HotkeyThread, ASecondStartGetsAClosedChannelAndTheFirstThreadServesOn) {
  ASSERT_TRUE(start().hook_installed);
  auto first = events;
  auto second = hotkeys::start();
  ASSERT_TRUE(second.has_value());
  EXPECT_TRUE(second->events->finished());
  auto status = second->status.try_recv();
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->hook_installed);
  EXPECT_TRUE(status->unavailable.empty());
  EXPECT_EQ(logs.lines(),
            std::vector<std::string>{"WARN ostrel::hotkeys: hotkeys::start() called twice; ignoring second sender"});

  kb().key_tap({kRAlt});
  kb().key_tap({'R', true, true});
  events = first;
  EXPECT_EQ(taken(), (Events{E::PttDown, E::PttUp, E::Reset}));
}

// With nobody listening the events are dropped, while the edge flag still follows the key.
TEST_F(HotkeyThread, AClosedChannelDropsEventsButTheKeyIsStillFollowed) {
  start();
  events->close();
  kb().key_down({kRAlt});
  EXPECT_TRUE(PTT_DOWN.load());
  kb().key_up({kRAlt});
  EXPECT_FALSE(PTT_DOWN.load());
  kb().key_tap({kF9, true, true});
  EXPECT_TRUE(taken().empty());
}

// Other messages of the thread, a WM_HOTKEY of an id it did not register among them, are dispatched.
TEST_F(HotkeyThread, OtherMessagesAreDispatched) {
  start();
  const auto id = *kb().hook_thread();
  const std::vector<platform::ThreadMessage> others{{0, platform::kWmHotkey, 9, 0}, {0, platform::kWmUser + 5, 1, 2}};
  for (const auto& m : others) ASSERT_TRUE(desktop->messages->post_thread_message(id, m.message, m.wparam, m.lparam));
  ASSERT_TRUE(desktop->messages->post_thread_message(id, platform::kWmHotkey, 2, 0));
  EXPECT_EQ(taken(), Events{E::SidecarToggle});
  EXPECT_EQ(desktop->messages->dispatched(id), others);
}

// The hook straight from the system, without the stand-in's keyboard.
// The program types while the user holds right Alt: its own keys, the release of right Alt among them, neither
// end the hold nor make it a chord.
TEST_F(HotkeyThread, TheProgramsOwnKeysCountForNothing) {
  start();
  kb().key_down({kRAlt});
  EXPECT_EQ(taken(), (Events{E::PttDown}));
  constexpr auto kTag = platform::kOwnInputTag;
  const platform::KeyInput own[] = {
      {platform::kVkMenuMask, 0, 0, 0, kTag}, {platform::kVkMenuMask, 0, platform::kKeyEventKeyUp, 0, kTag},
      {static_cast<std::uint16_t>(kRAlt), 0, platform::kKeyEventKeyUp, 0, kTag},
      {0, u'a', platform::kKeyEventUnicode, 0, kTag}, {0, u'a', platform::kKeyEventUnicode | platform::kKeyEventKeyUp, 0, kTag},
  };
  ASSERT_EQ(kb().send_key_input(own), std::size(own));
  EXPECT_EQ(taken(), Events{});
  EXPECT_TRUE(PTT_DOWN.load());
  // Another program's key is the user's.
  kb().key_tap({'A', false, false, true});
  kb().key_up({kRAlt});
  EXPECT_EQ(taken(), (Events{E::PttChord, E::PttUp}));
}

TEST(KeyboardHook, OnlyRightAltKeyMessagesWithAnActionCodeCount) {
  reset_for_tests();
  auto events = HotkeyChannel::unbounded();
  ASSERT_TRUE(HOTKEY_SENDER.set(events));
  auto call = [](int code, std::uintptr_t message) {
    platform::KeyboardEvent key{kRAlt, 0x38, platform::kKeyExtended, 0, 0};
    return keyboard_hook_proc(code, message, &key);
  };
  EXPECT_EQ(call(-1, platform::kWmKeyDown), 0);  // no desktop installed: the next hook is nobody
  EXPECT_EQ(call(0, 0x0102), 0);                 // not a key-down or key-up
  EXPECT_FALSE(PTT_DOWN.load());
  EXPECT_FALSE(events->try_recv().has_value());
  call(0, platform::kWmSysKeyDown);
  call(0, platform::kWmSysKeyDown);
  call(0, platform::kWmKeyUp);
  EXPECT_EQ(events->try_recv(), E::PttDown);
  EXPECT_EQ(events->try_recv(), E::PttUp);
  EXPECT_FALSE(events->try_recv().has_value());
  reset_for_tests();
}

}  // namespace
}  // namespace ostrel::hotkeys
