#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <functional>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "tests/support/stepping_clock.hpp"
#include "daemon/tools/desktop/cursor.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace ostrel::actuator::cursor {
namespace {

using platform::MouseInput;
using platform::ScreenPoint;
using tools::Json;

using PauseClock = testing::SteppingClock;

class CursorTools : public testing::SimTest {
 protected:
  CursorTools() {
    kit::set_clock(clock);
    register_tools(*registry);
    desktop->processes->set_image_text(0x31, "C:\\Windows\\System32\\mspaint.exe");
    platform::sim::ForeignWindow paint;
    paint.hwnd = 0x300;
    paint.title = "Untitled - Paint";
    paint.class_name = "MSPaintApp";
    paint.rect = {100, 100, 900, 700};
    paint.process_id = 0x31;
    paint.thread_id = 0x32;
    paint.paint = true;
    desktop->windowing->add_window(paint);
  }
  ~CursorTools() override {
    kit::set_clock(kit::system_clock());
    motor::disarm_yield();
  }
  tools::ToolResult call(const std::string& name, const Json& params) {
    return kit::run_sync(tools::get(*registry, name)->call(params, ctx));
  }
  std::vector<MouseInput> injected() const { return desktop->mouse->injected(); }
  bool left_button_up() const {
    int depth = 0;
    for (const auto& r : injected()) {
      if (r.flags & platform::kMouseLeftDown) ++depth;
      if (r.flags & platform::kMouseLeftUp) --depth;
    }
    return depth <= 0;
  }

