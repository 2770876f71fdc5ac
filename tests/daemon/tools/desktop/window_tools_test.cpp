#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/desktop/apps.hpp"
#include "daemon/tools/desktop/window_tools.hpp"

namespace ostrel::actuator {
namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::Verification;
using platform::sim::SimShow;

tools::ToolSpec window_tool_spec(std::string name) {
  tools::ToolSpec spec;
  spec.name = std::move(name);
  return spec;
}

Json app_window(std::uint64_t hwnd, std::uint32_t pid, const std::string& exe, std::vector<int> rect,
                const std::string& title) {
  return {{"hwnd", hwnd}, {"pid", pid}, {"tid", pid + 1}, {"image", "C:\\Apps\\" + exe}, {"rect", rect},
          {"title", title}};
}

// The fields of a result, for comparing whole results.
std::tuple<std::string, std::string, Json, bool> fields(const ToolOutput& o) { return {o.summary, o.error, o.data, o.ok}; }

Json also(Json j, const char* key, Json value) {
  j[key] = std::move(value);
  return j;
}

// Pauses of the program's clock pass at once and are counted.
class CountingClock : public kit::ManualClock {
 public:
  kit::Task<void> sleep(std::chrono::milliseconds ms) override {
    pauses.push_back(ms.count());
    advance(ms);
    co_return;
  }
  void sleep_thread(std::chrono::milliseconds ms) override {
    pauses.push_back(ms.count());
    advance(ms);
  }
  std::vector<std::int64_t> pauses;
};

class WindowTools : public testing::SimTest {
 protected:
  WindowTools() { kit::set_clock(clock); }
  ~WindowTools() override { kit::set_clock(nullptr); }
  void scene(Json windows, std::uint64_t front = 0, Json more = Json::object()) {
    more["windows"] = std::move(windows);
    if (front != 0) more["foreground"] = front;
    desktop->apply_scene(more);
  }
  tools::ToolResult run(tools::Tool& tool, const Json& params) { return kit::run_sync(tool.call(params, ctx)); }
  Verification check(tools::Tool& tool, const Json& params, const ToolOutput& out = {}) {
    return kit::run_sync(tool.verify(params, ctx, out));
  }
  platform::Rect rect_of(std::uint64_t hwnd) { return *desktop->windowing->window_rect(hwnd); }

