#include <gtest/gtest.h>

#include <cmath>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/tools/registry.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "tests/support/eventually.hpp"
#include "daemon/tools/screen/screen_draw.hpp"
#include "daemon/hud/chalk.hpp"
#include "daemon/hud/chalk_backend.hpp"
#include "daemon/hud/pointer.hpp"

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

// The overlay's picture of every mark as a PNG for a person to look at.
void picture_of_overlay(std::string_view name) {
  auto snap = hud::chalk::request_snapshot(testing::kTestWait);
  ASSERT_TRUE(snap);
  std::vector<std::uint32_t> words(static_cast<std::size_t>(snap->width) * snap->height);
  for (std::size_t i = 0; i < words.size(); ++i)
    words[i] = snap->pixels[i * 4] | (snap->pixels[i * 4 + 1] << 8) | (snap->pixels[i * 4 + 2] << 16) |
               (std::uint32_t{snap->pixels[i * 4 + 3]} << 24);
  EXPECT_FALSE(testing::write_png(name, words, snap->width, snap->height).empty());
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

  picture_of_overlay("draw_right_angle");
}

// The drawing tools through the catalogue, against the real overlay thread: what each call handed over is what
// the overlay keeps.
class DrawTools : public DrawOnScreen {
 protected:
  DrawTools() {
    register_tools(*registry);
    // Marks added without a beat take the current one; a beat other than the first shows it was not set.
    hud::chalk::CURRENT_BEAT.store(5);
  }

  tools::ToolResult draw(const std::string& name, const Json& params) {
    auto tool = tools::get(*registry, name);
    if (!tool) return std::unexpected(ToolError::not_found(name));
    tools::ToolContext ctx;
    return kit::run_sync(tool->call(params, ctx));
  }

  std::vector<hud::chalk::backend::LiveMark> marks() {
    std::vector<hud::chalk::backend::LiveMark> out;
    auto handle = hud::chalk::overlay_handle();
    if (!handle || !handle->started) return out;
    EXPECT_TRUE(desktop->messages->wait_idle(handle->thread));
    EXPECT_TRUE(desktop->messages->call_on_thread(handle->thread, [&] { out = hud::chalk::backend::live_marks(); }));
    return out;
  }

  std::shared_ptr<tools::ToolRegistry> registry = tools::ToolRegistry::make();
};

using hud::chalk::ChalkMark;
using hud::chalk::ChalkShape;

constexpr Rgba kRed{0xF4, 0x43, 0x36, 255};

ChalkMark drawn(ChalkShape::Value shape, Rgba colour = kAmber, float width = 2, std::int32_t font = 15,
                std::optional<Rgba> fill = std::nullopt) {
  ChalkMark m;
  m.beat = 5;
  m.shape.value = std::move(shape);
  m.color = colour;
  m.width = width;
  m.font_px = font;
  m.fill = fill;
  return m;
}

Rgba alpha(Rgba c, std::uint8_t a) {
  c.a = a;
  return c;
}

