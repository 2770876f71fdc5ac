#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "platform/platform.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/screen_point.hpp"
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
