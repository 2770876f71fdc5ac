#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <set>
#include <thread>

#include "platform/sim/desktop.hpp"
#include "tests/support/eventually.hpp"

namespace ostrel::platform::sim {
namespace {

// One message as a window procedure saw it, with the thread it ran on.
struct ProcCall {
  std::uint32_t thread = 0;
  std::uint32_t message = 0;
  std::uint64_t wparam = 0;
  std::intptr_t lparam = 0;
  bool operator==(const ProcCall&) const = default;
};

void PrintTo(const ProcCall& s, std::ostream* os) {
  *os << "{thread " << s.thread << ", msg 0x" << std::hex << s.message << std::dec << ", w " << s.wparam << ", l "
      << s.lparam << "}";
}

// A thread of the program's own that makes one window and runs its message loop, as the overlay threads do.
class OwnWindowThread {
 public:
  using Answer = std::function<std::optional<std::intptr_t>(std::uint32_t message, std::uint64_t wparam,
                                                             std::intptr_t lparam)>;

  OwnWindowThread(Desktop& desktop, CreateWindowRequest request, Answer answer = nullptr)
      : desktop_(desktop), answer_(std::move(answer)) {
    std::promise<std::expected<std::uint64_t, std::uint32_t>> made;
    auto made_future = made.get_future();
    thread_ = std::thread([this, request, made = std::move(made)]() mutable {
      auto& w = *desktop_.windowing;
      thread_id_ = desktop_.messages->current_thread_id();
      // A class of the same name from an earlier window of the test stays registered, as on the system.
      w.register_class(request.class_name, [this](std::uint64_t hwnd, std::uint32_t m, std::uint64_t wp, std::intptr_t lp) {
        return procedure(hwnd, m, wp, lp);
      });
      made.set_value(w.create_window(request));
      while (auto msg = desktop_.messages->get_message()) desktop_.messages->translate_dispatch(*msg);
    });
    created_ = made_future.get();
  }
  ~OwnWindowThread() { end(); }

  void end() {
    if (!thread_.joinable()) return;
    desktop_.messages->quit_thread(thread_id_);
    thread_.join();
  }
  std::uint64_t hwnd() const { return created_.value_or(0); }
  const std::expected<std::uint64_t, std::uint32_t>& created() const { return created_; }
  std::uint32_t id() const { return thread_id_; }
  std::vector<ProcCall> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The messages seen, without the hit tests the mouse asks for.
  std::vector<std::uint32_t> messages_without_hit_tests() const {
    std::vector<std::uint32_t> out;
    for (const auto& s : seen())
      if (s.message != kWmNcHitTest) out.push_back(s.message);
    return out;
  }
  void clear() {
    std::lock_guard lock(mu_);
    seen_.clear();
  }

 private:
  std::intptr_t procedure(std::uint64_t hwnd, std::uint32_t m, std::uint64_t wp, std::intptr_t lp) {
    {
      std::lock_guard lock(mu_);
      seen_.push_back({desktop_.messages->current_thread_id(), m, wp, lp});
    }
    if (answer_)
      if (auto a = answer_(m, wp, lp)) return *a;
    return desktop_.windowing->default_window_proc(hwnd, m, wp, lp);
  }

