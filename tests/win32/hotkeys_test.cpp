// Hotkeys on the real API: a chord typed through SendInput arrives as WM_HOTKEY on the registering thread's
// queue, a chord another thread holds is refused with the system's code, and the daemon's hotkey thread reports
// such a chord as unavailable while it keeps the others.
#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/kit/channel.hpp"
#include "daemon/senses/hotkeys.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform {
namespace {

constexpr auto kPatience = std::chrono::seconds(60);
constexpr std::uint32_t kCtrlShift = kModControl | kModShift;

template <class P>
bool eventually(P done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    ::Sleep(20);
  }
  return true;
}

struct Hotkey {
  std::uint64_t wparam;
  std::uint64_t lparam;
  bool operator==(const Hotkey&) const = default;
};

// A thread that runs `setup` and then waits for messages until it is stopped, keeping the WM_HOTKEYs it gets.
class QueueThread {
 public:
  explicit QueueThread(std::function<void()> setup) {
    thread_ = std::thread([this, setup = std::move(setup)] {
      MSG m;
      ::PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
      id_ = ::GetCurrentThreadId();
      setup();
      ready_ = true;
      while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
        if (m.message != WM_HOTKEY) continue;
        std::lock_guard lock(mu_);
        got_.push_back({static_cast<std::uint64_t>(m.wParam), static_cast<std::uint64_t>(m.lParam)});
      }
    });
    while (!ready_) std::this_thread::yield();
  }
  ~QueueThread() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    ::PostThreadMessageW(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  std::vector<Hotkey> got() {
    std::lock_guard lock(mu_);
    return got_;
  }

 private:
  std::thread thread_;
  std::atomic<bool> ready_{false};
  DWORD id_ = 0;
  std::mutex mu_;
  std::vector<Hotkey> got_;
};

INPUT key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return in;
}

UINT press_ctrl_shift(WORD vk) {
  INPUT chord[] = {key(VK_CONTROL, false), key(VK_SHIFT, false), key(vk, false),
                   key(vk, true),          key(VK_SHIFT, true),  key(VK_CONTROL, true)};
  return ::SendInput(static_cast<UINT>(std::size(chord)), chord, sizeof(INPUT));
}

TEST(HotkeysTest, AChordTypedThroughSendInputArrivesAsWmHotkey) {
  auto hotkeys = win32::make_hotkeys();
  std::expected<void, std::uint32_t> registered;
  QueueThread owner([&] { registered = hotkeys->register_hotkey(7, kCtrlShift, VK_F11); });
  ASSERT_TRUE(registered.has_value()) << registered.error();

  ASSERT_EQ(press_ctrl_shift(VK_F11), 6u);
  ASSERT_TRUE(eventually([&] { return !owner.got().empty(); }));
  // wParam the id, lParam the modifiers with the key above them.
  EXPECT_EQ(owner.got().front(), (Hotkey{7, kCtrlShift | (VK_F11 << 16)}));
}

TEST(HotkeysTest, AChordHeldByAnotherThreadIsRefusedUntilThatThreadEnds) {
  auto hotkeys = win32::make_hotkeys();
  std::expected<void, std::uint32_t> first;
  auto holder = std::make_unique<QueueThread>([&] { first = hotkeys->register_hotkey(1, kCtrlShift, VK_F12); });
  ASSERT_TRUE(first.has_value()) << first.error();

  // The same keys are taken whatever the id; MOD_NOREPEAT makes no other chord.
  for (const auto modifiers : {kCtrlShift, kCtrlShift | kModNoRepeat}) {
    std::expected<void, std::uint32_t> second;
    QueueThread([&] { second = hotkeys->register_hotkey(2, modifiers, VK_F12); });
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), kErrorHotkeyAlreadyRegistered);
    // The system's message with the code, or the code alone where it has none (Wine).
    const auto text = describe_error(hresult_from_win32(second.error()));
    EXPECT_TRUE(text == "0x80070581" || text.ends_with(" (0x80070581)")) << text;
  }

  // The registration goes with its thread.
  holder.reset();
  std::expected<void, std::uint32_t> again = std::unexpected(0u);
  QueueThread([&] { again = hotkeys->register_hotkey(3, kCtrlShift, VK_F12); });
  EXPECT_TRUE(again.has_value()) << again.error();
}

