#include <gtest/gtest.h>

#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "platform/sim/desktop.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::platform::sim {
namespace {

// What the hooks below saw, and on which thread.
struct Seen {
  std::thread::id thread;
  std::uintptr_t message;
  std::uint32_t vk;
};
std::mutex g_seen_mu;
std::vector<Seen> g_seen;

void record(std::uintptr_t message, const KeyboardEvent* key) {
  std::lock_guard lock(g_seen_mu);
  g_seen.push_back({std::this_thread::get_id(), message, key->vk_code});
}
std::intptr_t passing_hook(int code, std::uintptr_t message, const KeyboardEvent* key) {
  record(message, key);
  return input()->call_next_hook(code, message, key);
}
std::intptr_t swallowing_hook(int, std::uintptr_t message, const KeyboardEvent* key) {
  record(message, key);
  return 1;
}

// A thread of the test's own with a message loop, as the program's hotkey thread has; it keeps what it takes.
class LoopThread {
 public:
  LoopThread(Desktop& d, std::function<void()> setup) : d_(d) {
    std::promise<std::uint32_t> ready;
    auto id = ready.get_future();
    thread_ = std::jthread([this, setup = std::move(setup), ready = std::move(ready)]() mutable {
      setup();
      ready.set_value(d_.messages->ensure_queue());
      while (auto m = d_.messages->get_message()) {
        std::lock_guard lock(mu_);
        got_.push_back(*m);
      }
    });
    id_ = id.get();
  }
  ~LoopThread() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    d_.messages->quit_thread(id_);
    thread_.join();
  }
  std::uint32_t id() const { return id_; }
  // Everything taken once the thread has caught up.
  std::vector<ThreadMessage> received() {
    EXPECT_TRUE(d_.messages->wait_idle(id_));
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  Desktop& d_;
  std::uint32_t id_ = 0;
  std::mutex mu_;
  std::vector<ThreadMessage> got_;
  std::jthread thread_;
};

class SimKeyboardTest : public testing::SimTest {
 protected:
  SimKeyboardTest() {
    std::lock_guard lock(g_seen_mu);
    g_seen.clear();
  }
  SimKeyboard& kb = *desktop->keyboard;
};

constexpr std::uint32_t kCtrlShift = kModControl | kModShift;

TEST_F(SimKeyboardTest, HooksRunOnTheirThreadAndHotkeysPostToTheRegisteringThread) {
  std::thread::id loop_thread;
  LoopThread t(*desktop, [&] {
    loop_thread = std::this_thread::get_id();
    ASSERT_TRUE(kb.install_keyboard_hook(&passing_hook).has_value());
    ASSERT_TRUE(kb.register_hotkey(7, kCtrlShift, 'T').has_value());
    ASSERT_TRUE(kb.register_hotkey(8, kCtrlShift | kModNoRepeat, kVkF9).has_value());
  });
  EXPECT_EQ(kb.hook_thread(), t.id());

  kb.key_tap({kVkRMenu});
  kb.hold({'T', true, true}, 2);     // repeats the hotkey
  kb.hold({kVkF9, true, true}, 2);   // registered without repeat
  kb.key_tap({'T', true});           // Ctrl alone is another combination
  kb.key_tap({kVkRMenu, true, false, true});

  const auto keys = kb.keys();
  ASSERT_EQ(keys.size(), 2u + 8u + 8u + 4u + 4u);
  EXPECT_EQ(keys[0], (KeyRecord{kVkRMenu, kWmSysKeyDown, kKeyExtended | kKeyAltDown, 1, true}));
  EXPECT_EQ(keys[1], (KeyRecord{kVkRMenu, kWmSysKeyUp, kKeyExtended | kKeyUp, 1, true}));
  // With Ctrl held, right Alt comes as a plain key-down; a program's key carries the injected flag.
  EXPECT_EQ(keys[23], (KeyRecord{kVkRMenu, kWmKeyDown, kKeyExtended | kKeyAltDown | kKeyInjected, 1, true}));
  // A hotkey takes the key-down from the focused application; every other key reaches it.
  std::size_t taken = 0;
  for (const auto& k : keys) taken += k.reached_application ? 0 : 1;
  EXPECT_EQ(taken, 4u);
  {
    std::lock_guard lock(g_seen_mu);
    ASSERT_EQ(g_seen.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
      EXPECT_EQ(g_seen[i].thread, loop_thread) << i;
      EXPECT_EQ(g_seen[i].vk, keys[i].vk) << i;
      EXPECT_EQ(g_seen[i].message, keys[i].message) << i;
    }
  }
  const ThreadMessage t_hotkey{0, kWmHotkey, 7, kCtrlShift | (0x54u << 16)};
  const ThreadMessage f9_hotkey{0, kWmHotkey, 8, kCtrlShift | (kVkF9 << 16)};
  EXPECT_EQ(t.received(), (std::vector<ThreadMessage>{t_hotkey, t_hotkey, t_hotkey, f9_hotkey}));

  // The thread's hook, hotkeys and queue end with it.
  t.stop();
  EXPECT_FALSE(kb.hook_installed());
  EXPECT_FALSE(desktop->messages->post_thread_message(t.id(), kWmUser, 0, 0));
  kb.key_tap({kVkRMenu});
  EXPECT_EQ(kb.keys().back().hooks_called, 0);
  EXPECT_TRUE(kb.register_hotkey(9, kCtrlShift, 'T').has_value());
}

TEST_F(SimKeyboardTest, RefusesHooksAndCombinationsThatAreTaken) {
  LoopThread other(*desktop, [&] { ASSERT_TRUE(kb.register_hotkey(1, kCtrlShift, 'R').has_value()); });
  kb.take_hotkey(kCtrlShift, 'T');
  EXPECT_EQ(kb.register_hotkey(2, kCtrlShift, 'T'), std::unexpected(kErrorHotkeyAlreadyRegistered));
  EXPECT_EQ(kb.register_hotkey(3, kCtrlShift | kModNoRepeat, 'R'), std::unexpected(kErrorHotkeyAlreadyRegistered));
  EXPECT_TRUE(kb.register_hotkey(4, kModControl, 'T').has_value());

  kb.refuse_hooks(5);
  EXPECT_EQ(kb.install_keyboard_hook(&passing_hook), std::unexpected(5u));
  kb.refuse_hooks(std::nullopt);
  EXPECT_TRUE(kb.install_keyboard_hook(&passing_hook).has_value());
}

// The newest hook runs first; one that swallows the key ends the chain, and no hotkey fires.
TEST_F(SimKeyboardTest, ASwallowedKeyReachesNeitherTheNextHookNorAHotkey) {
  LoopThread t(*desktop, [&] {
    ASSERT_TRUE(kb.install_keyboard_hook(&passing_hook).has_value());
    ASSERT_TRUE(kb.install_keyboard_hook(&swallowing_hook).has_value());
    ASSERT_TRUE(kb.register_hotkey(7, kCtrlShift, 'T').has_value());
  });
  kb.key_tap({'T', true, true});
  for (const auto& k : kb.keys()) {
    EXPECT_EQ(k.hooks_called, 1);
    EXPECT_FALSE(k.reached_application);
  }
  EXPECT_TRUE(t.received().empty());
}

TEST(SimKeyboardNames, KeysAndCombinations) {
  const std::pair<const char*, std::optional<std::uint32_t>> keys[] = {
      {"RMENU", 0xA5}, {"LMENU", 0xA4}, {"F9", 0x78}, {"F24", 0x87}, {"T", 0x54}, {"7", 0x37},
      {"F", 0x46}, {"F25", std::nullopt}, {"F0", std::nullopt}, {"t", std::nullopt}, {"", std::nullopt}};
  for (const auto& [name, vk] : keys) EXPECT_EQ(SimKeyboard::key_code(name), vk) << name;

  using Combo = std::optional<std::pair<std::uint32_t, std::uint32_t>>;
  const std::pair<const char*, Combo> combos[] = {
      {"Ctrl+Shift+F9", std::pair{kCtrlShift, 0x78u}}, {"Alt+Win+A", std::pair{kModAlt | kModWin, 0x41u}},
      {"T", std::pair{0u, 0x54u}}, {"Ctrl+", std::nullopt}, {"Hyper+T", std::nullopt}};
  for (const auto& [text, combo] : combos) EXPECT_EQ(SimKeyboard::parse_combination(text), combo) << text;
}

TEST_F(SimKeyboardTest, SceneRefusesTheHookTakesHotkeysAndPressesKeys) {
  Desktop refusing;
  refusing.apply_scene(nlohmann::json::parse(R"({"keyboard":{"hook_error":5,"taken_hotkeys":["Ctrl+Shift+T"]}})"));
  EXPECT_EQ(refusing.keyboard->install_keyboard_hook(&passing_hook), std::unexpected(5u));
  EXPECT_EQ(refusing.keyboard->register_hotkey(1, kCtrlShift, 'T'), std::unexpected(kErrorHotkeyAlreadyRegistered));

  for (const char* bad : {R"({"keyboard":{"taken_hotkeys":["Ctrl+Shift+Pause!"]}})",
                          R"({"timeline":[{"do":"key_tap","key":"ALTGR"}]})", R"({"timeline":[{"do":"key_down"}]})"}) {
    Desktop d;
    EXPECT_ANY_THROW(d.apply_scene(nlohmann::json::parse(bad))) << bad;
  }

  desktop->apply_scene(nlohmann::json::parse(R"({"timeline":[
      {"wait_for":"keyboard_hook"},
      {"do":"key_tap","key":"RMENU","injected":true},
      {"do":"key_hold","key":"F9","ctrl":true,"shift":true,"ms":540}]})"));
  LoopThread t(*desktop, [&] {
    ASSERT_TRUE(kb.install_keyboard_hook(&passing_hook).has_value());
    ASSERT_TRUE(kb.register_hotkey(1, kCtrlShift, kVkF9).has_value());
  });
  desktop->timeline->run_here();
  ASSERT_TRUE(desktop->timeline->done());
  const auto keys = kb.keys();
  ASSERT_EQ(keys.size(), 2u + 8u);  // a hold of 540 ms repeats twice: at 500 and 533 ms
  EXPECT_EQ(keys[0].flags & kKeyInjected, kKeyInjected);
  const ThreadMessage f9{0, kWmHotkey, 1, kCtrlShift | (kVkF9 << 16)};
  EXPECT_EQ(t.received(), (std::vector<ThreadMessage>{f9, f9, f9}));
}

}  // namespace
}  // namespace ostrel::platform::sim
