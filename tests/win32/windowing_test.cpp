// Windows and monitors on the real API: windows this test makes and notepad.exe, found, read, moved, shown in
// every state, brought to the front (seen by the foreground hook on its own thread) and closed.
#include <gtest/gtest.h>

#include <windows.h>
#include <dwmapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "daemon/tools/desktop/window_lookup.hpp"
#include "platform/platform.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {

// Wine starts programs slowly on a loaded machine.
constexpr auto kPatience = std::chrono::seconds(60);

template <class P>
bool eventually(P done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    // Our own windows answer the system's messages while we wait.
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE)) {
      ::TranslateMessage(&m);
      ::DispatchMessageW(&m);
    }
    ::Sleep(20);
  }
  return true;
}

std::uint64_t handle(HWND h) { return reinterpret_cast<std::uintptr_t>(h); }

// A plain top-level window of this thread.
class TestWindow {
 public:
  TestWindow(const wchar_t* title, RECT at, DWORD ex_style = 0) {
    static const ATOM cls = [] {
      WNDCLASSEXW wc{};
      wc.cbSize = sizeof wc;
      wc.lpfnWndProc = ::DefWindowProcW;
      wc.hInstance = ::GetModuleHandleW(nullptr);
      wc.lpszClassName = L"OstrelWindowingTest";
      return ::RegisterClassExW(&wc);
    }();
    (void)cls;
    hwnd_ = ::CreateWindowExW(ex_style, L"OstrelWindowingTest", title, WS_OVERLAPPEDWINDOW, at.left, at.top,
                              at.right - at.left, at.bottom - at.top, nullptr, nullptr, ::GetModuleHandleW(nullptr),
                              nullptr);
    if (hwnd_ != nullptr) ::ShowWindow(hwnd_, SW_SHOWNORMAL);
  }
  ~TestWindow() {
    if (hwnd_ != nullptr) ::DestroyWindow(hwnd_);
  }
  TestWindow(const TestWindow&) = delete;
  TestWindow& operator=(const TestWindow&) = delete;
  std::uint64_t id() const { return handle(hwnd_); }
  HWND get() const { return hwnd_; }

 private:
  HWND hwnd_ = nullptr;
};

struct Found {
  DWORD process;
  HWND hwnd = nullptr;
};
BOOL CALLBACK find_notepad(HWND hwnd, LPARAM param) {
  auto* found = reinterpret_cast<Found*>(param);
  DWORD process = 0;
  ::GetWindowThreadProcessId(hwnd, &process);
  wchar_t cls[32] = {};
  ::GetClassNameW(hwnd, cls, 32);
  if (process != found->process || std::wstring(cls) != L"Notepad" || !::IsWindowVisible(hwnd)) return TRUE;
  found->hwnd = hwnd;
  return FALSE;
}

// notepad.exe with its main window; ended on drop if it is still there.
class Notepad {
 public:
  Notepad() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    wchar_t command[] = L"notepad.exe";
    if (!::CreateProcessW(nullptr, command, nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info_)) return;
    ::CloseHandle(info_.hThread);
    Found found{info_.dwProcessId};
    eventually([&] {
      ::EnumWindows(find_notepad, reinterpret_cast<LPARAM>(&found));
      return found.hwnd != nullptr;
    });
    hwnd_ = found.hwnd;
  }
  ~Notepad() {
    if (info_.hProcess == nullptr) return;
    if (::WaitForSingleObject(info_.hProcess, 0) != WAIT_OBJECT_0) ::TerminateProcess(info_.hProcess, 1);
    ::WaitForSingleObject(info_.hProcess, 60'000);
    ::CloseHandle(info_.hProcess);
  }
  Notepad(const Notepad&) = delete;
  Notepad& operator=(const Notepad&) = delete;

  std::uint64_t id() const { return handle(hwnd_); }
  DWORD process_id() const { return info_.dwProcessId; }
  bool ended_within(DWORD ms) const { return ::WaitForSingleObject(info_.hProcess, ms) == WAIT_OBJECT_0; }

 private:
  PROCESS_INFORMATION info_{};
  HWND hwnd_ = nullptr;
};