TEST_F(DrawTools, EachShapeToolAddsItsMarksWithTheirStyle) {
  const std::string long_text(200, 'w');
  const std::string cut(120, 'w');
  // 130 two-byte characters: the cut counts characters, not bytes.
  std::string umlauts;
  for (int i = 0; i < 130; ++i) umlauts += "\u00e4";
  Json many = Json::array();
  for (int i = 0; i < 300; ++i) many.push_back({i, i});
  std::vector<ChalkPoint> first256;
  for (int i = 0; i < 256; ++i) first256.push_back({static_cast<float>(i), static_cast<float>(i)});
  struct Case {
    const char* tool;
    Json params;
    const char* noun;
    std::vector<ChalkMark> marks;
  };
  const Case cases[] = {
      {"draw.line", {{"from", {{"x", 100}, {"y", 200}}}, {"to", {300, 200, 7}}}, "a line",
       {drawn(ChalkShape::Line{{100, 200}, {300, 200}})}},
      {"draw.line", {{"from", {1, 2}}, {"to", {3, 4}}, {"width", 10}, {"color", " Red "}}, "a line",
       {drawn(ChalkShape::Line{{1, 2}, {3, 4}}, kRed, 4)}},
      {"draw.line", {{"from", {1, 2}}, {"to", {3, 4}}, {"width", 0.2}, {"color", "teal"}}, "a line",
       {drawn(ChalkShape::Line{{1, 2}, {3, 4}}, kAmber, 1)}},
      {"draw.line", {{"from", {1, 2}}, {"to", {3, 4}}, {"width", "3"}, {"color", "#00ff00"}, {"underline", true}},
       "a line", {drawn(ChalkShape::Underline{{1, 2}, {3, 4}}, {0, 0xFF, 0, 255}, 2)}},
      {"draw.line", {{"from", {1, 2}}, {"to", {3, 4}}, {"underline", "yes"}}, "a line",
       {drawn(ChalkShape::Line{{1, 2}, {3, 4}})}},
      // A box's stroke comes from its own width; stroke_width replaces it unclamped.
      {"draw.rect", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 100}}, "a box",
       {drawn(ChalkShape::Rect{10, 20, 300, 100}, kAmber, 4)}},
      {"draw.rect", {{"x", 10}, {"y", 20}, {"width", 300}, {"height", 100}, {"stroke_width", 9}}, "a box",
       {drawn(ChalkShape::Rect{10, 20, 300, 100}, kAmber, 9)}},
      {"draw.rect", {{"x", 10}, {"y", 20}, {"width", 3}, {"height", 100}, {"color", "red"}, {"fill", true}}, "a box",
       {drawn(ChalkShape::Rect{10, 20, 3, 100}, kRed, 3, 15, alpha(kRed, 60))}},
      {"draw.rect", {{"x", 500}, {"y", 400}, {"width", -200}, {"height", -50}, {"fill", "blue"}}, "a box",
       {drawn(ChalkShape::Rect{500, 400, -200, -50}, kAmber, 1, 15, Rgba{0x42, 0x96, 0xFF, 70})}},
      {"draw.rect", {{"x", 10}, {"y", 20}, {"width", 30}, {"height", 40}, {"fill", false}}, "a box",
       {drawn(ChalkShape::Rect{10, 20, 30, 40}, kAmber, 4)}},
      {"draw.circle", {{"x", 600}, {"y", 300}}, "a circle", {drawn(ChalkShape::Ellipse{{600, 300}, {40, 40}})}},
      {"draw.circle", {{"x", 600}, {"y", 300}, {"radius", 10}, {"rx", 30}, {"fill", true}, {"width", 3}}, "a circle",
       {drawn(ChalkShape::Ellipse{{600, 300}, {30, 10}}, kAmber, 3, 15, alpha(kAmber, 60))}},
      // Only the centre is checked: a radius far past the screen is fine.
      {"draw.circle", {{"x", 10}, {"y", 10}, {"radius", 9000}, {"ry", "5"}}, "a circle",
       {drawn(ChalkShape::Ellipse{{10, 10}, {9000, 9000}})}},
      {"draw.polygon", {{"points", {{0, 0}, "s", {5, 5}, {1}}}, {"fill", "green"}}, "a shape",
       {drawn(ChalkShape::Polyline{{{0, 0}, {5, 5}}, true}, kAmber, 2, 15, Rgba{0x4C, 0xC8, 0x78, 70})}},
      {"draw.polygon", {{"points", {{0, 0}, {5, 5}, {9, 0}}}, {"closed", false}, {"fill", true}}, "a shape",
       {drawn(ChalkShape::Polyline{{{0, 0}, {5, 5}, {9, 0}}, false})}},
      {"draw.polygon", {{"points", {{0, 0}, {5, 5}}}, {"closed", "no"}}, "a shape",
       {drawn(ChalkShape::Polyline{{{0, 0}, {5, 5}}, true})}},
      {"draw.polygon", {{"points", many}}, "a shape", {drawn(ChalkShape::Polyline{first256, true})}},
      {"draw.arrow", {{"to", {500, 500}}}, "an arrow", {drawn(ChalkShape::Arrow{{420, 420}, {500, 500}})}},
      {"draw.arrow", {{"to", {500, 500}}, {"from", "left"}, {"label", ""}}, "an arrow",
       {drawn(ChalkShape::Arrow{{420, 420}, {500, 500}})}},
      {"draw.arrow", {{"to", {500, 500}}, {"from", {100, 50}}, {"label", long_text}, {"color", "red"}, {"width", 3}},
       "an arrow",
       {drawn(ChalkShape::Arrow{{100, 50}, {500, 500}}, kRed, 3),
        drawn(ChalkShape::Label{cut, {100, 42}, true}, kRed, 3)}},
      {"draw.label", {{"x", 40}, {"y", 50}, {"text", "a"}}, "a label", {drawn(ChalkShape::Label{"a", {40, 50}, true}, kAmber, 2, 18)}},
      {"draw.label", {{"x", 40}, {"y", 50}, {"text", umlauts}, {"font_px", 18.5}, {"chip", false}}, "a label",
       {drawn(ChalkShape::Label{std::string(text::char_prefix(umlauts, 120)), {40, 50}, false}, kAmber, 2, 18)}},
      {"draw.label", {{"x", 40}, {"y", 50}, {"text", "b"}, {"font_px", 30}, {"chip", "no"}, {"color", "red"}, {"width", 4},
                      {"point_to", {9000, 9000}}},
       "a label",
       {drawn(ChalkShape::Line{{40, 50}, {9000, 9000}}, kRed, 2, 30),
        drawn(ChalkShape::Label{"b", {40, 50}, true}, kRed, 4, 30)}},
      {"draw.label", {{"x", 40}, {"y", 50}, {"text", "c"}, {"font_px", 1e12}, {"point_to", "there"}}, "a label",
       {drawn(ChalkShape::Label{"c", {40, 50}, true}, kAmber, 2, 18)}},
      {"draw.label", {{"x", 40}, {"y", 50}, {"text", "d"}, {"font_px", 99999999999LL}}, "a label",
       {drawn(ChalkShape::Label{"d", {40, 50}, true}, kAmber, 2, 2147483647)}},
  };
  std::uint64_t next = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    hud::chalk::clear_marks({hud::chalk::ClearSelector::All{}});
    auto out = draw(c.tool, c.params);
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(out->summary, fmt::format("Drew {} on the screen.", c.noun));
    EXPECT_TRUE(out->ok);
    EXPECT_TRUE(out->error.empty());
    // The reported id is the figure's: the arrow's before its label, the label's after its leader line.
    const std::uint64_t figure = std::string_view(c.tool) == "draw.label" ? next + c.marks.size() - 1 : next;
    EXPECT_EQ(out->data, (Json{{"mark_id", std::to_string(figure)}}));
    const auto live = marks();
    ASSERT_EQ(live.size(), c.marks.size());
    for (std::size_t i = 0; i < live.size(); ++i) {
      EXPECT_EQ(live[i].id, next + i);
      EXPECT_EQ(live[i].mark, c.marks[i]) << i;
    }
    next += c.marks.size();
  }
}

