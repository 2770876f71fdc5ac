#include <gtest/gtest.h>

#include <cmath>

#include "core/kit/async.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "windows/actuator/screen_draw.hpp"
#include "windows/hud/chalk.hpp"
#include "windows/hud/chalk_backend.hpp"

namespace ostrel::actuator::screen_draw {
namespace {

using tools::Json;
using tools::ToolError;

TEST(DrawGeometry, Colours) {
  struct Case {
    const char* text;
    Rgba colour;
  };
  const Case cases[] = {
      {" Red ", {0xF4, 0x43, 0x36, 255}}, {"RED", {0xF4, 0x43, 0x36, 255}}, {"#ff8800", {0xFF, 0x88, 0x00, 255}},
      {"#FF8800", {0xFF, 0x88, 0x00, 255}}, {"#ff88zz", kAmber}, {"#fff", kAmber}, {"grey", kAmber}, {"", kAmber},
      {"magenta", {0xEC, 0x5A, 0xB4, 255}}, {"pink", {0xEC, 0x5A, 0xB4, 255}}, {"black", {0x18, 0x16, 0x14, 255}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_color(c.text), c.colour) << c.text;
}

TEST(DrawGeometry, PointsAndNumbers) {
  const Json p{{"a", {10, 20}}, {"b", {10, 20, 30}}, {"c", {{"x", 10}, {"y", 20}}}, {"d", {10}}, {"e", {"10", 20}},
               {"f", "10,20"}, {"n", 2.5}, {"s", "3"}};
  for (const char* key : {"a", "b", "c"}) EXPECT_EQ(point_param(p, key), (ChalkPoint{10, 20})) << key;
  for (const char* key : {"d", "e", "f", "missing"}) EXPECT_EQ(point_param(p, key), std::nullopt) << key;
  EXPECT_EQ(point_param(Json::array(), "a"), std::nullopt);
  EXPECT_EQ(require_number(p, "n"), 2.5f);
  EXPECT_EQ(require_number(p, "s"), std::unexpected(ToolError::bad_params("draw: missing number `s`")));
  const Json list = Json::parse(R"([[1,2],[3],"x",[4,5,6],[7,"8"]])");
  EXPECT_EQ(parse_points(list), (std::vector<ChalkPoint>{{1, 2}, {4, 5}}));
  Json many = Json::array();
  for (int i = 0; i < 300; ++i) many.push_back({i, i});
  EXPECT_EQ(parse_points(many).size(), 256u);
}

class DrawOnScreen : public testing::SimTest {
 protected:
  ~DrawOnScreen() override {
    if (auto thread = hud::chalk::reset_for_tests()) desktop->messages->wait_ended(*thread);
  }
};

TEST_F(DrawOnScreen, FarOffPointsAreRefusedWithTheFirstOneNamed) {
  const std::string tail =
      " \u2014 coordinates must be PHYSICAL SCREEN PIXELS. If you got these from vision.find with image_path set, "
      "those are FILE pixels \u2014 re-run vision.find without image_path (foreground/monitor scope) to get screen "
      "pixels.";
  EXPECT_TRUE(check_on_screen({{-400, -400}, {2319, 1479}, {-400.9f, 0}}));
  EXPECT_EQ(check_on_screen({{0, 0}, {-401, 0}, {5000, 5000}}),
            std::unexpected(ToolError::bad_params("draw: (-401,0) is far outside the screen [0,0]..[1919,1079]" + tail)));
  EXPECT_TRUE(check_on_screen({}));
  desktop->windowing->set_monitors({{0x21, {-1920, 0, 0, 1080}, 96}, {0x22, {0, 0, 1920, 1080}, 96}});
  EXPECT_TRUE(check_on_screen({{-2000, 10}}));
}

TEST(DrawGeometry, CurveSamples) {
  const Json none = Json::object();
  auto sin = sample_curve("sin", none, 0, 6.2831855f, -1, 1);
  ASSERT_EQ(sin.size(), 97u);
  EXPECT_EQ(sin.front().x, 0.0f);
  EXPECT_EQ(sin.back().x, 6.2831855f);
  EXPECT_NEAR(sin[24].y, 1.0f, 1e-4);
  EXPECT_EQ(sample_curve("sin", Json{{"period", 0}}, 0, 1, -1, 1)[24].y,
            sample_curve("sin", Json{{"period", 0.00005}}, 0, 1, -1, 1)[24].y);
  EXPECT_EQ(sample_curve("log", none, -1, 1, -5, 5).size(), 48u);
  EXPECT_EQ(sample_curve("sqrt", none, -1, 1, -5, 5).size(), 49u);
  auto tan = sample_curve("tan", none, -3, 3, -2, 2);
  EXPECT_EQ(tan.size(), 97u);
  for (const auto& p : tan) EXPECT_TRUE(p.y >= -2 && p.y <= 2);
  auto line = sample_curve("line", Json{{"slope", 2}, {"intercept", 1}, {"amplitude", 5}}, 0, 1, -10, 10);
  EXPECT_EQ(line.back(), (ChalkPoint{1, 3}));
  auto parabola = sample_curve("parabola", Json{{"phase", 1}, {"intercept", 2}}, -2, 4, 0, 100);
  auto lowest = std::ranges::min_element(parabola, {}, &ChalkPoint::y);
  EXPECT_EQ(*lowest, (ChalkPoint{1, 2}));
  EXPECT_TRUE(sample_curve("Sin", none, 0, 1, -1, 1).empty());
  EXPECT_TRUE(sample_curve("square", none, 0, 1, -1, 1).empty());
  // Bounds the wrong way round never reach the clamp.
  EXPECT_TRUE(sample_curve("sin", none, 0, 1, 1, -1).empty());
}

TEST(DrawGeometry, StyleAndResult) {
  EXPECT_EQ(graph_style(Json{{"color", "blue"}, {"width", 10}}), (ChalkStyle{{0x42, 0x96, 0xFF, 255}, 4, 15, false}));
  EXPECT_EQ(graph_style(Json{{"width", 0.5}}), (ChalkStyle{kAmber, 1, 15, false}));
  EXPECT_EQ(graph_style(Json{{"width", "3"}, {"color", 3}}), (ChalkStyle{kAmber, 2, 15, false}));
  auto out = mark_output(42, "a right-angle marker");
  EXPECT_EQ(out.summary, "Drew a right-angle marker on the screen.");
  EXPECT_EQ(out.data, (Json{{"mark_id", "42"}}));
  EXPECT_TRUE(out.ok);
}

TEST(DrawDeclarations, TenToolsInOrderWithTheNoteOnEightOfThem) {
  auto registry = tools::ToolRegistry::make();
  register_tools(*registry);
  const char* names[] = {"draw.arrow", "draw.line",  "draw.rect",  "draw.circle", "draw.polygon",
                         "draw.label", "draw.right_angle", "draw.graph", "draw.clear", "draw.stamp"};
  const std::string note = "Coordinates are PHYSICAL SCREEN PIXELS (the space vision.find returns for "
                           "foreground/monitor scope). Do NOT pass coordinates from vision.find(image_path=\u2026) "
                           "\u2014 those are file pixels.";
  for (std::size_t i = 0; i < std::size(names); ++i) {
    auto tool = tools::get(*registry, names[i]);
    ASSERT_TRUE(tool) << names[i];
    const auto& spec = tool->spec();
    EXPECT_FALSE(spec.requires_confirmation);
    EXPECT_EQ(spec.parameters["type"], "object");
    EXPECT_EQ(spec.description.ends_with(" " + note), i < 8) << names[i];
    EXPECT_EQ(spec.parameters.contains("required"), i < 8) << names[i];
  }
  const auto angle = tools::get(*registry, "draw.right_angle")->spec().parameters;
  EXPECT_EQ(angle["required"], (Json{"corner", "toward1", "toward2"}));
  EXPECT_EQ(angle["properties"]["corner"], (Json{{"type", "array"}, {"items", {{"type", "number"}}},
                                                  {"description", "[x,y] of the right-angle vertex."}}));
  EXPECT_EQ(tools::get(*registry, "draw.graph")->spec().parameters["properties"]["series"]["items"]["properties"]
                ["function"]["enum"],
            (Json{"sin", "cos", "tan", "line", "parabola", "exp", "log", "sqrt", "abs"}));
}

TEST_F(DrawOnScreen, RightAngleMarkGoesToTheOverlay) {
  EXPECT_EQ(run_right_angle(Json{{"corner", {10, 10}}, {"toward2", {1, 1}}}),
            std::unexpected(ToolError::bad_params("draw: `toward1` must be [x,y]")));
  EXPECT_EQ(run_right_angle(Json{{"corner", {-450, 0}}, {"toward1", {1, 1}}, {"toward2", {1, 1}}}).error().kind(),
            ToolError::Kind::BadParams);
  auto first = run_right_angle(Json{{"corner", {{"x", 400}, {"y", 300}}},
                                    {"toward1", {9000, 300}},
                                    {"toward2", {400, -9000}},
                                    {"size", 40},
                                    {"color", "green"},
                                    {"width", 10}});
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->summary, "Drew a right-angle marker on the screen.");
  auto second = run_right_angle(Json{{"corner", {500, 300}}, {"toward1", {500, 300}}, {"toward2", {500, 400}}});
  ASSERT_TRUE(second);
  EXPECT_LT(std::stoull(first->data["mark_id"].get<std::string>()), std::stoull(second->data["mark_id"].get<std::string>()));

  auto handle = hud::chalk::overlay_handle();
  ASSERT_TRUE(handle && handle->started);
  ASSERT_TRUE(desktop->messages->wait_idle(handle->thread));
  std::vector<hud::chalk::backend::LiveMark> marks;
  ASSERT_TRUE(desktop->messages->call_on_thread(handle->thread, [&] { marks = hud::chalk::backend::live_marks(); }));
  ASSERT_EQ(marks.size(), 2u);
  const auto& m = marks[0].mark;
  EXPECT_EQ(m.shape.value, (hud::chalk::ChalkShape::Value{hud::chalk::ChalkShape::RightAngle{{400, 300}, {8600, 0}, {0, -9300}, 40}}));
  EXPECT_EQ(m.color, (Rgba{0x4C, 0xC8, 0x78, 255}));
  EXPECT_EQ(m.width, 4.0f);
  EXPECT_EQ(marks[0].mark.beat, marks[1].mark.beat);
  EXPECT_EQ(std::get<hud::chalk::ChalkShape::RightAngle>(marks[1].mark.shape.value).size, 18.0f);

  auto snap = hud::chalk::request_snapshot();
  ASSERT_TRUE(snap);
  const auto words = testing::bgra_words(snap->pixels);
  testing::write_png("draw_right_angle", words, snap->width, snap->height);
}

}  // namespace
}  // namespace ostrel::actuator::screen_draw
