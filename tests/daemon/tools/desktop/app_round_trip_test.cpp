#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/permissions.hpp"
#include "core/tools/registry.hpp"
#include "platform/sim/screen/screen_frames.hpp"
#include "tests/support/png.hpp"
#include "tests/support/recording_clock.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace ostrel::actuator {
namespace {

using platform::BoxAnswer;
using tools::Json;

class NotepadRoundTrip : public testing::SimTest {
 protected:
  NotepadRoundTrip() {
    kit::set_clock(clock);
    permissions::table().replace({});
    desktop->set_time_source([c = clock] { return c->steady_ms(); });
    register_all(registry, nullptr);
    desktop->apply_scene(Json::parse(R"({
      "windows": [{"hwnd": 2304, "pid": 900, "tid": 901, "title": "Files", "image": "C:\\Windows\\explorer.exe",
                   "rect": [0, 0, 800, 600]}],
      "foreground": 2304,
      "shell": {"applications": {"notepad": {
        "pid": 4100, "image": "C:\\Windows\\System32\\notepad.exe", "after_ms": 300,
        "window": {"hwnd": 16640, "tid": 4101, "title": "Untitled - Notepad", "class": "Notepad",
                   "rect": [200, 150, 1000, 750]}}}}
    })"));
  }
  ~NotepadRoundTrip() override { kit::set_clock(nullptr); }

  Json call(std::string name, Json args) {
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, std::move(name), args.dump()));
    return realtime_cog::envelope_to_json(env);
  }

  std::shared_ptr<testing::PassingClock> clock = std::make_shared<testing::PassingClock>();
  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
  world_model::WorldModel world;
};

TEST_F(NotepadRoundTrip, OpenedFocusedSnappedAndClosedThroughTheDispatcher) {
  constexpr std::uint64_t kNotepad = 16640;
  EXPECT_EQ(call("app.open", {{"appName", "notepad"}}),
            Json::parse(R"({"ok": true, "action": "Opened notepad.", "verified": "ok",
                            "data": {"app": "notepad", "foregrounded": true, "visible_after_ms": 300,
                                     "window_visible": true}})"));
  EXPECT_EQ(desktop->windowing->foreground_window(), kNotepad);

  desktop->windowing->switch_foreground(2304);
  EXPECT_EQ(call("app.focus", {{"appName", "notepad"}}),
            Json::parse(R"({"ok": true, "action": "Focused notepad.", "verified": "ok"})"));
  EXPECT_EQ(desktop->windowing->foreground_window(), kNotepad);

  EXPECT_EQ(call("window.snap", {{"appName", "notepad"}, {"direction", "left"}}),
            Json::parse(R"({"ok": true, "action": "Snapped left.",
                            "data": {"direction": "left", "target": "notepad"}})"));
  EXPECT_EQ(*desktop->windowing->window_rect(kNotepad), (platform::Rect{0, 0, 960, 1040}));

  // Closing asks first: the model is told to confirm, then the user's Yes lets it through.
  EXPECT_EQ(call("app.close", {{"appName", "notepad"}}),
            Json::parse(R"({"ok": false, "needs_confirm": true, "summary": "app.close {\"appName\":\"notepad\"}"})"));
  EXPECT_TRUE(desktop->windowing->foreign_window(kNotepad).has_value());
  desktop->dialogs->script({BoxAnswer::Yes});
  EXPECT_EQ(call("app.close", {{"appName", "notepad"}, {"confirmed", true}}),
            Json::parse(R"({"ok": true, "action": "Closed notepad.", "verified": "ok"})"));
  EXPECT_FALSE(desktop->windowing->foreign_window(kNotepad).has_value());
  EXPECT_EQ(desktop->windowing->close_requests(), std::vector<std::uint64_t>{kNotepad});
}

TEST_F(NotepadRoundTrip, TwoWindowsSideBySideAndOneCentredOnScreen) {
  desktop->apply_scene(Json::parse(R"({"windows": [
    {"hwnd": 4352, "pid": 4352, "tid": 4353, "title": "Inbox - Mail", "image": "C:\\Apps\\mail.exe",
     "rect": [300, 200, 900, 700]},
    {"hwnd": 4608, "pid": 4608, "tid": 4609, "title": "Calculator", "image": "C:\\Apps\\calc.exe",
     "rect": [500, 300, 800, 800]}]})"));
  (void)call("app.open", {{"appName", "notepad"}});
  for (auto [app, direction] : {std::pair{"explorer", "left"}, {"mail", "right"}, {"notepad", "center"}}) {
    auto env = call("window.snap", {{"appName", app}, {"direction", direction}});
    EXPECT_EQ(env["ok"], true) << app << ": " << env;
  }
  // Calculator stays where it was, below the others.
  EXPECT_EQ(*desktop->windowing->window_rect(2304), (platform::Rect{0, 0, 960, 1040}));
  EXPECT_EQ(*desktop->windowing->window_rect(4352), (platform::Rect{960, 0, 1920, 1040}));
  EXPECT_EQ(*desktop->windowing->window_rect(16640), (platform::Rect{320, 173, 1600, 866}));

  namespace sim = platform::sim;
  auto screen = sim::paint_window_frames(*desktop->windowing);
  ASSERT_EQ(screen.width, 1920);
  ASSERT_EQ(screen.height, 1080);
  auto at = [&](int x, int y) { return screen.pixels[static_cast<std::size_t>(y) * 1920 + x]; };
  EXPECT_EQ(at(100, 600), sim::kFrameFill);    // explorer, left half
  EXPECT_EQ(at(1800, 600), sim::kFrameFill);   // mail, right half
  EXPECT_EQ(at(960, 520), sim::kFrameFill);    // notepad, centred on top
  EXPECT_EQ(at(1590, 180), sim::kTitleBar);    // notepad's title bar, right of its title
  EXPECT_EQ(at(1700, 10), sim::kTitleBar);     // mail's title bar
  EXPECT_EQ(at(960, 1060), sim::kScreenBackground);  // below the work area
  // The title is drawn: the left part of notepad's bar holds light pixels.
  int light = 0;
  for (int x = 330; x < 500; ++x)
    for (int y = 175; y < 200; ++y) light += (at(x, y) & 0xFF) > 0xC0;
  EXPECT_GT(light, 20);
  EXPECT_FALSE(testing::write_png("snapped_windows", screen.pixels, screen.width, screen.height).empty());
}

}  // namespace
}  // namespace ostrel::actuator