TEST_F(DrawTools, RefusedCallsNameTheFirstFaultAndDrawNothing) {
  const std::string off =
      " is far outside the screen [0,0]..[1919,1079] \u2014 coordinates must be PHYSICAL SCREEN PIXELS. If you got "
      "these from vision.find with image_path set, those are FILE pixels \u2014 re-run vision.find without "
      "image_path (foreground/monitor scope) to get screen pixels.";
  const struct {
    const char* tool;
    Json params;
    std::string text;
  } cases[] = {
      {"draw.line", Json::object(), "draw: `from` must be [x,y]"},
      {"draw.line", {{"from", {1, 2}}, {"to", {"1", 2}}}, "draw: `to` must be [x,y]"},
      {"draw.line", {{"from", {-401, 0}}, {"to", {5000, 0}}}, "draw: (-401,0)" + off},
      {"draw.line", {{"from", {-400, -400}}, {"to", {2320, 0}}}, "draw: (2320,0)" + off},
      {"draw.rect", {{"x", 1}, {"y", 2}, {"width", 3}}, "draw: missing number `height`"},
      {"draw.rect", {{"x", "1"}, {"width", 3}}, "draw: missing number `x`"},
      {"draw.rect", {{"x", 0}, {"y", 0}, {"width", 100}, {"height", 1480}}, "draw: (100,1480)" + off},
      {"draw.circle", {{"x", 1}}, "draw: missing number `y`"},
      {"draw.circle", {{"x", 1}, {"y", -401.5}}, "draw: (1,-401)" + off},
      {"draw.polygon", {{"points", "0,0 5,5"}}, "draw: `points` must be a list of [x,y]"},
      {"draw.polygon", Json::object(), "draw: `points` must be a list of [x,y]"},
      {"draw.polygon", {{"points", {{0, 0}, {5}, "x"}}}, "draw: need at least 2 valid [x,y] points"},
      {"draw.polygon", {{"points", {{0, 0}, {5, 5}, {0, 3000}, {9000, 0}}}}, "draw: (0,3000)" + off},
      {"draw.arrow", {{"from", {1, 1}}}, "draw: `to` must be [x,y]"},
      // The default tail is checked too.
      {"draw.arrow", {{"to", {-330, 0}}}, "draw: (-410,-80)" + off},
      {"draw.label", {{"y", 1}, {"text", "a"}}, "draw: missing number `x`"},
      {"draw.label", {{"x", 1}, {"y", 1}, {"text", 5}}, "draw.label requires text"},
      {"draw.label", {{"x", 1}, {"y", 1}}, "draw.label requires text"},
      {"draw.label", {{"x", 3000}, {"y", 1}}, "draw.label requires text"},
      {"draw.label", {{"x", 3000}, {"y", 1}, {"text", "a"}, {"point_to", {1, 1}}}, "draw: (3000,1)" + off},
  };
  for (const auto& c : cases) {
    auto out = draw(c.tool, c.params);
    ASSERT_FALSE(out) << c.params.dump();
    EXPECT_EQ(out.error(), ToolError::bad_params(c.text)) << c.params.dump();
  }
  // Not one id was taken.
  EXPECT_EQ(hud::chalk::NEXT_MARK_ID.load(), 1u);
  EXPECT_TRUE(marks().empty());
  EXPECT_TRUE(hud::chalk::mark_beats().beats.empty());
}

