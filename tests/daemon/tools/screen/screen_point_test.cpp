#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "platform/platform.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/screen_point.hpp"
#include "daemon/tools/desktop/cursor.hpp"
#include "daemon/hud/pointer.hpp"
#include "daemon/senses/motor.hpp"

namespace ostrel::actuator::screen_point {
namespace {

using tools::Json;
using tools::ToolError;

// Motor pauses pass at once; a scripted step can act as the user at a given pause.
class PointClock : public kit::ManualClock {
 public:
  void sleep_thread(std::chrono::milliseconds ms) override {
    ++pauses;
    if (on_pause) on_pause(pauses);
    advance(ms);
  }
  std::size_t pauses = 0;
  std::function<void(std::size_t)> on_pause;
};

tools::ToolSpec point_spec(std::string name) {
  tools::ToolSpec spec;
  spec.name = std::move(name);
  return spec;
}

class ScreenPointTest : public testing::SimTest {
 protected:
  ScreenPointTest() {
    kit::set_clock(clock);
    desktop->mouse->move({10, 20});
  }
  ~ScreenPointTest() override { kit::set_clock(kit::system_clock()); }
  tools::ToolResult point(const Json& p) { return kit::run_sync(pointer.call(p, ctx)); }
  tools::ToolResult park(const Json& p) { return kit::run_sync(parker.call(p, ctx)); }
  tools::ToolResult dismiss(const Json& p) { return kit::run_sync(dismisser.call(p, ctx)); }