  std::shared_ptr<PauseClock> clock = std::make_shared<PauseClock>();
  std::shared_ptr<tools::ToolRegistry> registry = std::make_shared<tools::ToolRegistry>();
  tools::ToolContext ctx;
};

TEST_F(CursorTools, ParameterRules) {
  struct Case {
    std::string tool;
    Json params;
    std::string error;
  };
  const Case cases[] = {
      {"cursor.move", {{"x", 100.0}, {"y", 5}}, "cursor.move requires integer x"},
      {"cursor.move", {{"y", "5"}}, "cursor.move requires integer x"},
      {"cursor.move", {{"x", 5}}, "cursor.move requires integer y"},
      {"cursor.move", {{"x", 1920}, {"y", 0}}, "(1920,0) outside virtual-screen bounds [0,0]..[1919,1079]"},
      {"cursor.click", {{"x", 10}, {"y", "5"}}, "cursor.click: provide both x and y, or neither"},
      // The value as given is checked, not its low 32 bits (which would be 100).
      {"cursor.click", {{"x", 4294967396ll}, {"y", 5}}, "(4294967396,5) outside virtual-screen bounds [0,0]..[1919,1079]"},
      {"cursor.drag", {{"to_y", 5}}, "cursor.drag requires integer to_x"},
      {"cursor.drag", {{"to_x", 5}, {"to_y", 5}, {"from_x", 10}}, "cursor.drag: provide both from_x and from_y, or neither"},
      {"cursor.drag", {{"to_x", -1}, {"to_y", 5}, {"from_x", -9}, {"from_y", -9}},
       "(-1,5) outside virtual-screen bounds [0,0]..[1919,1079]"},
      {"cursor.draw", {{"path", "x"}}, "cursor.draw requires path: array of [x,y]"},
      {"cursor.draw", {{"path", {{1, 2}}}}, "cursor.draw: path needs at least 2 points"},
      {"cursor.draw", {{"path", Json::array({{10, 10}, {5}})}}, "cursor.draw: path[1] y missing"},
      {"cursor.draw", {{"path", Json::array({{10, 10}, 5})}}, "cursor.draw: path[1] must be [x,y]"},
      {"cursor.draw", {{"path", Json::array({{1.5, 2}, {3, 4}})}}, "cursor.draw: path[0] x missing"},
      {"cursor.draw", {{"path", Json::array({{1, 2}, {3000, 4}, {1, 2, 3}})}},
       "(3000,4) outside virtual-screen bounds [0,0]..[1919,1079]"},
      {"cursor.scroll", {{"dx", 0}, {"dy", "3"}}, "cursor.scroll: provide a non-zero dx or dy"},
  };
  for (const auto& c : cases) {
    auto r = call(c.tool, c.params);
    ASSERT_FALSE(r) << c.tool << " " << c.params;
    EXPECT_EQ(r.error().text(), "bad params: " + c.error) << c.tool << " " << c.params;
  }
  Json long_path = Json::array();
  for (int i = 0; i < 257; ++i) long_path.push_back({i, i});
  EXPECT_EQ(call("cursor.draw", {{"path", long_path}}).error().message(), "cursor.draw: path capped at 256 points");
  EXPECT_TRUE(injected().empty()) << "nothing was sent";
}

TEST_F(CursorTools, BoundsFollowTheVirtualScreenLeftOfThePrimary) {
  EXPECT_TRUE(check_point_on_screen(1919, 1079));
  desktop->windowing->set_monitors({{0x21, {-1920, 0, 0, 1080}, 96}, {0x22, {0, 0, 1920, 1080}, 96}});
  EXPECT_TRUE(check_point_on_screen(-1920, 0));
  EXPECT_EQ(check_point_on_screen(-1921, 0).error().message(),
            "(-1921,0) outside virtual-screen bounds [-1920,0]..[1919,1079]");
  auto r = call("cursor.move", {{"x", -1500}, {"y", 20}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(desktop->windowing->cursor(), (platform::sim::Point{-1500, 20}));
  EXPECT_EQ(r->data, (Json{{"real_cursor_moved", true}, {"x", -1500}, {"y", 20}}));
}

TEST_F(CursorTools, ButtonsCountsAndClickBatches) {
  for (auto [word, want] : std::vector<std::pair<Json, MouseButton>>{
           {"right", MouseButton::Right}, {"Right", MouseButton::Left}, {"middle", MouseButton::Middle}, {7, MouseButton::Left}})
    EXPECT_EQ(button_arg({{"button", word}}), want) << word;

  auto dbl = call("cursor.click", {{"x", 200}, {"y", 300}, {"count", 5}, {"button", "right"}});
  ASSERT_TRUE(dbl);
  EXPECT_EQ(dbl->data, (Json{{"button", "Right"}, {"count", 2}, {"real_cursor_moved", true}, {"x", 200}, {"y", 300}}));
  auto batch = injected();
  ASSERT_EQ(batch.size(), 5u);
  EXPECT_EQ(batch[0].flags, 0xC001u);
  EXPECT_EQ(batch[1].flags, platform::kMouseRightDown);
  EXPECT_EQ(batch[4].flags, platform::kMouseRightUp);

  auto here = call("cursor.click", {{"x", "10"}, {"count", -3}});
  ASSERT_TRUE(here);
  EXPECT_EQ(here->summary, "Clicked at current cursor position.");
  EXPECT_EQ(here->data, (Json{{"button", "Left"}, {"count", 1}, {"real_cursor_moved", false}, {"x", nullptr}, {"y", nullptr}}));

  desktop->mouse->limit_injection(0);
  auto blocked = call("cursor.click", {{"x", 1}, {"y", 1}, {"count", 2}});
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().text(), "external error: SendInput injected 0/5 events (blocked \u2014 elevated window in foreground?)");
}

TEST_F(CursorTools, ScrollIsOneWheelEventPerAxisVerticalFirst) {
  auto r = call("cursor.scroll", {{"dx", 2}, {"dy", -1}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "Scrolled (dx=2, dy=-1).");
  call("cursor.scroll", {{"dy", 250}});
  const auto batch = injected();
  ASSERT_EQ(batch.size(), 3u);
  EXPECT_EQ(batch[0].flags, platform::kMouseWheel);
  EXPECT_EQ(static_cast<std::int32_t>(batch[0].mouse_data), -120);
  EXPECT_EQ(batch[1].flags, platform::kMouseHWheel);
  EXPECT_EQ(batch[1].mouse_data, 240u);
  EXPECT_EQ(batch[2].mouse_data, 12000u) << "clamped to 100 notches, one event";
  EXPECT_EQ(desktop->mouse->send_calls(), 2u);
}

TEST_F(CursorTools, DragPressesHoldsStepsAndReleases) {
  auto r = call("cursor.drag", {{"from_x", 10}, {"from_y", 10}, {"to_x", 1010}, {"to_y", 10}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data, (Json{{"button", "Left"}, {"from", {{"x", 10}, {"y", 10}}}, {"real_cursor_moved", true},
                           {"to", {{"x", 1010}, {"y", 10}}}}));
  // Hold: five pauses of 16 ms; 1000 px: 48 steps of 16 ms; settle: 16, 16, 16, 12.
  std::vector<std::int64_t> want(5 + 48, 16);
  want.insert(want.end(), {16, 16, 16, 12});
  EXPECT_EQ(clock->pauses, want);
  EXPECT_EQ(desktop->windowing->cursor(), (platform::sim::Point{1010, 10}));
  EXPECT_TRUE(left_button_up());

  EXPECT_EQ(segment_steps(12.0f), 2u);
  EXPECT_EQ(segment_steps(0.0f), 2u);
  EXPECT_EQ(segment_steps(17.0f), 3u);
  EXPECT_EQ(segment_steps(1000.0f), 48u);
  // Only a destination: from the pointer, answered as null.
  auto here = call("cursor.drag", {{"to_x", 30}, {"to_y", 30}, {"from_x", "1"}});
  ASSERT_TRUE(here);
  EXPECT_EQ(here->data["from"], nullptr);
}

TEST_F(CursorTools, TheUsersHandEndsAStrokeAndTheButtonComesUp) {
  clock->on_pause = [&](std::size_t n) {
    if (n == 8) desktop->mouse->move({700, 700});  // the user takes the mouse mid-stroke
  };
  auto r = call("cursor.draw", {{"path", Json::array({{100, 100}, {400, 100}, {400, 400}})}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "external error: cursor motion cancelled / yielded");
  EXPECT_TRUE(left_button_up());
  EXPECT_LT(clock->pauses.size(), 20u) << "stopped at its next step";
}

TEST_F(CursorTools, ACancelledCallStopsTheStrokeAndReleases) {
  // The dispatcher sets the call's flag when it stops waiting for it.
  Json path = Json::array();
  for (int i = 0; i < 256; ++i) path.push_back({200 + (i % 2) * 300, 200 + i});
  clock->on_pause = [&](std::size_t n) {
    if (n == 40) ctx.cancel->store(true);
  };
  auto r = call("cursor.draw", {{"path", path}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cursor motion cancelled / yielded");
  EXPECT_EQ(clock->pauses.size(), 40u);
  EXPECT_TRUE(left_button_up());
}

TEST_F(CursorTools, ThroughTheDispatcherALongStrokeStopsAtItsLimitWithTheButtonUp) {
  // 256 points far apart: about 80 + 255 x 48 x 16 ms, far past the 5 s limit. The pauses move the clock the
  // dispatcher's limit runs on; when it gives up it sets the call's flag and the stroke must end there.
  Json path = Json::array();
  for (int i = 0; i < 256; ++i) path.push_back({100 + (i % 2) * 1000, 100 + i * 3});
  clock->on_pause = [&](std::size_t) {
    // Past the limit, the stroke's thread lets the runtime's timer handler run.
    if (clock->steady_ms() > 5000) std::this_thread::yield();
  };
  world_model::WorldModel world;
  auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "cursor.draw", Json{{"path", path}}.dump()));
  EXPECT_FALSE(env.ok);
  EXPECT_EQ(env.error, "tool cursor.draw timed out after 5s");
  ASSERT_TRUE(testing::eventually([&] { return left_button_up() && !injected().empty(); }));
  EXPECT_LT(clock->pauses.size(), 1000u) << "far fewer than the whole stroke's 12245 pauses";
}

TEST_F(CursorTools, AClickActivatesTheWindowAndPressesTheElementUnderIt) {
  desktop->windowing->remove_window(0x300);
  desktop->apply_scene(Json::parse(R"({
    "windows": [{"hwnd": 2048, "pid": 80, "tid": 81, "image": "C:\\Apps\\editor.exe", "title": "Save changes?",
                 "class": "#32770", "rect": [300, 300, 600, 450]}],
    "automation": {"windows": [{"hwnd": 2048, "elements": [
      {"name": "Message", "role": "text", "rect": [300, 300, 600, 450], "children": [
        {"name": "Cancel", "automation_id": "cancel", "role": "button", "rect": [320, 400, 400, 430]},
        {"name": "OK", "automation_id": "ok", "role": "button", "rect": [500, 400, 580, 430], "effect": "close_window"}]}]}]}
  })"));
  ASSERT_TRUE(call("cursor.click", {{"x", 350}, {"y", 410}}));
  EXPECT_EQ(desktop->windowing->foreground_window(), 2048u);
  EXPECT_EQ(desktop->automation->focused(), desktop->automation->find(2048, "cancel"));
  ASSERT_TRUE(desktop->windowing->foreign_window(2048)) << "Cancel does nothing here";
  ASSERT_TRUE(call("cursor.click", {{"x", 520}, {"y", 415}, {"targetApp", "editor"}}));
  EXPECT_FALSE(desktop->windowing->foreign_window(2048)) << "OK closed the dialog";
}

TEST_F(CursorTools, DrawsAStarIntoThePaintWindow) {
  // A five-pointed star inside the paint window, drawn with one stroke.
  Json path = Json::array();
  for (int k = 0; k <= 5; ++k) {
    const double a = -std::numbers::pi / 2 + k * 4 * std::numbers::pi / 5;
    path.push_back({static_cast<int>(std::lround(500 + 220 * std::cos(a))), static_cast<int>(std::lround(400 + 220 * std::sin(a)))});
  }
  auto r = call("cursor.draw", {{"path", path}, {"targetApp", "mspaint"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->summary, "Drew a 6-point stroke.");
  EXPECT_TRUE(left_button_up());
  auto canvas = desktop->windowing->canvas(0x300);
  ASSERT_TRUE(canvas);
  auto at = [&](int x, int y) { return canvas->pixels[static_cast<std::size_t>(y - 100) * canvas->width + (x - 100)]; };
  EXPECT_EQ(at(500, 180), 0xFF000000u) << "the top point is inked";
  EXPECT_EQ(at(500, 400), 0xFFFFFFFFu) << "the centre stays blank";
  EXPECT_FALSE(testing::write_png("cursor_draw_star", canvas->pixels, canvas->width, canvas->height).empty());
}

TEST_F(CursorTools, TargetGuardRefusals) {
  auto absent = call("cursor.click", {{"x", 5}, {"y", 5}, {"targetApp", "notepad"}});
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->ok);
  EXPECT_EQ(absent->error,
            "Won't click: couldn't bring \"notepad\" to the foreground, so the pointer would act on the wrong window. "
            "Make sure notepad is open and visible (try app.focus first), then retry.");
  EXPECT_EQ(absent->data, (Json{{"target_app", "notepad"}, {"wrong_window", true}}));

  auto outside = call("cursor.draw", {{"path", Json::array({{50, 50}, {200, 200}})}, {"targetApp", "mspaint"}});
  ASSERT_TRUE(outside);
  EXPECT_FALSE(outside->ok);
  EXPECT_EQ(outside->data, (Json{{"point", {50, 50}}, {"target_app", "mspaint"}, {"window_rect", {100, 100, 900, 700}},
                                 {"wrong_window", true}}));
  EXPECT_TRUE(injected().empty());

  // Edges count as inside; no point is never refused for its position; an empty name is no guard.
  EXPECT_TRUE(call("cursor.click", {{"x", 900}, {"y", 700}, {"targetApp", "mspaint"}})->ok);
  EXPECT_TRUE(call("cursor.click", {{"targetApp", "mspaint"}})->ok);
  EXPECT_TRUE(call("cursor.click", {{"x", 5}, {"y", 5}, {"targetApp", ""}})->ok);
  EXPECT_EQ(desktop->windowing->foreground_window(), 0x300u);
  auto v = kit::run_sync(tools::get(*registry, "cursor.click")->verify(Json::object(), ctx, tools::ToolOutput{}));
  EXPECT_EQ(v, tools::Verification::not_checked("cursor.* drives a foreign-process pointer; no observable post-state"));
}

}  // namespace
}  // namespace ostrel::actuator::cursor