// Not a window: a handle value the system never hands out for one.
constexpr std::uint64_t kNoWindow = 0x7FFFFFF0;

class WindowingTest : public ::testing::Test {
 protected:
  // The window tools' own lookups reach the windowing through the installed set.
  void SetUp() override { ASSERT_EQ(install_default(), ""); }
  void TearDown() override { install(nullptr); }

  std::shared_ptr<Windowing> wm = win32::make_windowing();

  std::ptrdiff_t z_index(std::uint64_t hwnd) {
    const auto all = wm->enum_windows();
    const auto at = std::ranges::find(all, hwnd);
    return at == all.end() ? -1 : at - all.begin();
  }
  Rect primary_work() {
    const auto area = wm->work_area();
    EXPECT_TRUE(area.has_value());
    return area.value_or(Rect{0, 0, 800, 600});
  }
};

TEST_F(WindowingTest, ListsTopLevelWindowsInZOrderWithTheirFacts) {
  TestWindow first(L"Fen\u00eatre \u00e9t\u00e9 \u6f22", {40, 50, 440, 350});
  TestWindow second(L"Second", {60, 70, 560, 470}, WS_EX_TOOLWINDOW);
  ASSERT_TRUE(first.get() && second.get());

  ASSERT_EQ(wm->window_text_length(first.id()), 13);
  EXPECT_EQ(wm->window_text(first.id(), 14), u"Fen\u00eatre \u00e9t\u00e9 \u6f22");
  // A short buffer gets what fits before its terminating NUL.
  EXPECT_EQ(wm->window_text(first.id(), 4), u"Fen");
  EXPECT_EQ(wm->window_text(first.id(), 0), u"");
  EXPECT_EQ(wm->class_name(first.id(), 64), "OstrelWindowingTest");
  EXPECT_EQ(wm->class_name(first.id(), 7), "Ostrel");
  EXPECT_EQ(wm->window_process_id(first.id()), ::GetCurrentProcessId());
  EXPECT_EQ(wm->window_thread_id(first.id()), ::GetCurrentThreadId());
  EXPECT_EQ(wm->window_rect(first.id()), (Rect{40, 50, 440, 350}));
  EXPECT_EQ(wm->window_rect(second.id()), (Rect{60, 70, 560, 470}));
  EXPECT_NE(wm->ex_style(second.id()) & kWsExToolWindow, 0u);
  EXPECT_EQ(wm->ex_style(first.id()) & kWsExToolWindow, 0u);
  EXPECT_FALSE(wm->is_iconic(first.id()));

  // Top of the Z order first: whichever was raised last leads.
  ::SetWindowPos(first.get(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  ASSERT_GE(z_index(first.id()), 0);
  EXPECT_LT(z_index(first.id()), z_index(second.id()));
  ::SetWindowPos(second.get(), HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  EXPECT_LT(z_index(second.id()), z_index(first.id()));

  // Another program's window: its own process, thread, class and title.
  Notepad notepad;
  ASSERT_NE(notepad.id(), 0u) << "notepad.exe did not show a window";
  EXPECT_GE(z_index(notepad.id()), 0);
  EXPECT_EQ(wm->window_process_id(notepad.id()), notepad.process_id());
  EXPECT_NE(wm->window_thread_id(notepad.id()), 0u);
  EXPECT_NE(wm->window_thread_id(notepad.id()), ::GetCurrentThreadId());
  EXPECT_EQ(wm->class_name(notepad.id(), 64), "Notepad");
  const auto title_units = wm->window_text_length(notepad.id());
  EXPECT_GT(title_units, 0);
  EXPECT_NE(wm->window_text(notepad.id(), static_cast<std::size_t>(title_units) + 1).find(u"Notepad"),
            std::u16string::npos);
  const auto rect = wm->window_rect(notepad.id());
  ASSERT_TRUE(rect.has_value());
  EXPECT_GT(rect->width(), 0);
  EXPECT_GT(rect->height(), 0);
}

TEST_F(WindowingTest, AnEnumerationStoppedByItsCallbackIsNoFailure) {
  TestWindow window(L"Stop early", {10, 10, 210, 110});
  int seen = 0;
  EXPECT_TRUE(wm->enum_windows(
      [](std::uint64_t, std::intptr_t data) {
        ++*reinterpret_cast<int*>(data);
        return false;
      },
      reinterpret_cast<std::intptr_t>(&seen)));
  EXPECT_EQ(seen, 1);
  seen = 0;
  EXPECT_TRUE(wm->enum_display_monitors(
      [](std::uint64_t, const Rect&, std::intptr_t data) {
        ++*reinterpret_cast<int*>(data);
        return false;
      },
      reinterpret_cast<std::intptr_t>(&seen)));
  EXPECT_EQ(seen, 1);
}

TEST_F(WindowingTest, AHandleThatNamesNoWindowReadsAsNothing) {
  EXPECT_EQ(wm->window_rect(kNoWindow), std::nullopt);
  EXPECT_EQ(wm->class_name(kNoWindow, 64), std::nullopt);
  EXPECT_EQ(wm->window_process_id(kNoWindow), 0u);
  EXPECT_EQ(wm->window_thread_id(kNoWindow), 0u);
  EXPECT_EQ(wm->ex_style(kNoWindow), 0u);
  EXPECT_EQ(wm->window_text_length(kNoWindow), 0);
  EXPECT_EQ(wm->window_text(kNoWindow, 16), u"");
  EXPECT_FALSE(wm->is_iconic(kNoWindow));
  EXPECT_EQ(wm->placement_show_state(kNoWindow), std::nullopt);
  EXPECT_EQ(wm->restored_rect(kNoWindow), std::nullopt);
  // The failures that callers word from the last error.
  EXPECT_FALSE(wm->position_window(kNoWindow, 0, 0, 0, 100, 100, kSwpNoZOrder | kSwpNoActivate));
  EXPECT_EQ(wm->last_error(), static_cast<std::uint32_t>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(wm->post_close(kNoWindow));
  EXPECT_EQ(wm->last_error(), static_cast<std::uint32_t>(ERROR_INVALID_WINDOW_HANDLE));
}

struct MonitorRow {
  std::uint64_t handle;
  Rect rect;
};

TEST_F(WindowingTest, MonitorsWorkAreaAndDpiDescribeTheScreen) {
  std::vector<MonitorRow> monitors;
  ASSERT_TRUE(wm->enum_display_monitors(
      [](std::uint64_t monitor, const Rect& rect, std::intptr_t data) {
        reinterpret_cast<std::vector<MonitorRow>*>(data)->push_back({monitor, rect});
        return true;
      },
      reinterpret_cast<std::intptr_t>(&monitors)));
  ASSERT_FALSE(monitors.empty());

  // The virtual screen bounds every monitor; the primary one sits at the origin with the primary size.
  const auto vs = wm->virtual_screen();
  Rect all = monitors.front().rect;
  std::optional<MonitorInfo> primary;
  for (const auto& m : monitors) {
    all = {std::min(all.left, m.rect.left), std::min(all.top, m.rect.top), std::max(all.right, m.rect.right),
           std::max(all.bottom, m.rect.bottom)};
    const auto info = wm->monitor_info(m.handle);
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->monitor, m.rect);
    // The work area lies inside its monitor.
    EXPECT_GE(info->work.left, info->monitor.left);
    EXPECT_GE(info->work.top, info->monitor.top);
    EXPECT_LE(info->work.right, info->monitor.right);
    EXPECT_LE(info->work.bottom, info->monitor.bottom);
    EXPECT_GT(info->work.width(), 0);
    EXPECT_GT(info->work.height(), 0);
    if (info->primary) primary = info;

    const auto dpi = wm->effective_dpi(m.handle);
    ASSERT_TRUE(dpi.has_value());
    EXPECT_GE(dpi->first, 96u);
    EXPECT_LE(dpi->first, 480u);
    EXPECT_EQ(dpi->first, dpi->second);

    const auto centre_x = (m.rect.left + m.rect.right) / 2;
    const auto centre_y = (m.rect.top + m.rect.bottom) / 2;
    EXPECT_EQ(wm->monitor_from_point(centre_x, centre_y), m.handle);
  }
  EXPECT_EQ(vs, (VirtualScreen{all.left, all.top, all.width(), all.height()}));
  ASSERT_TRUE(primary.has_value());
  EXPECT_EQ(primary->monitor.left, 0);
  EXPECT_EQ(primary->monitor.top, 0);
  EXPECT_EQ(wm->primary_size(), (ScreenSize{primary->monitor.width(), primary->monitor.height()}));
  EXPECT_EQ(wm->work_area(), primary->work);

  // Far outside every monitor the nearest one still answers; a window is on the monitor that holds it.
  EXPECT_NE(wm->monitor_from_point(all.right + 5000, all.bottom + 5000), 0u);
  TestWindow window(L"On a monitor", {20, 20, 220, 120});
  EXPECT_EQ(wm->monitor_from_point(20, 20), wm->monitor_from_window(window.id()));
  EXPECT_EQ(wm->monitor_info(0), std::nullopt);
}

TEST_F(WindowingTest, MinimiseMaximiseAndRestoreReadBackFromThePlacement) {
  TestWindow own(L"Own states", {120, 90, 620, 490});
  Notepad notepad;
  ASSERT_NE(notepad.id(), 0u) << "notepad.exe did not show a window";
  for (const auto w : {own.id(), notepad.id()}) {
    SCOPED_TRACE(w == own.id() ? "this program's window" : "notepad's window");
    const auto before = wm->window_rect(w);
    ASSERT_TRUE(before.has_value());
    ASSERT_EQ(wm->placement_show_state(w), kSwShowNormal);
    EXPECT_EQ(wm->restored_rect(w), before);

    wm->show_window(w, kSwMinimize);
    ASSERT_TRUE(eventually([&] { return wm->is_iconic(w); }));
    EXPECT_EQ(wm->placement_show_state(w), kSwShowMinimized);
    // Where it comes back to. Wine answers another process's placement with its current (parked) rectangle.
    if (w == own.id()) {
      EXPECT_EQ(wm->restored_rect(w), before);
    }

    wm->show_window(w, kSwShowMaximized);
    ASSERT_TRUE(eventually([&] { return wm->placement_show_state(w) == kSwShowMaximized; }));
    EXPECT_FALSE(wm->is_iconic(w));
    const auto work = wm->monitor_info(wm->monitor_from_window(w));
    ASSERT_TRUE(work.has_value());
    const auto maximised = wm->window_rect(w);
    ASSERT_TRUE(maximised.has_value());
    // A maximised window covers its monitor's work area (its frame may hang over the edges).
    EXPECT_LE(maximised->left, work->work.left);
    EXPECT_LE(maximised->top, work->work.top);
    EXPECT_GE(maximised->right, work->work.right);
    EXPECT_GE(maximised->bottom, work->work.bottom);

    wm->show_window(w, kSwRestore);
    ASSERT_TRUE(eventually([&] { return wm->placement_show_state(w) == kSwShowNormal; }));
    EXPECT_EQ(wm->window_rect(w), before);
  }
}

TEST_F(WindowingTest, SetWindowPosPlacesAWindowOnHalvesOfTheWorkArea) {
  Notepad notepad;
  ASSERT_NE(notepad.id(), 0u) << "notepad.exe did not show a window";
  const auto w = notepad.id();
  const auto info = wm->monitor_info(wm->monitor_from_window(w));
  ASSERT_TRUE(info.has_value());
  const Rect a = info->work;
  const Rect halves[] = {
      {a.left, a.top, a.left + a.width() / 2, a.bottom},
      {a.left + a.width() / 2, a.top, a.right, a.bottom},
      {a.left, a.top, a.right, a.top + a.height() / 2},
      {a.left, a.top + a.height() / 2, a.right, a.bottom},
  };
  for (const auto& t : halves) {
    SCOPED_TRACE(::testing::Message() << t.left << "," << t.top << "," << t.right << "," << t.bottom);
    ASSERT_TRUE(wm->position_window(w, 0, t.left, t.top, t.width(), t.height(), kSwpNoZOrder | kSwpNoActivate));
    EXPECT_EQ(wm->window_rect(w), t);
  }
}

// The process of a thread; 0 when the thread is gone or no thread was named.
DWORD process_of_thread(DWORD thread_id) {
  if (thread_id == 0) return 0;
  HANDLE thread = ::OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, thread_id);
  if (thread == nullptr) return 0;
  const DWORD process = ::GetProcessIdOfThread(thread);
  ::CloseHandle(thread);
  return process;
}

// What a hook saw: each event with its window, the thread that raised it and the thread that ran the callback.
struct Seen {
  std::uint32_t event;
  std::uint64_t hwnd;
  DWORD raised_by;
  DWORD thread;
};

// A thread with a WinEvent hook, waiting for messages as the daemon's hook thread does.
class HookThread {
 public:
  HookThread(Windowing& wm, std::uint32_t event, std::uint32_t flags) : wm_(wm) {
    thread_ = std::thread([this, event, flags] {
      MSG m;
      ::PeekMessageW(&m, nullptr, 0, 0, PM_NOREMOVE);
      id_ = ::GetCurrentThreadId();
      hook_ = wm_.set_win_event_hook(
          event, event,
          [this](std::uint64_t, std::uint32_t e, std::uint64_t hwnd, std::int32_t, std::int32_t,
                 std::uint32_t raised_by, std::uint32_t) {
            std::lock_guard lock(mu_);
            seen_.push_back({e, hwnd, raised_by, ::GetCurrentThreadId()});
          },
          flags);
      ready_ = true;
      while (::GetMessageW(&m, nullptr, 0, 0) > 0) ::DispatchMessageW(&m);
      unhooked_ = wm_.unhook_win_event(hook_);
      unhooked_again_ = wm_.unhook_win_event(hook_);
    });
    while (!ready_) std::this_thread::yield();
  }
  ~HookThread() { stop(); }
  void stop() {
    if (!thread_.joinable()) return;
    ::PostThreadMessageW(id_, WM_QUIT, 0, 0);
    thread_.join();
  }
  std::uint64_t hook() const { return hook_; }
  DWORD id() const { return id_; }
  bool unhooked() const { return unhooked_; }
  bool unhooked_again() const { return unhooked_again_; }
  std::vector<Seen> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Whether an event came for a window of the process.
  bool saw_process(Windowing& wm, DWORD process) {
    return std::ranges::any_of(seen(), [&](const Seen& s) { return wm.window_process_id(s.hwnd) == process; });
  }
  // Whether an event raised by a thread of the process came: what WINEVENT_SKIPOWNPROCESS keeps away. An event
  // about one of its windows may still come from another program's thread (one whose input it shared).
  bool saw_raised_by(DWORD process) {
    return std::ranges::any_of(seen(), [&](const Seen& s) { return process_of_thread(s.raised_by) == process; });
  }

 private:
  Windowing& wm_;
  std::thread thread_;
  std::atomic<bool> ready_{false};
  DWORD id_ = 0;
  std::uint64_t hook_ = 0;
  bool unhooked_ = false;
  bool unhooked_again_ = true;
  std::mutex mu_;
  std::vector<Seen> seen_;
};

constexpr std::uint32_t kEventObjectFocus = EVENT_OBJECT_FOCUS;

TEST_F(WindowingTest, ForegroundChangesReachTheHookOnItsOwnThread) {
  TestWindow own(L"Own window", {100, 100, 500, 400});
  Notepad notepad;
  ASSERT_NE(notepad.id(), 0u) << "notepad.exe did not show a window";
  ASSERT_TRUE(wm->set_foreground_window(own.id()));
  ASSERT_TRUE(eventually([&] { return wm->foreground_window() == own.id(); }));

  // As the daemon hooks: the foreground event of other programs' windows.
  HookThread foreground(*wm, kEventSystemForeground, kWinEventOutOfContext | kWinEventSkipOwnProcess);
  // The focus that follows the foreground, of other programs' windows.
  HookThread focus_others(*wm, kEventObjectFocus, kWinEventOutOfContext | kWinEventSkipOwnProcess);
  ASSERT_NE(foreground.hook(), 0u);
  ASSERT_NE(focus_others.hook(), 0u);

  ASSERT_TRUE(actuator::force_foreground(notepad.id()));
  EXPECT_EQ(wm->foreground_window(), notepad.id());
  // A window of this program in front: the hooks that skip this process skip it.
  TestWindow second(L"Second own window", {150, 150, 550, 450});
  ASSERT_TRUE(wm->set_foreground_window(second.id()));
  ASSERT_TRUE(eventually([&] { return wm->foreground_window() == second.id(); }));
  ASSERT_TRUE(actuator::force_foreground(notepad.id()));
  // Wine sends another program's focus events only now and then; where they come they are checked below.
  const bool saw_notepad = eventually([&] { return focus_others.saw_process(*wm, notepad.process_id()); });

  foreground.stop();
  focus_others.stop();
  // Each callback ran on the thread that hooked, inside its wait for messages.
  for (auto* hook : {&foreground, &focus_others}) {
    for (const auto& s : hook->seen()) EXPECT_EQ(s.thread, hook->id());
    EXPECT_TRUE(hook->unhooked());
    EXPECT_FALSE(hook->unhooked_again());
  }
  EXPECT_FALSE(focus_others.saw_raised_by(::GetCurrentProcessId()));
  EXPECT_FALSE(foreground.saw_raised_by(::GetCurrentProcessId()));

  const auto events = foreground.seen();
  if (events.empty()) {
    // The hook's way from the system to its callback was proven above with the focus events.
    OSTREL_WINE_GAP("no EVENT_SYSTEM_FOREGROUND for two foreground changes (Wine 8 sends none; another program's "
                    "EVENT_OBJECT_FOCUS "
                    << (saw_notepad ? "reached the hooks on their threads)" : "did not come this time either)"));
  }
  EXPECT_TRUE(std::ranges::any_of(events, [&](const Seen& s) {
    return s.event == kEventSystemForeground && s.hwnd == notepad.id();
  }));
}

TEST_F(WindowingTest, ForcingAMinimisedWindowToTheFrontRestoresIt) {
  TestWindow own(L"Brought back", {100, 100, 500, 400});
  Notepad notepad;
  ASSERT_NE(notepad.id(), 0u) << "notepad.exe did not show a window";
  wm->show_window(own.id(), kSwMinimize);
  ASSERT_TRUE(wm->is_iconic(own.id()));
  // Another program in front: the force goes through its thread's input.
  ASSERT_TRUE(wm->set_foreground_window(notepad.id()));
  ASSERT_TRUE(eventually([&] { return wm->foreground_window() == notepad.id(); }));

  EXPECT_TRUE(actuator::force_foreground(own.id()));
  EXPECT_FALSE(wm->is_iconic(own.id()));
  EXPECT_EQ(wm->foreground_window(), own.id());
  EXPECT_EQ(wm->placement_show_state(own.id()), kSwShowNormal);
}

TEST_F(WindowingTest, WmCloseEndsNotepad) {
  Notepad notepad;
  ASSERT_NE(notepad.id(), 0u) << "notepad.exe did not show a window";
  ASSERT_TRUE(wm->post_close(notepad.id()));
  EXPECT_TRUE(notepad.ended_within(60'000));
  EXPECT_EQ(wm->window_rect(notepad.id()), std::nullopt);
}

TEST_F(WindowingTest, CloakingIsReadWhereTheDesktopWindowManagerAnswers) {
  TestWindow own(L"Not cloaked", {100, 100, 300, 200});
  const auto cloaked = wm->cloaked(own.id());
  if (!cloaked) {
    DWORD value = 0;
    const HRESULT hr = ::DwmGetWindowAttribute(own.get(), DWMWA_CLOAKED, &value, sizeof value);
    ASSERT_TRUE(FAILED(hr));
    OSTREL_WINE_GAP("no cloaking: DwmGetWindowAttribute(DWMWA_CLOAKED) fails with 0x"
                    << std::hex << static_cast<unsigned long>(hr));
  }
  EXPECT_EQ(*cloaked, 0u);
}

}  // namespace
}  // namespace ostrel::platform
