// The locate demo in-process, over a scripted vision.locate, with its pauses on the manual clock.
#include <gtest/gtest.h>

#include <future>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/tools/registry.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/hud/chalk.hpp"
#include "daemon/hud/chalk_backend.hpp"
#include "daemon/main.hpp"

namespace ostrel::main {
namespace {

namespace screen_capture = actuator::screen_capture;
using hud::chalk::ChalkMark;
using hud::chalk::ChalkShape;
using hud::chalk::Rgba;
using std::chrono::milliseconds;
using tools::Json;

// vision.locate as scripted by the test; it keeps what it was called with.
class ScriptedLocate : public tools::Tool {
 public:
  explicit ScriptedLocate(tools::ToolResult answer) : Tool({"vision.locate", "scripted"}), answer_(std::move(answer)) {}
  boost::asio::awaitable<tools::ToolResult> call(const Json& params, tools::ToolContext& ctx) override {
    calls.push_back({params, ctx.snapshot, ctx.cancel && !ctx.cancel->load()});
    co_return answer_;
  }
  struct Call {
    Json params;
    world_model::Snapshot snapshot;
    bool fresh_flag = false;  // a flag was given and it is false
  };
  std::vector<Call> calls;

 private:
  tools::ToolResult answer_;
};

class LocateDemo : public testing::SimTest {
 protected:
  LocateDemo() { kit::set_clock(clock); }
  ~LocateDemo() override {
    screen_capture::set_capture_for_tests({});
    kit::set_clock(nullptr);
    if (auto thread = hud::chalk::reset_for_tests()) desktop->messages->wait_ended(*thread);
  }
  // Starts the demo over a registry holding only the scripted tool.
  std::future<kit::Status> start(tools::ToolResult answer, std::string query = "the logo") {
    tool = std::make_shared<ScriptedLocate>(std::move(answer));
    auto registry = tools::ToolRegistry::make();
    tools::register_(*registry, tool);
    return std::async(std::launch::async, [registry, query] { return kit::run_sync(run_locate_demo_with(registry, query)); });
  }
  void found_shots(std::string path) {
    screen_capture::set_capture_for_tests([this, path](std::string_view target) -> std::expected<screen_capture::Capture, std::string> {
      EXPECT_EQ(target, "monitor");
      ++shots;
      return screen_capture::Capture{path, 1920, 1080};
    });
  }
  // Waits until the demo sleeps for exactly `ms`, then lets that time pass.
  void pass(milliseconds ms) {
    ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(ms); })) << ms.count() << " ms pause";
    clock->advance(ms);
  }
  static kit::Status finished(std::future<kit::Status>& demo) {
    if (demo.wait_for(std::chrono::seconds(10)) != std::future_status::ready) return kit::fail("the demo did not end");
    return demo.get();
  }
  std::vector<ChalkMark> live_marks() {
    std::vector<ChalkMark> marks;
    auto handle = hud::chalk::overlay_handle();
    if (!handle || !handle->started) return marks;
    EXPECT_TRUE(desktop->messages->wait_idle(handle->thread));
    EXPECT_TRUE(desktop->messages->call_on_thread(handle->thread, [&] {
      for (auto& live : hud::chalk::backend::live_marks()) marks.push_back(live.mark);
    }));
    return marks;
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<ScriptedLocate> tool;
  int shots = 0;
};

constexpr Rgba kRed{0xF4, 0x43, 0x36, 255}, kBlue{0x42, 0x96, 0xFF, 255}, kWhite{0xF5, 0xF5, 0xF5, 255};