TEST_F(DrawTools, IdsFollowEachOtherAndTheArrowLogsItsEnds) {
  log::Capture logs;
  auto id = [](const tools::ToolResult& r) { return std::stoull(r->data["mark_id"].get<std::string>()); };
  auto a = draw("draw.line", {{"from", {0, 0}}, {"to", {5, 5}}});
  auto b = draw("draw.line", {{"from", {0, 0}}, {"to", {5, 5}}});
  ASSERT_TRUE(a && b);
  EXPECT_EQ(id(b), id(a) + 1);
  auto arrow = draw("draw.arrow", {{"to", {500.5, 500}}, {"label", "here"}});
  ASSERT_TRUE(arrow);
  EXPECT_EQ(id(arrow), id(b) + 1);
  auto after = draw("draw.circle", {{"x", 5}, {"y", 5}});
  ASSERT_TRUE(after);
  EXPECT_EQ(id(after), id(arrow) + 2);
  EXPECT_TRUE(logs.contains(fmt::format("INFO ostrel::actuator::draw: draw.arrow (420.5, 420)->(500.5, 500) id={}", id(arrow))))
      << ::testing::PrintToString(logs.lines());
}

Json box(Json more = Json::object()) {
  Json p{{"x", 100}, {"y", 100}, {"width", 400}, {"height", 300},
         {"x_min", -1}, {"x_max", 1}, {"y_min", -5}, {"y_max", 5}};
  p.update(more);
  return p;
}

ChalkShape::Graph graph_of(const hud::chalk::backend::LiveMark& m) {
  return std::get<ChalkShape::Graph>(m.mark.shape.value);
}