  Desktop& desktop_;
  Answer answer_;
  std::thread thread_;
  std::uint32_t thread_id_ = 0;
  std::expected<std::uint64_t, std::uint32_t> created_;
  mutable std::mutex mu_;
  std::vector<ProcCall> seen_;
};

constexpr std::uint32_t kOverlayExStyles = kWsExNoActivate | kWsExLayered | kWsExToolWindow | kWsExTopmost;

CreateWindowRequest own_window_request(std::string class_name, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h,
                            std::uint32_t ex_style = kOverlayExStyles) {
  return {std::move(class_name), "Test window", ex_style, kWsPopup, x, y, w, h};
}

class SimWindowingTest : public ::testing::Test {
 protected:
  SimWindowingTest() : desktop(install_fresh()) {}
  ~SimWindowingTest() override { install(nullptr); }
  SimWindowing& wm() { return *desktop->windowing; }
  std::shared_ptr<Desktop> desktop;
};

TEST_F(SimWindowingTest, PostsAndSendsRunTheProcedureOnTheWindowsOwnThread) {
  OwnWindowThread window(*desktop, own_window_request("OstrelTestClass", 100, 100, 200, 80), [](std::uint32_t m, auto, auto) {
    return m == kWmUser + 5 ? std::optional<std::intptr_t>(77) : std::nullopt;
  });
  ASSERT_TRUE(window.created().has_value());
  const auto hwnd = window.hwnd();
  const auto me = desktop->messages->current_thread_id();
  ASSERT_NE(window.id(), me);

  EXPECT_TRUE(desktop->messages->post(hwnd, kWmCommand, 0, 0x1234));
  EXPECT_TRUE(desktop->messages->post(hwnd, kWmUser + 2, 9, 0));
  EXPECT_EQ(desktop->messages->send(hwnd, kWmUser + 5, 1, 2), 77) << "the procedure's answer comes back";
  // Posts come in their order, and the send waited its turn behind none of them: sent calls come first.
  ASSERT_TRUE(desktop->messages->wait_idle(window.id()));
  auto seen = window.seen();
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& s : seen) EXPECT_EQ(s.thread, window.id()) << "every call on the window's thread";
  std::multiset<std::uint32_t> kinds;
  for (const auto& s : seen) kinds.insert(s.message);
  EXPECT_EQ(kinds, (std::multiset<std::uint32_t>{kWmCommand, kWmUser + 2, kWmUser + 5}));
  const auto posted_first = std::ranges::find(seen, ProcCall{window.id(), kWmCommand, 0, 0x1234});
  const auto posted_second = std::ranges::find(seen, ProcCall{window.id(), kWmUser + 2, 9, 0});
  EXPECT_LT(posted_first, posted_second);

  // Dispatching another thread's window from here reaches nothing.
  window.clear();
  desktop->messages->translate_dispatch({hwnd, kWmUser + 3, 0, 0});
  EXPECT_TRUE(window.seen().empty());

  // A window whose thread ended is gone.
  window.end();
  EXPECT_FALSE(desktop->messages->post(hwnd, kWmCommand, 0, 0));
  EXPECT_EQ(desktop->messages->send(hwnd, kWmUser + 5, 0, 0), 0);
  EXPECT_EQ(wm().own_window(hwnd), std::nullopt);
  EXPECT_EQ(wm().window_rect(hwnd), std::nullopt);
  EXPECT_FALSE(wm().is_visible(hwnd));
  EXPECT_FALSE(wm().set_timer(hwnd, 1, 16));
  EXPECT_EQ(wm().window_process_id(hwnd), 0u);
}

TEST_F(SimWindowingTest, PostsFailWhileRefusedOrWhenTheQueueIsFull) {
  OwnWindowThread window(*desktop, own_window_request("OstrelTestClass", 0, 0, 10, 10));
  const auto hwnd = window.hwnd();
  desktop->messages->set_refusing(hwnd, true);
  EXPECT_FALSE(desktop->messages->post(hwnd, kWmCommand, 0, 1));
  desktop->messages->set_refusing(hwnd, false);
  EXPECT_TRUE(desktop->messages->post(hwnd, kWmCommand, 0, 2));
  EXPECT_EQ(desktop->messages->failed_posts(), 1u);

  // A thread that does not take its messages fills its queue.
  std::promise<std::uint64_t> made;
  auto made_future = made.get_future();
  std::promise<void> release;
  std::thread busy([&, made = std::move(made), released = release.get_future()]() mutable {
    wm().register_class("OstrelBusyClass", [](auto, auto, auto, auto) -> std::intptr_t { return 0; });
    made.set_value(*wm().create_window(own_window_request("OstrelBusyClass", 0, 0, 10, 10)));
    released.wait();
  });
  const auto stuck = made_future.get();
  std::size_t accepted = 0;
  while (accepted <= SimMessages::kQueueLimit && desktop->messages->post(stuck, kWmUser + 9, 0, 0)) ++accepted;
  EXPECT_EQ(accepted, SimMessages::kQueueLimit);
  release.set_value();
  busy.join();
}

TEST_F(SimWindowingTest, CreationIsRefusableAndOnlyTheOwnThreadDestroys) {
  EXPECT_EQ(wm().create_window(own_window_request("OstrelNoSuchClass", 0, 0, 1, 1)), std::unexpected(SimWindowing::kClassNotFound));
  auto proc = [](auto, auto, auto, auto) -> std::intptr_t { return 0; };
  EXPECT_TRUE(wm().register_class("OstrelOnce", proc));
  EXPECT_FALSE(wm().register_class("OstrelOnce", proc)) << "the class exists already";
  EXPECT_TRUE(wm().window_resources().has_value());
  wm().refuse_window_resources(8);
  EXPECT_EQ(wm().window_resources(), std::unexpected(8u));
  wm().refuse_windows(1406);
  EXPECT_EQ(wm().create_window(own_window_request("OstrelOnce", 0, 0, 1, 1)), std::unexpected(1406u));
  wm().refuse_windows(std::nullopt);

  OwnWindowThread window(*desktop, own_window_request("OstrelTestClass", 5, 6, 70, 80));
  const auto hwnd = window.hwnd();
  auto info = wm().own_window(hwnd);
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->class_name, "OstrelTestClass");
  EXPECT_EQ(info->ex_style, kOverlayExStyles);
  EXPECT_EQ(info->rect, (Rect{5, 6, 75, 86}));
  EXPECT_FALSE(info->visible) << "created hidden";
  EXPECT_EQ(info->thread, window.id());
  EXPECT_EQ(wm().own_windows("OstrelTestClass"), std::vector<std::uint64_t>{hwnd});
  EXPECT_EQ(wm().window_process_id(hwnd), SimProcesses::own_process_id());