TEST_F(LocateDemo, FoundBoxIsMarkedShotAndCleared) {
  const struct {
    const char* name;
    Json data;
    ChalkShape::Rect box;
    ChalkShape::Ellipse ring;
    float label_y;
    const char* shot_numbers;
    bool picture = false;
  } cases[] = {
      {"box near the top edge, no cx",
       Json{{"found", true}, {"x", 40}, {"y", 10.5}, {"width", 200}, {"height", 80.25}, {"cy", 50}, {"label", "the logo"}},
       {40, 10.5f, 200, 80.25f}, {{0, 50}, {100, 40.125f}}, 0, "box=(40,10.5,200,80.25) center=(0,50)"},
      {"whole numbers and a fraction",
       Json{{"found", true}, {"x", 369}, {"y", 99}, {"width", 414}, {"height", 235}, {"cx", 576}, {"cy", 216.1}},
       {369, 99, 414, 235}, {{576, 216.1f}, {207, 117.5f}}, 73, "box=(369,99,414,235) center=(576,216.1)", true},
      {"y exactly 26, values that are no numbers",
       Json{{"found", true}, {"x", 1e3}, {"y", 26}, {"width", 3u}, {"height", "80"}, {"cx", 1001.5}, {"cy", false}},
       {1000, 26, 3, 0}, {{1001.5f, 0}, {1.5f, 0}}, 0, "box=(1000,26,3,0) center=(1001.5,0)"},
  };
  found_shots("/shots/located.png");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStdout();
    auto demo = start(tools::ToolOutput::success("Located", c.data));
    pass(milliseconds(1200));

    // While the demo waits before the screenshot, the overlay holds the three marks.
    const auto marks = live_marks();
    ASSERT_EQ(marks.size(), 3u);
    EXPECT_EQ(marks[0].shape.value, ChalkShape::Value{c.box});
    EXPECT_EQ(std::tie(marks[0].color, marks[0].width, marks[0].font_px), std::make_tuple(kRed, 3.0f, 18));
    EXPECT_EQ(marks[1].shape.value, ChalkShape::Value{c.ring});
    EXPECT_EQ(std::tie(marks[1].color, marks[1].width, marks[1].font_px), std::make_tuple(kBlue, 2.0f, 18));
    EXPECT_EQ(marks[2].shape.value, (ChalkShape::Value{ChalkShape::Label{"the logo", {c.box.x, c.label_y}, true}}));
    EXPECT_EQ(std::tie(marks[2].color, marks[2].width, marks[2].font_px), std::make_tuple(kWhite, 3.0f, 18));
    for (const auto& m : marks) EXPECT_FALSE(m.fill.has_value());
    if (c.picture) {
      // The overlay's frame for a person to look at.
      auto snap = hud::chalk::request_snapshot(testing::kTestWait);
      ASSERT_TRUE(snap);
      testing::write_png("locate_demo", testing::bgra_words(snap->pixels), snap->width, snap->height);
    }

    pass(milliseconds(2000));
    pass(milliseconds(400));
    auto status = finished(demo);
    EXPECT_TRUE(status) << status.error().chain();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[locate-demo] result: " + c.data.dump() + "\n" +
                  "[locate-demo] SCREENSHOT /shots/located.png (1920x1080) " + c.shot_numbers + "\n"
                  "[locate-demo] done.\n");
    EXPECT_TRUE(live_marks().empty()) << "the demo leaves nothing drawn";
    ASSERT_EQ(tool->calls.size(), 1u);
    EXPECT_EQ(tool->calls[0].params, (Json{{"query", "the logo"}, {"scope", "monitor"}}));
    EXPECT_EQ(tool->calls[0].snapshot, world_model::Snapshot{});
    EXPECT_TRUE(tool->calls[0].fresh_flag);
  }
  EXPECT_EQ(shots, 3);
}

TEST_F(LocateDemo, NotFoundPrintsTheResultAndStops) {
  found_shots("/shots/never.png");
  for (const auto& data : {Json{{"found", false}, {"latency_ms", 7}, {"model", "m"}}, Json{{"found", "true"}, {"x", 1}},
                           Json::object(), Json(nullptr), Json::array({1, 2})}) {
    SCOPED_TRACE(data.dump());
    ::testing::internal::CaptureStdout();
    auto demo = start(tools::ToolOutput::success("Couldn't locate", data), "a \"quoted\" thing");
    auto status = finished(demo);
    EXPECT_TRUE(status) << status.error().chain();
    EXPECT_EQ(::testing::internal::GetCapturedStdout(),
              "[locate-demo] result: " + data.dump() + "\n[locate-demo] target not found.\n");
  }
  EXPECT_EQ(shots, 0);
  EXPECT_FALSE(hud::chalk::overlay_handle()) << "no mark was added";
}

TEST_F(LocateDemo, ToolErrorsAndAMissingToolAreTheModesErrors) {
  ::testing::internal::CaptureStdout();
  auto demo = start(std::unexpected(tools::ToolError::external("gemini http 503 Service Unavailable: busy")));
  auto status = finished(demo);
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain(), "vision.locate failed: external error: gemini http 503 Service Unavailable: busy");

  auto empty = tools::ToolRegistry::make();
  status = kit::run_sync(run_locate_demo_with(empty, "the logo"));
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().chain(), "vision.locate not registered");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_FALSE(hud::chalk::overlay_handle());
}

TEST_F(LocateDemo, FailedScreenshotIsReportedAndTheDemoGoesOn) {
  screen_capture::set_capture_for_tests(
      [](std::string_view) -> std::expected<screen_capture::Capture, std::string> { return std::unexpected("BitBlt failed"); });
  const Json data{{"cx", 5}, {"cy", 6}, {"found", true}, {"height", 4}, {"width", 3}, {"x", 1}, {"y", 2}};
  ::testing::internal::CaptureStdout();
  auto demo = start(tools::ToolOutput::success("Located", data));
  for (int ms : {1200, 2000, 400}) pass(milliseconds(ms));
  auto status = finished(demo);
  EXPECT_TRUE(status) << status.error().chain();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "[locate-demo] result: {\"cx\":5,\"cy\":6,\"found\":true,\"height\":4,\"width\":3,\"x\":1,\"y\":2}\n"
            "[locate-demo] screenshot failed: BitBlt failed\n"
            "[locate-demo] done.\n");
  EXPECT_TRUE(live_marks().empty()) << "cleared all the same";
}

}  // namespace
}  // namespace ostrel::main