TEST_F(DrawTools, GraphChecksItsBoxAndRangeInOrder) {
  const char* order[] = {"x", "y", "width", "height", "x_min", "x_max", "y_min", "y_max"};
  for (std::size_t i = 0; i < std::size(order); ++i) {
    // Every member from this one on is missing: the first of them is named.
    Json p = box({{"series", Json::array()}});
    for (std::size_t j = i; j < std::size(order); ++j) p.erase(order[j]);
    EXPECT_EQ(draw("draw.graph", p), std::unexpected(ToolError::bad_params(fmt::format("draw: missing number `{}`", order[i]))));
  }
  EXPECT_EQ(draw("draw.graph", box({{"x_max", "1"}})), std::unexpected(ToolError::bad_params("draw: missing number `x_max`")));
  EXPECT_EQ(draw("draw.graph", box({{"y_min", 2}, {"y_max", 1}, {"series", {{{"function", "sin"}}}}})),
            std::unexpected(ToolError::bad_params("draw: y_min must be <= y_max")));
  auto below = draw("draw.graph", box({{"y", 1000}, {"height", 480}}));
  ASSERT_FALSE(below);
  EXPECT_TRUE(below.error().message().starts_with("draw: (500,1480) is far outside the screen")) << below.error().text();
  ASSERT_TRUE(draw("draw.graph", box({{"y", 1000}, {"height", 479}})));
  EXPECT_EQ(hud::chalk::NEXT_MARK_ID.load(), 2u);
}

TEST_F(DrawTools, GraphKeepsSixSeriesAtMostAndDropsTheEmptyOnes) {
  log::Capture logs;
  Json series = Json::array({
      {{"function", "sin"}, {"color", "blue"}},
      Json::object(),                                       // neither points nor function: uses up one of six
      {{"points", {{0, 100}}}, {"dots", true}},             // one raw point, kept as given (not clamped)
      {{"function", "cube"}},                               // unknown
      {{"function", "Sin"}, {"points", "none"}},            // names match exactly
      {{"function", "log"}, {"dots", "yes"}, {"color", 7}}, // x > 0 only
      {{"points", {{0, 0}, {1, 1}}}},                       // seventh: never looked at
      {{"function", "line"}},
  });
  auto out = draw("draw.graph", box({{"series", series}, {"x_label", "time"}, {"y_label", 3}, {"grid", "no"},
                                     {"color", "red"}}));
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(out->summary, "Drew a graph on the screen.");
  EXPECT_EQ(out->data, (Json{{"mark_id", "1"}}));
  EXPECT_TRUE(logs.contains("INFO ostrel::actuator::draw: draw.graph box=(100,100,500,400) id=1"))
      << ::testing::PrintToString(logs.lines());
  const auto live = marks();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].mark.beat, 5u);
  EXPECT_EQ(live[0].mark.color, kRed);
  EXPECT_EQ(live[0].mark.width, 4.0f);  // the box is wider than 4 px
  EXPECT_EQ(live[0].mark.font_px, 15);
  EXPECT_EQ(live[0].mark.fill, std::nullopt);
  const auto g = graph_of(live[0]);
  EXPECT_EQ(std::tuple(g.x, g.y, g.width, g.height), std::tuple(100.0f, 100.0f, 400.0f, 300.0f));
  EXPECT_EQ(std::tuple(g.x_min, g.x_max, g.y_min, g.y_max), std::tuple(-1.0f, 1.0f, -5.0f, 5.0f));
  EXPECT_TRUE(g.grid);
  EXPECT_EQ(g.x_label, "time");
  EXPECT_EQ(g.y_label, std::nullopt);
  ASSERT_EQ(g.series.size(), 3u);
  EXPECT_EQ(g.series[0].points, sample_curve("sin", series[0], -1, 1, -5, 5));
  EXPECT_EQ(g.series[0].color, (Rgba{0x42, 0x96, 0xFF, 255}));
  EXPECT_FALSE(g.series[0].dots);
  EXPECT_EQ(g.series[1].points, (std::vector<ChalkPoint>{{0, 100}}));
  EXPECT_TRUE(g.series[1].dots);
  EXPECT_EQ(g.series[1].color, std::nullopt);
  EXPECT_EQ(g.series[2].points.size(), 48u);
  for (const auto& p : g.series[2].points) EXPECT_TRUE(p.x > 0 && p.y >= -5 && p.y <= 5);
  EXPECT_FALSE(g.series[2].dots);
  EXPECT_EQ(g.series[2].color, std::nullopt);
}