  std::shared_ptr<CountingClock> clock = std::make_shared<CountingClock>();
  tools::ToolContext ctx;
  windows_list::WindowsListTool list{window_tool_spec("windows.list")};
  window::MaximizeTool maximize{window_tool_spec("window.maximize")};
  window::MinimizeTool minimize{window_tool_spec("window.minimize")};
  window::SnapTool snap{window_tool_spec("window.snap")};
  window::SwitchTool switcher{window_tool_spec("window.switch")};
  apps::FocusTool focus{window_tool_spec("app.focus")};
  apps::CloseTool close{window_tool_spec("app.close")};
};

TEST_F(WindowTools, ListingSkipsBlankAndCloakedTitlesNamesStemsAndNumbersMonitors) {
  log::Capture logs;
  log::set_filter("ostrel::actuator::windows_list=debug");
  // The second monitor lies left of the primary; the topmost window is on it, so it is monitor 0.
  desktop->apply_scene({{"monitors",
                         {{{"handle", 0x21u}, {"rect", {0, 0, 1920, 1080}}},
                          {{"handle", 0x22u}, {"rect", {-1920, 0, 0, 1080}}}}}});
  scene(Json::array({
      app_window(0x11, 10, "Google\\Chrome\\chrome.exe", {-1800, 0, -900, 800}, "Inbox"),
      app_window(0x12, 11, "notepad.exe", {100, 100, 900, 700}, "   "),
      app_window(0x13, 12, "notepad.exe", {100, 100, 900, 700}, ""),
      also(app_window(0x14, 13, "store.app.exe", {0, 0, 500, 500}, "Store"), "cloaked", true),
      {{"hwnd", 0x15u}, {"pid", 14u}, {"image_error", 5}, {"rect", {0, 0, 500, 500}}, {"title", "Admin"}},
      also(app_window(0x16, 15, "mail", {0, 0, 500, 500}, "Mail "), "state", "minimized"),
      also(app_window(0x17, 16, "hidden.exe", {0, 0, 500, 500}, "Hidden"), "visible", false),
      app_window(0x18, 17, ".hidden", {0, 0, 500, 500}, "Dotfile"),
  }));
  auto r = run(list, Json::object());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Found 4 window(s).");
  const Json rows = Json::array({
      {{"exe", "chrome"}, {"hwnd", 0x11}, {"minimized", false}, {"monitor_index", 0}, {"title", "Inbox"}},
      {{"exe", "unknown"}, {"hwnd", 0x15}, {"minimized", false}, {"monitor_index", 1}, {"title", "Admin"}},
      {{"exe", "mail"}, {"hwnd", 0x16}, {"minimized", true}, {"monitor_index", 1}, {"title", "Mail "}},
      {{"exe", ".hidden"}, {"hwnd", 0x18}, {"minimized", false}, {"monitor_index", 1}, {"title", "Dotfile"}},
  });
  EXPECT_EQ(r->data, (Json{{"rows_returned", 4}, {"total_seen", 6}, {"windows", rows}}));
  EXPECT_TRUE(logs.contains("skip cloaked hwnd=0x14 title=Store"));
  EXPECT_TRUE(logs.contains("windows.list rows_total=6 rows_returned=4 limit=30"));
  log::set_filter("info");
}

TEST_F(WindowTools, ListingLimit) {
  Json windows = Json::array();
  for (std::uint32_t i = 0; i < 70; ++i)
    windows.push_back(app_window(0x100 + i, 100 + i, "app.exe", {0, 0, 300, 300}, "Window " + std::to_string(i)));
  scene(windows);
  const std::pair<Json, std::size_t> cases[] = {
      {Json::object(), 30}, {{{"limit", 100}}, 60}, {{{"limit", 7}}, 7}, {{{"limit", 0}}, 0},
      {{{"limit", "5"}}, 30}, {{{"limit", -3}}, 30}, {{{"limit", 2.5}}, 30}, {{{"limit", 5.0}}, 30},
  };
  for (const auto& [params, want] : cases) {
    auto r = run(list, params);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data["rows_returned"], want) << params;
    EXPECT_EQ(r->data["windows"].size(), want) << params;
    EXPECT_EQ(r->summary, "Found " + std::to_string(want) + " window(s).");
  }
}

TEST_F(WindowTools, MaximizeAndMinimizeChooseByNameElseTheFront) {
  scene(Json::array({app_window(0x21, 10, "notepad.exe", {0, 0, 800, 600}, "Notes"),
                     app_window(0x22, 11, "mail.exe", {0, 0, 800, 600}, "Mail")}));
  auto none = run(maximize, Json::object());
  ASSERT_TRUE(none);
  EXPECT_EQ(fields(*none), fields({"", "No visible window for (active).", nullptr, false}));
  EXPECT_EQ(run(minimize, {{"appName", "paint"}})->error, "No visible window for paint.");

  desktop->windowing->switch_foreground(0x22);
  auto front = run(maximize, {{"appName", 42}});
  EXPECT_EQ(front->summary, "Maximized active window.");
  EXPECT_EQ(rect_of(0x22), (platform::Rect{0, 0, 1920, 1040})) << "the work area of its monitor";
  EXPECT_EQ(check(maximize, {{"appName", 42}}), Verification::passed());

  auto named = run(minimize, {{"appName", "Notepad"}});
  EXPECT_EQ(named->summary, "Minimized Notepad.");
  EXPECT_EQ(check(minimize, {{"appName", "Notepad"}}), Verification::passed());
  EXPECT_EQ(check(maximize, {{"appName", "Notepad"}}), Verification::failed("window not maximized"));
  desktop->windowing->show_window(0x21, platform::kSwRestore);  // the program restored itself
  EXPECT_EQ(check(minimize, {{"appName", "Notepad"}}), Verification::failed("window not minimized"));
  EXPECT_EQ(check(minimize, {{"appName", "paint"}}), Verification::failed("window not minimized"));
}

TEST_F(WindowTools, SnapParametersAreCheckedBeforeAnyLookup) {
  const std::pair<Json, std::string> cases[] = {
      {Json::object(), "window.snap requires direction"},
      {{{"direction", 3}}, "window.snap requires direction"},
      {{{"direction", "Left"}}, "window.snap unknown direction: Left"},
      {{{"direction", "up"}, {"appName", "nothing"}}, "window.snap unknown direction: up"},
  };
  for (const auto& [params, text] : cases) EXPECT_EQ(run(snap, params), std::unexpected(ToolError::bad_params(text)));
  EXPECT_EQ(run(snap, {{"direction", "left"}})->error, "No foreground window.");
  EXPECT_EQ(run(snap, {{"direction", "left"}, {"appName", "paint"}})->error, "No window for paint.");
}