  EXPECT_FALSE(wm().destroy_window(hwnd)) << "another thread's window";
  bool destroyed = false;
  desktop->messages->call_on_thread(window.id(), [&] { destroyed = wm().destroy_window(hwnd); });
  EXPECT_TRUE(destroyed);
  EXPECT_EQ(window.messages_without_hit_tests(), std::vector<std::uint32_t>{kWmDestroy});
  EXPECT_FALSE(desktop->messages->post(hwnd, kWmCommand, 0, 0));
  EXPECT_TRUE(wm().own_windows().empty());
}

TEST_F(SimWindowingTest, ShowAndHideAnswerWhetherTheWindowWasVisibleAndNeverActivate) {
  wm().add_window({0x10010, "Notepad", "Notepad", {0, 0, 800, 600}, 4000, 0});
  wm().switch_foreground(0x10010);
  OwnWindowThread window(*desktop, own_window_request("OstrelTestClass", 0, 0, 10, 10));
  const auto hwnd = window.hwnd();
  EXPECT_FALSE(wm().show_no_activate(hwnd));
  EXPECT_TRUE(wm().is_visible(hwnd));
  EXPECT_TRUE(wm().show_no_activate(hwnd));
  EXPECT_TRUE(wm().hide(hwnd));
  EXPECT_FALSE(wm().hide(hwnd));
  EXPECT_FALSE(wm().is_visible(hwnd));
  auto info = wm().own_window(hwnd);
  EXPECT_EQ(info->shows, 2);
  EXPECT_EQ(info->hides, 2);
  EXPECT_EQ(wm().foreground_window(), 0x10010u);
  EXPECT_TRUE(wm().move_window(hwnd, {20, 30, 140, 52}));
  EXPECT_EQ(wm().window_rect(hwnd), (Rect{20, 30, 140, 52}));
}