TEST_F(DrawTools, GraphSamplesEachFunctionWithItsOwnParametersInTheDataRange) {
  Json series = Json::array({
      {{"function", "parabola"}, {"phase", 2}, {"intercept", 1}},
      {{"function", "sin"}, {"amplitude", 10}},
  });
  auto out = draw("draw.graph", box({{"x_min", -2}, {"x_max", 4}, {"y_min", -3}, {"y_max", 3}, {"series", series},
                                     {"grid", false}, {"width", 2}}));
  ASSERT_TRUE(out);
  const auto live = marks();
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].mark.width, 2.0f);
  const auto g = graph_of(live[0]);
  EXPECT_FALSE(g.grid);
  ASSERT_EQ(g.series.size(), 2u);
  EXPECT_EQ(*std::ranges::min_element(g.series[0].points, {}, &ChalkPoint::y), (ChalkPoint{2, 1}));
  EXPECT_EQ(g.series[1].points.size(), 97u);
  EXPECT_EQ(std::ranges::max_element(g.series[1].points, {}, &ChalkPoint::y)->y, 3.0f);  // clamped
  EXPECT_EQ(std::ranges::min_element(g.series[1].points, {}, &ChalkPoint::y)->y, -3.0f);

  // No sample of log with x > 0 in -2..-1: the series goes, the graph stays.
  ASSERT_TRUE(draw("draw.graph", box({{"x_min", -2}, {"x_max", -1}, {"series", {{{"function", "log"}}}}})));
  EXPECT_TRUE(graph_of(marks()[1]).series.empty());
}

TEST_F(DrawTools, ClearByBeatByIdAndEverything) {
  log::Capture logs;
  hud::chalk::CURRENT_BEAT.store(1);
  auto line = [&] { return draw("draw.line", {{"from", {0, 0}}, {"to", {5, 5}}}); };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(line());
  auto cleared = draw("draw.clear", Json::object());
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->summary, "Cleared the current marks.");
  EXPECT_EQ(cleared->data, (Json{{"cleared", 3}, {"beat", "1"}}));
  EXPECT_TRUE(logs.contains("INFO ostrel::actuator::draw: draw.clear beat=1 marks=3"));
  EXPECT_TRUE(marks().empty());
  ASSERT_TRUE(line());  // id 4, beat 2
  EXPECT_EQ(marks().at(0).mark.beat, 2u);
  EXPECT_EQ(draw("draw.clear", {{"all", false}, {"mark_id", 4}})->data, (Json{{"cleared", 1}, {"beat", "2"}}));
  EXPECT_EQ(hud::chalk::CURRENT_BEAT.load(), 3u);

  for (int i = 0; i < 4; ++i) ASSERT_TRUE(line());  // ids 5..8
  const struct {
    Json id;
    std::optional<std::size_t> cleared;  // none: refused
  } ids[] = {
      {"+7", 1}, {"7", 0}, {"00000008", 1}, {"999", 0}, {"18446744073709551615", 0},
      {"abc", {}}, {"", {}}, {"+", {}}, {"-5", {}}, {" 5", {}}, {"5 ", {}}, {"++5", {}}, {"0x5", {}},
      {"18446744073709551616", {}}, {"5\u0661", {}},
  };
  for (const auto& c : ids) {
    auto out = draw("draw.clear", {{"mark_id", c.id}});
    if (!c.cleared) {
      ASSERT_FALSE(out) << c.id;
      EXPECT_EQ(out.error(), ToolError::bad_params(fmt::format("draw.clear: mark_id {} is not a valid id",
                                                               c.id.dump(-1, ' ', false))));
      continue;
    }
    ASSERT_TRUE(out) << c.id;
    EXPECT_EQ(out->summary, "Erased that mark.");
    EXPECT_EQ(out->data, (Json{{"cleared", *c.cleared}, {"mark_id", c.id}})) << c.id;
  }
  EXPECT_EQ(draw("draw.clear", {{"mark_id", "a\"b\\c\n"}}).error().message(),
            "draw.clear: mark_id \"a\\\"b\\\\c\\n\" is not a valid id");
  std::vector<std::uint64_t> left;
  for (const auto& m : marks()) left.push_back(m.id);
  EXPECT_EQ(left, (std::vector<std::uint64_t>{5, 6}));
  EXPECT_EQ(hud::chalk::CURRENT_BEAT.load(), 3u) << "only a clear by beat starts a new beat";

  // Everything goes, parked pointer sprites with it.
  hud::pointer::spawn_sprite(0, 0, 300, 200, "here", {});
  auto all = draw("draw.clear", {{"all", true}, {"mark_id", "5"}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->summary, "Cleared all on-screen marks.");
  EXPECT_EQ(all->data, (Json{{"cleared", 2}, {"dismissed_pointers", 1}, {"all", true}}));
  EXPECT_TRUE(logs.contains("INFO ostrel::actuator::draw: draw.clear all marks=2 pointers=1"));
  hud::pointer::dismiss_all_and_wait();
  EXPECT_TRUE(marks().empty());
  EXPECT_EQ(hud::chalk::CURRENT_BEAT.load(), 3u);
}