TEST_F(WindowTools, SnapGeometryOnTheWindowsMonitor) {
  // A second monitor above the primary, with its own work area.
  desktop->apply_scene({{"monitors",
                         {{{"handle", 0x21u}, {"rect", {0, 0, 1920, 1080}}},
                          {{"handle", 0x22u}, {"rect", {0, -1200, 1600, 0}}, {"work", {0, -1200, 1600, -41}}}}}});
  scene(Json::array({app_window(0x31, 10, "notepad.exe", {100, 100, 900, 700}, "Notes"),
                     app_window(0x32, 11, "mail.exe", {100, -1100, 900, -500}, "Mail")}));
  const struct {
    const char* app;
    const char* direction;
    platform::Rect want;
  } cases[] = {
      {"notepad", "left", {0, 0, 960, 1040}},      {"notepad", "right", {960, 0, 1920, 1040}},
      {"notepad", "top", {0, 0, 1920, 520}},       {"notepad", "bottom", {0, 520, 1920, 1040}},
      {"notepad", "center", {320, 173, 1600, 866}}, {"mail", "left", {0, -1200, 800, -41}},
      {"mail", "bottom", {0, -621, 1600, -41}},    {"mail", "center", {267, -1007, 1333, -235}},
  };
  for (const auto& c : cases) {
    auto r = run(snap, {{"direction", c.direction}, {"appName", c.app}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->ok) << r->error;
    EXPECT_EQ(r->summary, std::string("Snapped ") + c.direction + ".");
    EXPECT_EQ(r->data, (Json{{"direction", c.direction}, {"target", c.app}}));
    const auto hwnd = std::string(c.app) == "mail" ? 0x32u : 0x31u;
    EXPECT_EQ(rect_of(hwnd), c.want) << c.app << " " << c.direction;
    EXPECT_EQ(desktop->windowing->foreground_window(), hwnd);
  }
}

TEST_F(WindowTools, SnapRestoresMaximisesAndReportsWhatDidNotTake) {
  scene(Json::array({
            also(app_window(0x41, 10, "notepad.exe", {100, 100, 900, 700}, "Notes"), "state", "minimized"),
            also(app_window(0x42, 11, "calc.exe", {100, 100, 400, 600}, "Calculator"), "min_size", Json{1200, 300}),
            also(app_window(0x43, 12, "tiled.exe", {10, 10, 610, 610}, "Tiled"), "locked", true),
            app_window(0x44, 13, "mail.exe", {0, 0, 800, 600}, "Mail"),
        }),
        0x44);
  auto restored = run(snap, {{"direction", "right"}, {"appName", "notepad"}});
  EXPECT_TRUE(restored->ok);
  EXPECT_EQ(desktop->windowing->foreign_window(0x41)->show, SimShow::Normal);
  EXPECT_EQ(rect_of(0x41), (platform::Rect{960, 0, 1920, 1040}));

  auto max = run(snap, {{"direction", "maximize"}, {"appName", "mail"}});
  EXPECT_EQ(max->data, (Json{{"direction", "maximize"}, {"target", "mail"}}));
  EXPECT_EQ(desktop->windowing->foreign_window(0x44)->show, SimShow::Maximized);
  EXPECT_EQ(desktop->windowing->foreground_window(), 0x44u);
  auto front = run(snap, {{"direction", "restore"}});
  EXPECT_EQ(front->data, (Json{{"direction", "restore"}, {"target", "foreground"}}));
  EXPECT_EQ(desktop->windowing->foreign_window(0x44)->show, SimShow::Normal);

  auto wide = run(snap, {{"direction", "left"}, {"appName", "calc"}});
  EXPECT_EQ(fields(*wide), fields(ToolOutput{"",
                               "snap was a no-op (window may be locked by tiling manager or min-size); requested "
                               "L=0 T=0 R=960 B=1040 got L=0 T=0 R=1200 B=1040",
                               nullptr, false}));
  auto locked = run(snap, {{"direction", "top"}, {"appName", "tiled"}});
  EXPECT_EQ(locked->error,
            "snap was a no-op (window may be locked by tiling manager or min-size); requested L=0 T=0 R=1920 B=520 "
            "got L=10 T=10 R=610 B=610");
  EXPECT_EQ(desktop->windowing->foreground_window(), 0x44u) << "a snap that did not take brings nothing forward";
}

TEST_F(WindowTools, SwitchSendsAltTabInOneCall) {
  scene(Json::array({app_window(0x51, 10, "notepad.exe", {0, 0, 800, 600}, "Notes"),
                     app_window(0x52, 11, "mail.exe", {0, 0, 800, 600}, "Mail")}),
        0x51);
  auto r = run(switcher, Json::object());
  ASSERT_TRUE(r);
  EXPECT_EQ(fields(*r), fields(ToolOutput::success("Switched window.")));
  EXPECT_EQ(desktop->windowing->foreground_window(), 0x52u);
  using platform::KeyInput;
  constexpr auto kTag = platform::kOwnInputTag;
  EXPECT_EQ(desktop->keyboard->key_inputs(),
            (std::vector<KeyInput>{{0x12, 0, 0, 0, kTag}, {0x09, 0, 0, 0, kTag}, {0x09, 0, 2, 0, kTag}, {0x12, 0, 2, 0, kTag}}));
  EXPECT_EQ(check(switcher, Json::object()),
            (Verification{Verification::Kind::NotChecked, "alt+tab has no specific target"}));

  desktop->keyboard->limit_key_injection(2);
  EXPECT_EQ(run(switcher, Json::object()), std::unexpected(ToolError::external("Access is denied. (os error 5)")));
}

TEST_F(WindowTools, FocusBringsToFrontOrSaysTheLockHeld) {
  scene(Json::array({app_window(0x61, 10, "notepad.exe", {0, 0, 800, 600}, "Notes"),
                     app_window(0x62, 11, "mail.exe", {0, 0, 800, 600}, "Mail")}),
        0x62);
  for (const Json& params : {Json::object(), Json{{"appName", 3}}})
    EXPECT_EQ(run(focus, params), std::unexpected(ToolError::bad_params("app.focus requires appName")));
  EXPECT_EQ(run(focus, {{"appName", "paint"}})->error, "No visible window for paint.");
  EXPECT_EQ(check(focus, {{"appName", "Notepad"}}), Verification::failed("foreground is not Notepad"));

  desktop->windowing->set_focus_policy(platform::sim::FocusPolicy::Refuse);
  auto refused = run(focus, {{"appName", "notepad"}});
  EXPECT_EQ(fields(*refused),
            fields(ToolOutput{"",
                        "Found notepad but Windows blocked bringing it to the front (another window is holding focus); "
                        "it may have flashed in the taskbar. Retry the focus, then continue.",
                        Json{{"app", "notepad"}, {"foreground_blocked", true}}, false}));
  EXPECT_EQ(clock->pauses.size(), 20u);

  desktop->windowing->set_focus_policy(platform::sim::FocusPolicy::Allow);
  EXPECT_EQ(fields(*run(focus, {{"appName", "notepad"}})), fields(ToolOutput::success("Focused notepad.")));
  EXPECT_EQ(check(focus, {{"appName", "Notepad"}}), Verification::passed());
  EXPECT_EQ(check(focus, {{"appName", 3}}), Verification::not_checked());
}

// The first focus check's pause holds until the test opens it; every pause notes whether it ran on one of the
// runtime's task workers.
class HeldPauseClock : public kit::ManualClock {
 public:
  void sleep_thread(std::chrono::milliseconds ms) override {
    const auto runtime = kit::runtime().executor();
    const auto* workers = runtime.target<boost::asio::io_context::executor_type>();
    std::unique_lock lock(mu_);
    if (workers && workers->running_in_this_thread()) ++on_worker_;
    if (++pauses_ == 1) {
      // Bounded, so that a fault fails the test instead of hanging it.
      opened_cv_.wait_for(lock, std::chrono::seconds(60), [this] { return opened_; });
    }
    lock.unlock();
    advance(ms);
  }
  void open() {
    std::lock_guard lock(mu_);
    opened_ = true;
    opened_cv_.notify_all();
  }
  int pauses() const {
    std::lock_guard lock(mu_);
    return pauses_;
  }
  int on_worker() const {
    std::lock_guard lock(mu_);
    return on_worker_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable opened_cv_;
  bool opened_ = false;
  int pauses_ = 0;
  int on_worker_ = 0;
};

// The focus checks wait off the runtime's workers, and a call cut off by its time limit ends its checks.
TEST_F(WindowTools, FocusChecksRunOnTheBlockingPoolAndStopWithTheCall) {
  scene(Json::array({app_window(0x61, 10, "notepad.exe", {0, 0, 800, 600}, "Notes"),
                     app_window(0x62, 11, "mail.exe", {0, 0, 800, 600}, "Mail")}),
        0x62);
  desktop->windowing->set_focus_policy(platform::sim::FocusPolicy::Refuse);
  auto held = std::make_shared<HeldPauseClock>();
  kit::set_clock(held);
  const Json params{{"appName", "notepad"}};
  auto call = std::async(std::launch::async, [&] {
    return kit::run_sync(kit::with_timeout(focus.call(params, ctx), std::chrono::milliseconds(1000)));
  });
  ASSERT_TRUE(testing::eventually([&] { return held->pauses() == 1; }));
  EXPECT_EQ(held->on_worker(), 0);

  // The limit passes while the first check is still pausing: the call ends at once.
  held->advance(std::chrono::milliseconds(1000));
  const bool ended = testing::eventually(
      [&] { return call.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  held->open();
  EXPECT_TRUE(ended) << "the call waited out the focus checks";
  EXPECT_FALSE(call.get().has_value()) << "the call ran out of time";
  // The checks hold the call's context until they end; none follows the one that was pausing.
  EXPECT_TRUE(testing::eventually([&] { return ctx.cancel.use_count() == 1; }));
  EXPECT_EQ(held->pauses(), 1);
  EXPECT_EQ(held->on_worker(), 0);
  EXPECT_EQ(desktop->windowing->foreground_window(), 0x62u);
}

TEST_F(WindowTools, CloseAsksOneWindowAndTheCheckWaitsForIt) {
  const struct {
    const char* close;
    Verification want;
    std::size_t pauses;
  } cases[] = {
      {"at_once", Verification::passed(), 0},
      {"late", Verification::passed(), 3},  // gone at the fourth look
      {"save_prompt", Verification::failed("notepad window still present (save dialog?)"), 4},
      {"never", Verification::failed("notepad window still present (save dialog?)"), 4},
  };
  for (const auto& c : cases) {
    for (const auto& w : desktop->windowing->foreign_windows()) desktop->windowing->remove_window(w.hwnd);
    scene(Json::array({also(also(app_window(0x71, 10, "notepad.exe", {0, 0, 800, 600}, "Notes"), "close", c.close),
                            "close_after_lookups", 4),
                       app_window(0x72, 11, "mail.exe", {0, 0, 800, 600}, "Mail")}));
    auto r = run(close, {{"appName", "notepad"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(fields(*r), fields(ToolOutput::success("Closed notepad.")));
    clock->pauses.clear();
    EXPECT_EQ(check(close, {{"appName", "notepad"}}), c.want) << c.close;
    EXPECT_EQ(clock->pauses, std::vector<std::int64_t>(c.pauses, 100)) << c.close;
    EXPECT_TRUE(desktop->windowing->foreign_window(0x72)) << "other windows are left alone";
    if (std::string(c.close) == "save_prompt") {
      EXPECT_EQ(desktop->windowing->foreign_windows().front().class_name, "#32770") << "the prompt is on top";
    }
  }

  for (const Json& params : {Json::object(), Json{{"appName", 7}}, Json{{"appName", ""}}, Json{{"appName", "  "}}})
    EXPECT_EQ(run(close, params), std::unexpected(ToolError::bad_params("app.close requires appName"))) << params;
  EXPECT_EQ(run(close, {{"appName", "paint"}})->error, "No visible window for paint.");
}

TEST_F(WindowTools, CloseOfTwoMatchingWindowsClosesTheChosenOne) {
  scene(Json::array({app_window(0x81, 10, "notepad.exe", {0, 0, 300, 300}, "Small"),
                     app_window(0x82, 11, "notepad.exe", {0, 0, 800, 600}, "Large")}));
  EXPECT_TRUE(run(close, {{"appName", "notepad"}})->ok);
  EXPECT_EQ(desktop->windowing->close_requests(), std::vector<std::uint64_t>{0x82});
  EXPECT_EQ(check(close, {{"appName", "notepad"}}),
            Verification::failed("notepad window still present (save dialog?)"));
}

}  // namespace
}  // namespace ostrel::actuator