  std::shared_ptr<PointClock> clock = std::make_shared<PointClock>();
  PointTool pointer{point_spec("screen.point")};
  ParkTool parker{point_spec("screen.point.park")};
  DismissTool dismisser{point_spec("screen.point.dismiss")};
  tools::ToolContext ctx;
};

TEST_F(ScreenPointTest, GlidesTheRealPointerAndReportsTheMove) {
  auto r = point({{"x", 800}, {"y", 450}, {"label", std::string(80, 'L')}, {"dwell_ms", 60000}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(desktop->windowing->cursor(), (platform::sim::Point{800, 450}));
  EXPECT_EQ(r->summary, "Moved the cursor to \"" + std::string(60, 'L') + "\" at (800, 450).");
  EXPECT_EQ(r->data["from_x"], 10);
  EXPECT_EQ(r->data["from_y"], 20);
  EXPECT_EQ(r->data["dwell_ms"], 60000);
  EXPECT_EQ(r->data["requested_x"], 800);
  EXPECT_EQ(r->data["x"], 800);
  EXPECT_EQ(r->data["real_cursor_moved"], true);
  EXPECT_EQ(clock->pauses, motor::glide_steps(260));

  auto plain = point({{"x", 5}, {"y", 6}, {"dwell_ms", nullptr}});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->summary, "Moved the cursor to (5, 6).");
  EXPECT_TRUE(plain->data["dwell_ms"].is_null());
}

TEST_F(ScreenPointTest, ParameterRules) {
  struct Case {
    Json params;
    std::string error;
  };
  const Case cases[] = {
      {Json::object(), "screen.point requires integer x"},
      {{{"x", 100.0}, {"y", 5}}, "screen.point requires integer x"},
      {{{"x", "100"}, {"y", 5}}, "screen.point requires integer x"},
      {{{"x", 100}}, "screen.point requires integer y"},
      {{{"x", 100}, {"y", 5}, {"dwell_ms", 99}}, "screen.point: dwell_ms must be in [100, 60000], got 99"},
      {{{"x", 100}, {"y", 5}, {"dwell_ms", -5}}, "screen.point: dwell_ms must be in [100, 60000], got -5"},
      {{{"x", 100}, {"y", 5}, {"dwell_ms", "500"}}, "screen.point: dwell_ms must be an integer"},
      {{{"x", 100}, {"y", 5}, {"dwell_ms", 500.5}}, "screen.point: dwell_ms must be an integer"},
      {{{"x", 1920}, {"y", 5}}, "screen.point: (1920,5) outside virtual-screen bounds [0,0]..[1919,1079]"},
      // A value beyond 32 bits is checked as given, not as its low bits (4294967396 would narrow to 100).
      {{{"x", 4294967396LL}, {"y", 5}}, "screen.point: (4294967396,5) outside virtual-screen bounds [0,0]..[1919,1079]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(point(c.params), std::unexpected(ToolError::bad_params(c.error)));
  }
  EXPECT_EQ(park({{"x", 4294967396LL}, {"y", 5}}),
            std::unexpected(ToolError::bad_params(
                "screen.point.park: (4294967396,5) outside virtual-screen bounds [0,0]..[1919,1079]")));
  EXPECT_EQ(park({{"y", 5}}), std::unexpected(ToolError::bad_params("screen.point.park requires integer x")));
  EXPECT_EQ(park({{"x", 5}}), std::unexpected(ToolError::bad_params("screen.point.park requires integer y")));
  EXPECT_EQ(desktop->mouse->send_calls(), 0u);
}

TEST_F(ScreenPointTest, NegativeCoordinatesOfALeftMonitorPass) {
  desktop->windowing->set_monitors({{0x21, {-1920, 0, 0, 1080}, 96}, {0x22, {0, 0, 1920, 1080}, 96}});
  auto r = point({{"x", -1500}, {"y", 300}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(desktop->windowing->cursor(), (platform::sim::Point{-1500, 300}));
}

TEST_F(ScreenPointTest, TheUserTouchingTheMouseEndsTheGlide) {
  clock->on_pause = [&](std::size_t pause) {
    if (pause == 2) desktop->mouse->move({300, 300});
  };
  EXPECT_EQ(point({{"x", 1000}, {"y", 900}}), std::unexpected(ToolError::external("cursor motion cancelled / yielded")));
  EXPECT_EQ(desktop->windowing->cursor(), (platform::sim::Point{300, 300}));
}

// The glide's bow leaves the monitors near an edge, where the system holds the pointer; nobody touches the mouse, so
// every glide must arrive, along any edge and into any corner, whichever way it bows, with or without a gap
// beside the monitor (two monitors of different heights leave one below the shorter).
TEST_F(ScreenPointTest, GlidesAlongEveryEdgeAndIntoEveryCornerArriveUntouched) {
  using platform::sim::Point;
  using platform::sim::SimMonitor;
  struct Glide {
    std::string where;
    Point from, to;
  };
  struct Layout {
    const char* name;
    std::vector<SimMonitor> monitors;
    std::vector<Glide> glides;
  };
  Layout one{"one monitor", {{0x31, {0, 0, 1920, 1080}, 96}}, {}};
  Layout gap{"a gap below the shorter monitor", {{0x41, {0, 0, 1920, 1080}, 96}, {0x42, {1920, 0, 3840, 2160}, 96}}, {}};
  for (const int d : {0, 5, 10}) {
    const auto at = [d](const char* what) { return std::string(what) + " at " + std::to_string(d) + " px"; };
    // Each way along a line: the bow (toward (-dy, dx)) points off the monitor one way and onto it the other.
    const auto both_ways = [&](Layout& l, const char* what, Point a, Point b) {
      l.glides.push_back({at(what), a, b});
      l.glides.push_back({at(what) + ", back", b, a});
    };
    const int top = d, bottom = 1079 - d, left = d, right = 1919 - d;
    both_ways(one, "top edge", {1300, top}, {500, top});
    both_ways(one, "bottom edge", {500, bottom}, {1300, bottom});
    both_ways(one, "left edge", {left, 300}, {left, 900});
    both_ways(one, "right edge", {right, 900}, {right, 300});
    // Into each corner along both of its edges.
    for (const Point corner : {Point{left, top}, Point{right, top}, Point{left, bottom}, Point{right, bottom}}) {
      const int along_x = corner.x < 960 ? 700 : -700, along_y = corner.y < 540 ? 600 : -600;
      one.glides.push_back({at("corner from its horizontal edge"), {corner.x + along_x, corner.y}, corner});
      one.glides.push_back({at("corner from its vertical edge"), {corner.x, corner.y + along_y}, corner});
    }
    // The shorter monitor's bottom and the taller one's left edge border the gap.
    both_ways(gap, "bottom edge over the gap", {300, bottom}, {1500, bottom});
    both_ways(gap, "left edge beside the gap", {1920 + d, 1300}, {1920 + d, 2000});
    gap.glides.push_back({at("inner corner from the bottom edge"), {1000, bottom}, {right, bottom}});
    gap.glides.push_back({at("inner corner from the right edge"), {right, 300}, {right, bottom}});
    gap.glides.push_back({at("gap corner from the left edge"), {1920 + d, 1200}, {1920 + d, 2159 - d}});
    gap.glides.push_back({at("gap corner from the bottom edge"), {3000, 2159 - d}, {1920 + d, 2159 - d}});
  }

  auto cursors = tools::ToolRegistry::make();
  cursor::register_tools(*cursors);
  auto mover = tools::get(*cursors, "cursor.move");
  for (const auto& layout : {one, gap}) {
    desktop->windowing->set_monitors(layout.monitors);
    for (const auto& g : layout.glides) {
      for (const char* tool : {"screen.point", "cursor.move"}) {
        SCOPED_TRACE(std::string(layout.name) + ", " + g.where + ", " + tool);
        desktop->mouse->move(g.from);
        tools::ToolContext fresh;
        const Json p{{"x", g.to.x}, {"y", g.to.y}, {"smooth_ms", 260}};
        auto r = std::string(tool) == "screen.point" ? kit::run_sync(pointer.call(p, fresh))
                                                     : kit::run_sync(mover->call(p, fresh));
        EXPECT_TRUE(r) << (r ? "" : r.error().text());
        EXPECT_FALSE(fresh.cancel->load());
        EXPECT_EQ(desktop->windowing->cursor(), g.to);
      }
    }
  }
}

TEST_F(ScreenPointTest, DismissForms) {
  EXPECT_EQ(dismiss({{"session_id", "abc"}}),
            std::unexpected(ToolError::bad_params("screen.point.dismiss: session_id \"abc\" is not a u64")));
  EXPECT_EQ(dismiss({{"session_id", "-1"}}),
            std::unexpected(ToolError::bad_params("screen.point.dismiss: session_id \"-1\" is not a u64")));
  EXPECT_EQ(dismiss({{"session_id", "18446744073709551616"}}).error().kind(), ToolError::Kind::BadParams);
  auto gone = dismiss({{"session_id", "+42"}});
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->summary, "No parked sprite with id 42 (already gone).");
  EXPECT_EQ(gone->data["found"], false);
  EXPECT_EQ(gone->data["session_id"], "+42");
  for (const Json& all : {Json::object(), Json{{"all", false}}, Json{{"session_id", "7"}, {"all", true}},
                          Json{{"session_id", 7}}}) {
    auto r = dismiss(all);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->summary, "No parked sprites to dismiss.");
    EXPECT_EQ(r->data, (Json{{"all", true}, {"dismissed", 0}}));
  }
}

TEST_F(ScreenPointTest, ParkedSpriteIsFoundByItsSessionIdUntilItGoes) {
  kit::set_clock(kit::system_clock());  // the sprite flies and fades on its own thread in real time
  auto r = park({{"x", 600}, {"y", 400}, {"label", "Save"}, {"narration", "here"}});
  ASSERT_TRUE(r) << r.error().text();
  const auto id = r->data["session_id"].get<std::string>();
  EXPECT_EQ(r->summary, "Parked pointer at \"Save\" (600, 400); session_id=" + id + ".");
  EXPECT_EQ(r->data["real_cursor_moved"], false);
  EXPECT_EQ(r->data["from_x"], 10);
  EXPECT_EQ(desktop->windowing->cursor(), (platform::sim::Point{10, 20})) << "the real pointer stays";
  auto d = dismiss({{"session_id", id}});
  ASSERT_TRUE(d);
  EXPECT_EQ(d->summary, "Dismissed parked sprite " + id + ".");
  hud::pointer::dismiss_all_and_wait();
  EXPECT_EQ(dismiss({{"session_id", id}})->data["found"], false);
}

}  // namespace
}  // namespace ostrel::actuator::screen_point