TEST_F(DrawTools, PictureOfEveryFigureAndAGraph) {
  const Json calls[] = {
      Json{{"tool", "draw.rect"}, {"p", {{"x", 120}, {"y", 100}, {"width", 260}, {"height", 160}, {"color", "blue"}, {"fill", true}}}},
      Json{{"tool", "draw.circle"}, {"p", {{"x", 520}, {"y", 180}, {"radius", 70}, {"rx", 100}, {"color", "green"}, {"fill", "green"}}}},
      Json{{"tool", "draw.polygon"}, {"p", {{"points", {{140, 420}, {360, 420}, {140, 300}}}, {"color", "pink"}, {"fill", "pink"}}}},
      Json{{"tool", "draw.polygon"}, {"p", {{"points", {{420, 330}, {470, 300}, {520, 360}, {570, 310}, {620, 350}}}, {"closed", false}, {"color", "cyan"}, {"width", 3}}}},
      Json{{"tool", "draw.line"}, {"p", {{"from", {120, 480}}, {"to", {380, 480}}, {"color", "white"}}}},
      Json{{"tool", "draw.line"}, {"p", {{"from", {420, 480}}, {"to", {640, 480}}, {"color", "orange"}, {"underline", true}}}},
      Json{{"tool", "draw.arrow"}, {"p", {{"to", {560, 250}}, {"from", {700, 360}}, {"color", "red"}, {"width", 3}, {"label", "the focus"}}}},
      Json{{"tool", "draw.label"}, {"p", {{"x", 200}, {"y", 30}, {"text", "Shapes and a graph"}, {"point_to", {250, 100}}}}},
      Json{{"tool", "draw.right_angle"}, {"p", {{"corner", {140, 420}}, {"toward1", {360, 420}}, {"toward2", {140, 300}}, {"color", "pink"}}}},
      Json{{"tool", "draw.graph"}, {"p", {{"x", 760}, {"y", 80}, {"width", 420}, {"height", 300}, {"x_min", -3.2},
                                          {"x_max", 3.2}, {"y_min", -1.5}, {"y_max", 1.5}, {"x_label", "x"},
                                          {"y_label", "y"}, {"color", "amber"},
                                          {"series", {{{"function", "sin"}, {"color", "cyan"}},
                                                      {{"function", "parabola"}, {"amplitude", 0.3}, {"intercept", -1}, {"color", "pink"}},
                                                      {{"points", {{-2, 0.5}, {-1, -0.5}, {0, 0.9}, {1, 0.2}, {2, -0.8}}}, {"dots", true}, {"color", "white"}}}}}}},
  };
  for (const auto& c : calls) {
    auto out = draw(c["tool"].get<std::string>(), c["p"]);
    ASSERT_TRUE(out) << c.dump() << out.error().text();
  }
  EXPECT_EQ(marks().size(), 12u);
  picture_of_overlay("draw_shapes_and_graph");
}

}  // namespace
}  // namespace ostrel::actuator::screen_draw