TEST_F(SimWindowingTest, TimersFireOnTheWindowsThreadWhenTheTestSteps) {
  OwnWindowThread window(*desktop, own_window_request("OstrelTestClass", 0, 0, 10, 10));
  const auto hwnd = window.hwnd();
  EXPECT_FALSE(wm().fire_timer(hwnd, 1)) << "no timer set";
  EXPECT_TRUE(wm().set_timer(hwnd, 1, 16));
  EXPECT_TRUE(wm().set_timer(hwnd, 7, 3));
  EXPECT_EQ(wm().own_window(hwnd)->timers, (std::map<std::uint64_t, std::uint32_t>{{1, 16}, {7, 10}}))
      << "periods below the minimum are raised";

  EXPECT_TRUE(wm().fire_timer(hwnd, 1));
  EXPECT_EQ(window.seen(), (std::vector<ProcCall>{{window.id(), kWmTimer, 1, 0}})) << "handled before fire_timer returned";

  // Pending WM_TIMERs of one timer are coalesced, as the system does.
  window.clear();
  desktop->messages->call_on_thread(window.id(), [&] {
    EXPECT_TRUE(wm().fire_timer(hwnd, 7, false));
    EXPECT_TRUE(wm().fire_timer(hwnd, 7, false));
    EXPECT_TRUE(wm().fire_timer(hwnd, 1, false));
  });
  ASSERT_TRUE(desktop->messages->wait_idle(window.id()));
  EXPECT_EQ(window.seen(), (std::vector<ProcCall>{{window.id(), kWmTimer, 7, 0}, {window.id(), kWmTimer, 1, 0}}));

  window.clear();
  EXPECT_EQ(wm().fire_timers(hwnd), 2);
  EXPECT_EQ(window.seen(), (std::vector<ProcCall>{{window.id(), kWmTimer, 1, 0}, {window.id(), kWmTimer, 7, 0}}));

  EXPECT_TRUE(wm().set_timer(hwnd, 1, 100)) << "the same id replaces the timer";
  EXPECT_EQ(wm().own_window(hwnd)->timers.at(1), 100u);
  EXPECT_TRUE(wm().kill_timer(hwnd, 1));
  EXPECT_FALSE(wm().kill_timer(hwnd, 1));
  EXPECT_FALSE(wm().fire_timer(hwnd, 1));
  EXPECT_EQ(wm().fire_timers(hwnd), 1);
}

TEST_F(SimWindowingTest, OnTheProgramsDesktopTimersFireByThemselves) {
  // Real time switched on before the first timer is set, and after.
  for (const bool real_time_first : {true, false}) {
    SCOPED_TRACE(real_time_first ? "real time, then timer" : "timer, then real time");
    desktop = install_fresh();
    if (real_time_first) wm().set_real_time(true);
    OwnWindowThread window(*desktop, own_window_request("OstrelTestClass", 0, 0, 10, 10));
    ASSERT_TRUE(wm().set_timer(window.hwnd(), 1, 10));
    if (!real_time_first) wm().set_real_time(true);
    EXPECT_TRUE(testing::eventually([&] { return window.seen().size() >= 3; }));
    ASSERT_TRUE(wm().kill_timer(window.hwnd(), 1));
    for (const auto& s : window.seen()) EXPECT_EQ(s, (ProcCall{window.id(), kWmTimer, 1, 0}));
  }
}

TEST_F(SimWindowingTest, DisplayAffinityAndBlurAreKeptForTheProgramsOwnWindowsOnly) {
  OwnWindowThread window(*desktop, own_window_request("OstrelTestClass", 0, 0, 10, 10));
  const auto hwnd = window.hwnd();
  wm().put_window(0x10010, {0, 0, 100, 100});
  EXPECT_FALSE(wm().excluded_from_capture(hwnd));
  EXPECT_TRUE(wm().set_display_affinity(hwnd, kWdaExcludeFromCapture));
  EXPECT_TRUE(wm().excluded_from_capture(hwnd));
  EXPECT_FALSE(wm().set_display_affinity(hwnd, 0x42)) << "not an affinity";
  EXPECT_TRUE(wm().excluded_from_capture(hwnd));
  EXPECT_FALSE(wm().set_display_affinity(0x10010, kWdaExcludeFromCapture)) << "another program's window";
  EXPECT_FALSE(wm().excluded_from_capture(0x10010));
  EXPECT_TRUE(wm().enable_blur_behind(hwnd));
  EXPECT_TRUE(wm().own_window(hwnd)->blur_behind);
  EXPECT_FALSE(wm().enable_blur_behind(0x10010));

  EXPECT_EQ(wm().work_area(), (Rect{0, 0, 1920, 1040}));
  wm().set_work_area(std::nullopt);
  EXPECT_EQ(wm().work_area(), std::nullopt);
}

