// The program's own windows on the Windows API: std::function procedures called on the window's thread, hidden
// creation, visibility without activation, top-most placement, timers, and the calls Wine may refuse.
#include <gtest/gtest.h>

#include <windows.h>
#include <dwmapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/messages.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {

using namespace std::chrono_literals;

constexpr auto kOwnPatience = 30s;  // a loaded machine under Wine is slow; nothing here waits this long when it works


// A class name no other test uses: classes live as long as the process.
std::string unique_class(const char* stem) {
  static std::atomic<int> counter{0};
  return "OstrelTest" + std::string(stem) + std::to_string(counter.fetch_add(1));
}

struct OwnSeen {
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::intptr_t lparam = 0;
  DWORD thread = 0;
};

// What a procedure saw, for a test thread to wait on.
class Recorder {
 public:
  void add(const OwnSeen& s) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back(s);
    }
    cv_.notify_all();
  }
  template <class Pred>
  bool wait_for(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kOwnPatience, [&] {
      for (const auto& s : seen_)
        if (pred(s)) return true;
      return false;
    });
  }
  std::vector<OwnSeen> all() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<OwnSeen> seen_;
};

class OwnWindowsTest : public ::testing::Test {
 protected:
  std::shared_ptr<Windowing> windowing = win32::make_windowing();
  std::shared_ptr<Messages> messages = win32::make_messages();

  // A registered class whose procedure records every message and hands it to the default procedure.
  std::string recording_class(const std::shared_ptr<Recorder>& recorder) {
    const std::string name = unique_class("Rec");
    auto w = windowing;
    EXPECT_TRUE(windowing->register_class(
        name, [recorder, w](std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam) {
          recorder->add({message, wparam, lparam, ::GetCurrentThreadId()});
          if (message == kWmCommand && lparam != 0) delete reinterpret_cast<std::string*>(lparam);
          return w->default_window_proc(hwnd, message, wparam, lparam);
        }));
    return name;
  }

  std::uint64_t popup(const std::string& class_name, std::uint32_t ex_style = kWsExToolWindow | kWsExNoActivate) {
    auto hwnd = windowing->create_window({.class_name = class_name,
                                          .title = "Ostrel test window",
                                          .ex_style = ex_style,
                                          .x = 120,
                                          .y = 90,
                                          .width = 160,
                                          .height = 100});
    EXPECT_TRUE(hwnd.has_value()) << (hwnd ? 0u : hwnd.error());
    return hwnd.value_or(0);
  }
};

TEST_F(OwnWindowsTest, ProcedureGetsTimersCommandsAndDestroyOnTheWindowsThread) {
  auto recorder = std::make_shared<Recorder>();
  const std::string name = recording_class(recorder);
  std::promise<std::pair<std::uint64_t, DWORD>> started;
  std::thread owner([&] {
    const auto hwnd = popup(name);
    started.set_value({hwnd, ::GetCurrentThreadId()});
    while (auto m = messages->get_message()) messages->translate_dispatch(*m);
    EXPECT_TRUE(windowing->destroy_window(hwnd));
    EXPECT_FALSE(windowing->destroy_window(hwnd)) << "a window is destroyed once";
  });
  const auto [hwnd, owner_thread] = started.get_future().get();
  ASSERT_NE(hwnd, 0u);
  EXPECT_FALSE(windowing->is_visible(hwnd)) << "created hidden";

  ASSERT_TRUE(windowing->set_timer(hwnd, 7, 10));
  EXPECT_TRUE(recorder->wait_for([](const OwnSeen& s) { return s.message == kWmTimer && s.wparam == 7; }));
  ASSERT_TRUE(windowing->kill_timer(hwnd, 7));

  auto* box = new std::string("boxed command");
  ASSERT_TRUE(messages->post(hwnd, kWmCommand, 0, reinterpret_cast<std::uintptr_t>(box)));
  EXPECT_TRUE(recorder->wait_for([&](const OwnSeen& s) {
    return s.message == kWmCommand && s.lparam == reinterpret_cast<std::intptr_t>(box);
  }));

  ASSERT_TRUE(messages->quit_thread(owner_thread));
  owner.join();
  const auto seen = recorder->all();
  EXPECT_TRUE(std::any_of(seen.begin(), seen.end(), [](const OwnSeen& s) { return s.message == kWmDestroy; }));
  for (const auto& s : seen) EXPECT_EQ(s.thread, owner_thread) << "message " << s.message;
  EXPECT_FALSE(::IsWindow(reinterpret_cast<HWND>(hwnd)));
}