// The daemon's hotkey thread on the Windows layer: Ctrl+Shift+T held elsewhere is reported unavailable, the
// other three are registered.
TEST(HotkeysTest, TheDaemonReportsATakenChordAndKeepsTheOthers) {
  ASSERT_EQ(install_default(), "");
  auto hotkeys = win32::make_hotkeys();
  std::expected<void, std::uint32_t> taken;
  QueueThread holder([&] { taken = hotkeys->register_hotkey(99, kCtrlShift, 'T'); });
  ASSERT_TRUE(taken.has_value()) << taken.error();

  // The daemon's thread as its start runs it, on a thread this test can end (its registrations go with it).
  namespace hk = ostrel::hotkeys;
  hk::reset_for_tests();
  auto events = hk::HotkeyChannel::unbounded();
  ASSERT_TRUE(hk::HOTKEY_SENDER.set(events));
  kit::Oneshot<hk::HotkeyStatus> report;
  std::atomic<DWORD> daemon_id{0};
  std::thread daemon([&daemon_id, report]() mutable {
    daemon_id = ::GetCurrentThreadId();
    hk::thread_main(std::move(report));
  });
  std::optional<hk::HotkeyStatus> status;
  const bool reported = eventually([&] { return (status = report.try_recv()).has_value(); });
  const auto finish = [&] {
    ::PostThreadMessageW(daemon_id, WM_QUIT, 0, 0);
    daemon.join();
    hk::reset_for_tests();
    install(nullptr);
  };
  if (!reported || !status->hook_installed) {
    finish();
    FAIL() << (reported ? "the daemon's keyboard hook was refused" : "the daemon's hotkey thread never reported");
  }
  EXPECT_EQ(status->unavailable, std::vector<std::string>{"Ctrl+Shift+T (sidecar)"});
  // The daemon holds the others now.
  for (const UINT vk : {UINT{VK_F9}, UINT{'R'}, UINT{'C'}}) {
    std::expected<void, std::uint32_t> again;
    QueueThread([&] { again = hotkeys->register_hotkey(50, kCtrlShift, vk); });
    EXPECT_EQ(again, std::unexpected(kErrorHotkeyAlreadyRegistered)) << vk;
  }

  finish();
}

// As on the daemon's hotkey thread: the registration is the thread's first call of the message API, before
// it ever looks at its queue. The chord still arrives there.
TEST(HotkeysTest, ARegistrationBeforeTheThreadsFirstMessageWaitGetsTheChord) {
  auto hotkeys = win32::make_hotkeys();
  std::expected<void, std::uint32_t> registered = std::unexpected(0u);
  std::atomic<bool> ready{false};
  std::atomic<DWORD> owner_id{0};
  std::mutex mu;
  std::vector<Hotkey> got;
  std::thread owner([&] {
    owner_id = ::GetCurrentThreadId();
    registered = hotkeys->register_hotkey(8, kCtrlShift, VK_F8);
    ready = true;
    MSG m;
    while (::GetMessageW(&m, nullptr, 0, 0) > 0) {
      if (m.message != WM_HOTKEY) continue;
      std::lock_guard lock(mu);
      got.push_back({static_cast<std::uint64_t>(m.wParam), static_cast<std::uint64_t>(m.lParam)});
    }
  });
  while (!ready) std::this_thread::yield();
  const auto finish = [&] {
    ::PostThreadMessageW(owner_id, WM_QUIT, 0, 0);
    owner.join();
  };
  if (!registered) {
    finish();
    FAIL() << "RegisterHotKey failed: " << registered.error();
  }
  EXPECT_EQ(press_ctrl_shift(VK_F8), 6u);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return !got.empty();
  }));
  finish();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.front(), (Hotkey{8, kCtrlShift | (VK_F8 << 16)}));
}

}  // namespace
}  // namespace ostrel::platform