// A procedure that answers like the side panel: 8-pixel resize edges, a header caption above y = 65 except
// over a button, a minimum tracking size of 280 × 240.
OwnWindowThread::Answer sidecar_like_answer(Desktop& desktop, std::uint64_t* hwnd) {
  return [&desktop, hwnd](std::uint32_t m, std::uint64_t, std::intptr_t lp) -> std::optional<std::intptr_t> {
    if (m == kWmGetMinMaxInfo) {
      auto* info = reinterpret_cast<MinMaxInfo*>(lp);
      info->min_track_width = 280;
      info->min_track_height = 240;
      return 0;
    }
    if (m != kWmNcHitTest) return std::nullopt;
    const auto r = desktop.windowing->window_rect(*hwnd);
    if (!r) return std::nullopt;
    const int x = lparam_x(lp) - r->left;
    const int y = lparam_y(lp) - r->top;
    const int w = r->width();
    const int h = r->height();
    HitTest hit = HitTest::Client;
    if (y <= 7) {
      hit = x <= 7 ? HitTest::TopLeft : x >= w - 8 ? HitTest::TopRight : HitTest::Top;
    } else if (y >= h - 8) {
      hit = x <= 7 ? HitTest::BottomLeft : x >= w - 8 ? HitTest::BottomRight : HitTest::Bottom;
    } else if (x <= 7) {
      hit = HitTest::Left;
    } else if (x >= w - 8) {
      hit = HitTest::Right;
    } else if (y <= 65 && !(x >= w - 52 && x < w - 28 && y >= 25 && y < 47)) {
      hit = HitTest::Caption;
    }
    return static_cast<std::intptr_t>(hit);
  };
}

TEST_F(SimWindowingTest, DraggingTheCaptionMovesAndAnEdgeResizesNoSmallerThanTheMinimum) {
  struct Case {
    const char* name;
    Point from;
    Point to;
    Rect expected;
  };
  // The panel stands at (1000, 300) with 420 × 600.
  const Case cases[] = {
      {"caption moves", {1100, 330}, {900, 250}, {800, 220, 1220, 820}},
      {"left edge grows", {1003, 500}, {953, 520}, {950, 300, 1420, 900}},
      {"left edge stops at the minimum width", {1003, 500}, {1300, 500}, {1140, 300, 1420, 900}},
      {"bottom-right corner", {1418, 898}, {1448, 858}, {1000, 300, 1450, 860}},
      {"top edge stops at the minimum height", {1200, 302}, {1200, 800}, {1000, 660, 1420, 900}},
      {"bottom-left corner at both minimums", {1001, 899}, {1500, 100}, {1140, 300, 1420, 540}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::uint64_t hwnd = 0;
    OwnWindowThread panel(*desktop, own_window_request("OstrelSidecarTest", 1000, 300, 420, 600), sidecar_like_answer(*desktop, &hwnd));
    hwnd = panel.hwnd();
    wm().show_no_activate(hwnd);
    wm().drag(c.from, c.to);
    EXPECT_EQ(wm().window_rect(hwnd), c.expected);
    const auto seen = panel.messages_without_hit_tests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), kWmEnterSizeMove);
    EXPECT_EQ(seen.back(), kWmExitSizeMove);
    EXPECT_EQ(std::ranges::count(seen, kWmExitSizeMove), 1);
    const bool sizing = std::string_view(c.name) != "caption moves";
    EXPECT_EQ(std::ranges::count(seen, kWmGetMinMaxInfo), sizing ? 1 : 0);
    EXPECT_EQ(std::ranges::count(seen, kWmLButtonDown), 0) << "a move or resize is no click";
    panel.end();
  }
}