TEST_F(OwnWindowsTest, ShowsWithoutActivatingHidesAndStaysOnTop) {
  auto recorder = std::make_shared<Recorder>();
  const auto hwnd = popup(recording_class(recorder));
  ASSERT_NE(hwnd, 0u);
  const HWND h = reinterpret_cast<HWND>(hwnd);
  const HWND foreground = ::GetForegroundWindow();

  EXPECT_FALSE(windowing->show_no_activate(hwnd)) << "was hidden";
  EXPECT_TRUE(windowing->is_visible(hwnd));
  EXPECT_TRUE(windowing->show_no_activate(hwnd)) << "was visible";
  EXPECT_NE(::GetForegroundWindow(), h) << "showing never activates";
  EXPECT_EQ(::GetForegroundWindow(), foreground);

  EXPECT_EQ(::GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  EXPECT_TRUE(windowing->raise_topmost(hwnd));
  EXPECT_NE(::GetWindowLongW(h, GWL_EXSTYLE) & WS_EX_TOPMOST, 0);
  RECT r{};
  ::GetWindowRect(h, &r);
  EXPECT_EQ((Rect{r.left, r.top, r.right, r.bottom}), (Rect{120, 90, 280, 190})) << "raising does not move";

  EXPECT_TRUE(windowing->set_window_pos(hwnd, {300, 200, 350, 260}));
  ::GetWindowRect(h, &r);
  EXPECT_EQ((Rect{r.left, r.top, r.right, r.bottom}), (Rect{300, 200, 350, 260}));
  EXPECT_NE(::GetForegroundWindow(), h);

  EXPECT_TRUE(windowing->hide(hwnd)) << "was visible";
  EXPECT_FALSE(windowing->is_visible(hwnd));
  EXPECT_FALSE(windowing->hide(hwnd)) << "was hidden";

  ASSERT_TRUE(windowing->destroy_window(hwnd));
  EXPECT_FALSE(windowing->set_window_pos(hwnd, {0, 0, 10, 10}));
  EXPECT_FALSE(windowing->raise_topmost(hwnd));
  EXPECT_FALSE(windowing->is_visible(hwnd));
  EXPECT_FALSE(windowing->set_timer(hwnd, 1, 10));
}

TEST_F(OwnWindowsTest, ProcedureAnswersAndTheDefaultProcedureFillsIn) {
  const std::string name = unique_class("MinMax");
  auto w = windowing;
  ASSERT_TRUE(windowing->register_class(
      name, [w](std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam) {
        if (message == kWmGetMinMaxInfo) {
          auto* info = reinterpret_cast<MinMaxInfo*>(lparam);
          info->min_track_width = 280;
          info->min_track_height = 240;
          return std::intptr_t{0};
        }
        if (message == kWmUser + 5) return std::intptr_t{4242};
        return w->default_window_proc(hwnd, message, wparam, lparam);
      }));
  EXPECT_FALSE(windowing->register_class(name, nullptr)) << "a class is registered once";
  const auto hwnd = popup(name);
  ASSERT_NE(hwnd, 0u);
  const HWND h = reinterpret_cast<HWND>(hwnd);

  // The later registration did not replace the procedure.
  EXPECT_EQ(::SendMessageW(h, kWmUser + 5, 0, 0), 4242);
  MINMAXINFO info{};
  info.ptMinTrackSize = {10, 10};
  ::SendMessageW(h, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
  EXPECT_EQ(info.ptMinTrackSize.x, 280);
  EXPECT_EQ(info.ptMinTrackSize.y, 240);

  // The window covers 120..279 × 90..189: inside is its client area, outside nowhere.
  EXPECT_EQ(::SendMessageW(h, WM_NCHITTEST, 0, MAKELPARAM(150, 120)), HTCLIENT);
  EXPECT_EQ(::SendMessageW(h, WM_NCHITTEST, 0, MAKELPARAM(20, 20)), HTNOWHERE);
  EXPECT_TRUE(windowing->destroy_window(hwnd));
}

TEST_F(OwnWindowsTest, MessageOnlyWindowsAndCreationFailures) {
  auto recorder = std::make_shared<Recorder>();
  const std::string name = recording_class(recorder);
  auto hwnd = windowing->create_window({.class_name = name, .title = "", .style = 0, .message_only = true});
  ASSERT_TRUE(hwnd.has_value());
  const std::wstring wide_name(name.begin(), name.end());
  EXPECT_EQ(::FindWindowExW(HWND_MESSAGE, nullptr, wide_name.c_str(), nullptr), reinterpret_cast<HWND>(*hwnd));
  EXPECT_TRUE(messages->post(*hwnd, kWmUser + 9, 3, 0));
  while (auto m = messages->peek_message(*hwnd)) messages->translate_dispatch(*m);
  EXPECT_TRUE(recorder->wait_for([](const OwnSeen& s) { return s.message == kWmUser + 9 && s.wparam == 3; }));
  EXPECT_TRUE(windowing->destroy_window(*hwnd));

  CreateWindowRequest unknown;
  unknown.class_name = "OstrelTestNoSuchClass";
  unknown.width = unknown.height = 10;
  auto missing = windowing->create_window(unknown);
  ASSERT_FALSE(missing.has_value());
  // Windows answers "cannot find window class", Wine "class does not exist".
  EXPECT_TRUE(missing.error() == ERROR_CANNOT_FIND_WND_CLASS || missing.error() == ERROR_CLASS_DOES_NOT_EXIST)
      << missing.error();
  EXPECT_TRUE(windowing->window_resources().has_value());
}

TEST_F(OwnWindowsTest, DisplayAffinityLeavesTheWindowOutOfCaptures) {
  auto recorder = std::make_shared<Recorder>();
  const auto hwnd = popup(recording_class(recorder), kWsExToolWindow | kWsExNoActivate | kWsExLayered);
  ASSERT_NE(hwnd, 0u);
  ::SetLastError(ERROR_SUCCESS);
  const bool set = windowing->set_display_affinity(hwnd, kWdaExcludeFromCapture);
  const DWORD error = ::GetLastError();
  DWORD affinity = 0;
  const BOOL read = ::GetWindowDisplayAffinity(reinterpret_cast<HWND>(hwnd), &affinity);
  windowing->destroy_window(hwnd);
  // Wine's user32 has the call as a stub that refuses every window.
  if (!set) OSTREL_WINE_GAP("SetWindowDisplayAffinity refuses every window (error " << error << ")");
  ASSERT_TRUE(set) << "error " << error;
  ASSERT_TRUE(read);
  EXPECT_EQ(affinity, kWdaExcludeFromCapture);
}

TEST_F(OwnWindowsTest, BlurBehindTheWholeWindow) {
  auto recorder = std::make_shared<Recorder>();
  const auto hwnd = popup(recording_class(recorder), kWsExToolWindow | kWsExNoActivate | kWsExLayered);
  ASSERT_NE(hwnd, 0u);
  const bool enabled = windowing->enable_blur_behind(hwnd);
  DWM_BLURBEHIND blur{DWM_BB_ENABLE, TRUE, nullptr, FALSE};
  const HRESULT direct = ::DwmEnableBlurBehindWindow(reinterpret_cast<HWND>(hwnd), &blur);
  windowing->destroy_window(hwnd);
  if (!enabled) {
    ASSERT_TRUE(FAILED(direct)) << "the system answers the same call differently";
    OSTREL_WINE_GAP("dwmapi refuses DwmEnableBlurBehindWindow (HRESULT 0x" << std::hex
                    << static_cast<unsigned long>(direct) << ")");
  }
  EXPECT_TRUE(enabled);
  EXPECT_FALSE(windowing->enable_blur_behind(0)) << "no window, no blur";
}

}  // namespace
}  // namespace ostrel::platform