TEST_F(SimWindowingTest, ClicksOnTheClientAreaArriveInClientCoordinatesWithoutTakingTheFocus) {
  wm().add_window({0x10010, "Notepad", "Notepad", {0, 0, 1920, 1040}, 4000, 0});
  wm().switch_foreground(0x10010);
  std::uint64_t hwnd = 0;
  OwnWindowThread panel(*desktop, own_window_request("OstrelSidecarTest", 1000, 300, 420, 600), sidecar_like_answer(*desktop, &hwnd));
  hwnd = panel.hwnd();

  wm().click({1100, 500});
  EXPECT_TRUE(panel.seen().empty()) << "a hidden window gets no mouse";
  EXPECT_EQ(wm().foreground_window(), 0x10010u) << "the click went to the program below";

  wm().show_no_activate(hwnd);
  wm().click({1380, 340});  // the close button, inside the header
  wm().drag({1100, 500}, {1130, 520}, 2);
  const auto id = panel.id();
  std::vector<ProcCall> mouse;
  for (const auto& s : panel.seen())
    if (s.message != kWmNcHitTest) mouse.push_back(s);
  EXPECT_EQ(mouse, (std::vector<ProcCall>{
                       {id, kWmMouseMove, 0, point_lparam(380, 40)},
                       {id, kWmLButtonDown, kMkLButton, point_lparam(380, 40)},
                       {id, kWmLButtonUp, 0, point_lparam(380, 40)},
                       {id, kWmMouseMove, 0, point_lparam(100, 200)},
                       {id, kWmLButtonDown, kMkLButton, point_lparam(100, 200)},
                       {id, kWmMouseMove, kMkLButton, point_lparam(115, 210)},
                       {id, kWmMouseMove, kMkLButton, point_lparam(130, 220)},
                       {id, kWmLButtonUp, 0, point_lparam(130, 220)},
                   }));
  // Every hit test carries the screen point.
  for (const auto& s : panel.seen()) {
    if (s.message == kWmNcHitTest) {
      EXPECT_GE(lparam_x(s.lparam), 1000);
    }
  }
  EXPECT_EQ(wm().foreground_window(), 0x10010u) << "a no-activate window never takes the focus";
  EXPECT_EQ(wm().window_rect(hwnd), (Rect{1000, 300, 1420, 900}));
  EXPECT_EQ(wm().cursor(), (Point{1130, 520}));
}

TEST_F(SimWindowingTest, TransparentWindowsLetTheMouseThroughAndActivatingWindowsComeToTheFront) {
  wm().add_window({0x10010, "Notepad", "Notepad", {0, 0, 1920, 1040}, 4000, 0});
  wm().add_window({0x10020, "Mail", "Mail", {0, 0, 1920, 1040}, 4100, 0});
  OwnWindowThread overlay(*desktop, own_window_request("OstrelChalkTest", 0, 0, 1920, 1080, kOverlayExStyles | kWsExTransparent));
  wm().show_no_activate(overlay.hwnd());
  wm().click({50, 50});
  EXPECT_TRUE(overlay.seen().empty());
  EXPECT_EQ(wm().foreground_window(), 0x10010u) << "the topmost program window under the point";

  OwnWindowThread plain(*desktop, own_window_request("OstrelPlainTest", 100, 100, 50, 50, 0));
  wm().show_no_activate(plain.hwnd());
  wm().click({120, 120});
  EXPECT_EQ(wm().foreground_window(), plain.hwnd()) << "a window that may activate takes the focus";
}

// A thread that hooks EVENT_SYSTEM_FOREGROUND and waits for messages, as the program's watcher does.
class ForegroundHookThread {
 public:
  ForegroundHookThread(Desktop& desktop, std::uint32_t flags) : desktop_(desktop) {
    std::promise<std::uint64_t> hooked;
    auto hooked_future = hooked.get_future();
    thread_ = std::thread([this, flags, hooked = std::move(hooked)]() mutable {
      id_ = desktop_.messages->current_thread_id();
      hooked.set_value(desktop_.windowing->set_win_event_hook(
          kEventSystemForeground, kEventSystemForeground,
          [this](std::uint64_t, std::uint32_t event, std::uint64_t hwnd, std::int32_t, std::int32_t, std::uint32_t thread,
                 std::uint32_t) {
            std::lock_guard lock(mu_);
            events_.push_back({desktop_.messages->current_thread_id(), event, hwnd, thread});
          },
          flags));
      while (auto m = desktop_.messages->get_message()) desktop_.messages->translate_dispatch(*m);
    });
    hook_ = hooked_future.get();
  }
  ~ForegroundHookThread() { end(); }
  void end() {
    if (!thread_.joinable()) return;
    desktop_.messages->quit_thread(id_);
    thread_.join();
  }
  struct Event {
    std::uint32_t on_thread;
    std::uint32_t event;
    std::uint64_t hwnd;
    std::uint32_t window_thread;
    bool operator==(const Event&) const = default;
  };
  std::vector<Event> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::uint64_t hook() const { return hook_; }
  std::uint32_t id() const { return id_; }

 private:
  Desktop& desktop_;
  std::thread thread_;
  std::uint32_t id_ = 0;
  std::uint64_t hook_ = 0;
  mutable std::mutex mu_;
  std::vector<Event> events_;
};

TEST_F(SimWindowingTest, ForegroundHooksRunOnTheirThreadAndMaySkipTheProgramsOwnWindows) {
  wm().add_window({0x10010, "Inbox", "Chrome_WidgetWin_1", {0, 0, 800, 600}, 4000, 4004});
  wm().add_window({0x10020, "Notes", "Notepad", {0, 0, 800, 600}, 4100, 4104});
  OwnWindowThread own(*desktop, own_window_request("OstrelPlainTest", 0, 0, 10, 10, 0));
  ForegroundHookThread skipping(*desktop, kWinEventOutOfContext | kWinEventSkipOwnProcess);
  ForegroundHookThread all(*desktop, kWinEventOutOfContext);
  ASSERT_NE(skipping.hook(), 0u);
  ASSERT_NE(all.hook(), 0u);
  EXPECT_EQ(wm().foreground_hook_thread(), all.id());

  wm().switch_foreground(0x10010);
  wm().switch_foreground(0x10010);  // in front already: no event
  wm().switch_foreground(own.hwnd());
  wm().switch_foreground(0x10020);
  wm().switch_foreground(0x99999);  // no such window: nothing changes
  EXPECT_EQ(wm().foreground_window(), 0x10020u);
  EXPECT_EQ(wm().window_process_id(0x10020), 4100u);

  using E = ForegroundHookThread::Event;
  EXPECT_EQ(skipping.events(), (std::vector<E>{{skipping.id(), kEventSystemForeground, 0x10010, 4004},
                                               {skipping.id(), kEventSystemForeground, 0x10020, 4104}}));
  EXPECT_EQ(all.events(), (std::vector<E>{{all.id(), kEventSystemForeground, 0x10010, 4004},
                                          {all.id(), kEventSystemForeground, own.hwnd(), own.id()},
                                          {all.id(), kEventSystemForeground, 0x10020, 4104}}));

  // A hook goes with unhooking or with its thread.
  EXPECT_TRUE(wm().unhook_win_event(all.hook()));
  EXPECT_FALSE(wm().unhook_win_event(all.hook()));
  skipping.end();
  EXPECT_EQ(wm().foreground_hook_thread(), std::nullopt);
  wm().switch_foreground(0x10010);
  EXPECT_EQ(skipping.events().size(), 2u);

  wm().refuse_win_event_hooks(true);
  ForegroundHookThread refused(*desktop, kWinEventSkipOwnProcess);
  EXPECT_EQ(refused.hook(), 0u);
}

TEST_F(SimWindowingTest, ProcessesGiveWholePathsOrTheirRefusal) {
  auto& p = *desktop->processes;
  std::u16string deep = u"C:\\";
  for (int i = 0; i < 40; ++i) deep += u"very long folder\\";
  deep += u"tool.exe";
  ASSERT_GT(deep.size(), 260u);
  p.set_image(10, deep);
  p.set_image(11, std::u16string{u'C', u':', u'\\', char16_t(0xD800), u'.', u'e', u'x', u'e'});
  p.set_image_text(12, "C:\\Apps\\Caf\xC3\xA9\\\xF0\x9F\x98\x80.exe");
  p.refuse(13, 5);
  EXPECT_EQ(p.image_path(10), deep);
  EXPECT_EQ(p.image_path(11)->size(), 8u) << "kept as the system gives it";
  EXPECT_EQ(p.image_path(12), (std::u16string{u"C:\\Apps\\Caf\u00E9\\"} + char16_t(0xD83D) + char16_t(0xDE00) + u".exe"));
  EXPECT_EQ(p.image_path(13), std::unexpected(5u));
  EXPECT_EQ(p.image_path(14), std::unexpected(SimProcesses::kNoSuchProcess));
  EXPECT_TRUE(p.image_path(SimProcesses::own_process_id())->ends_with(u"\\ostrel-windows.exe"));
  p.remove(10);
  EXPECT_EQ(p.image_path(10), std::unexpected(SimProcesses::kNoSuchProcess));
  EXPECT_EQ(p.queries(), 7u);
}

TEST_F(SimWindowingTest, SceneSetsWindowsProcessesAndTheForegroundAndItsTimelineSwitches) {
  desktop->apply_scene(nlohmann::json::parse(R"({
    "windows": [
      {"hwnd": 65552, "title": "Inbox", "class": "Chrome_WidgetWin_1", "rect": [0, 0, 1280, 800], "pid": 4000,
       "image": "C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe"},
      {"hwnd": 65568, "title": "Secret", "pid": 4100, "image_error": 5},
      {"hwnd": 65584, "title": "Odd", "pid": 4200, "image_utf16": [67, 58, 92, 55296]}
    ],
    "foreground": 65552,
    "work_area": [0, 0, 2560, 1400],
    "timeline": [
      {"wait_for": "foreground_hook", "timeout_ms": 10000},
      {"do": "foreground", "hwnd": 65568},
      {"do": "foreground", "hwnd": 65584}
    ]
  })"));
  EXPECT_EQ(wm().foreground_window(), 65552u);
  EXPECT_EQ(wm().window_rect(65552), (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(wm().window_process_id(65584), 4200u);
  EXPECT_EQ(wm().work_area(), (Rect{0, 0, 2560, 1400}));
  EXPECT_EQ(desktop->processes->image_path(4000), u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe");
  EXPECT_EQ(desktop->processes->image_path(4100), std::unexpected(5u));
  EXPECT_EQ(desktop->processes->image_path(4200), (std::u16string{u'C', u':', u'\\', char16_t(0xD800)}));

  ForegroundHookThread hook(*desktop, kWinEventSkipOwnProcess);
  desktop->timeline->run_here();
  EXPECT_TRUE(desktop->timeline->done());
  EXPECT_EQ(hook.events().size(), 2u);
  EXPECT_EQ(wm().foreground_window(), 65584u);
}

// A title that is not valid UTF-8 reads with one U+FFFD per maximal invalid part, never one per byte.
TEST_F(SimWindowingTest, TitlesThatAreNotTextReadWithOneReplacementPerBadPart) {
  const std::pair<std::string, std::u16string> cases[] = {
      {"Caf\xc3\xa9 \xe2\x82", u"Caf\u00e9 \uFFFD"},
      {"\xf0\x9f\x98 x", u"\uFFFD x"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},
      {"\xe2\x28\xa1", u"\uFFFD(\uFFFD"},
      {"\xc0\xaf", u"\uFFFD\uFFFD"},
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD"},
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD"},
  };
  std::uint64_t hwnd = 0x7000;
  for (const auto& [title, want] : cases) {
    ++hwnd;
    desktop->apply_scene({{"windows", {{{"hwnd", hwnd}, {"title", title}, {"pid", 4000}}}}});
    EXPECT_EQ(wm().window_text(hwnd, 64), want) << ::testing::PrintToString(title);
  }
}

TEST_F(SimWindowingTest, MalformedWindowEntriesMakeTheSceneMalformed) {
  const char* scenes[] = {
      R"({"windows": {"hwnd": 1}})",
      R"({"windows": [{"title": "no handle"}]})",
      R"({"windows": [{"hwnd": 0}]})",
      R"({"windows": [{"hwnd": 5, "rect": [0, 0, 10]}]})",
      R"({"work_area": "all of it"})",
      R"({"foreground": 77})",
      R"({"timeline": [{"do": "foreground"}]})",
      R"({"timeline": [{"do": "drag", "from": [1, 2]}]})",
      R"({"timeline": [{"do": "click", "at": [1]}]})",
  };
  for (const char* scene : scenes) {
    SCOPED_TRACE(scene);
    auto fresh = std::make_shared<Desktop>();
    EXPECT_ANY_THROW(fresh->apply_scene(nlohmann::json::parse(scene)));
  }
}

}  // namespace
}  // namespace ostrel::platform::sim
