// The vision tools' pure pieces: the reply scanner and preview, the readings of the three answers, the widened
// box, the UI Automation snap, the request body and the five declarations.
#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/tools/registry.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/vision_tools.hpp"

namespace ostrel::actuator::vision {
namespace {

using tools::Json;

TEST(VisionReplyScan, FirstBalancedObjectOnly) {
  struct Case {
    const char* reply;
    std::optional<std::string> object;
  } cases[] = {
      {"Sure! {\"found\": true, \"x\": 500, \"y\": 500} Hope that helps.", "{\"found\": true, \"x\": 500, \"y\": 500}"},
      {"```json\n{\"found\": false}\n```", "{\"found\": false}"},
      {"{\"label\": \"a } b {\", \"found\": true} tail", "{\"label\": \"a } b {\", \"found\": true}"},
      {R"({"label": "say \"}\" now", "found": true}!)", R"({"label": "say \"}\" now", "found": true})"},
      {R"({"label": "ends in a backslash \\", "found": true})", R"({"label": "ends in a backslash \\", "found": true})"},
      {"{\"a\": {\"b\": {}}} {\"c\": 1}", "{\"a\": {\"b\": {}}}"},
      {"} stray {\"a\": 1}", "{\"a\": 1}"},
      {"{ not json at all }", "{ not json at all }"},
      // Only the first "{" is tried: an object that never closes hides a complete one after it.
      {"{\"found\": true, \"x\": 1 and then {\"found\": false}", std::nullopt},
      {"{\"label\": \"unterminated }", std::nullopt},
      {"no braces here", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    auto got = extract_json_object(c.reply);
    EXPECT_EQ(got ? std::optional<std::string>(*got) : std::nullopt, c.object);
  }
}

TEST(VisionReplyScan, PreviewCutsAtTwoHundredBytesOnACharacterBoundary) {
  const std::string exactly(200, 'a');
  EXPECT_EQ(reply_preview("short"), "short");
  EXPECT_EQ(reply_preview(exactly), exactly);
  EXPECT_EQ(reply_preview(std::string(300, 'p')), std::string(200, 'p') + "\u2026");
  // "é" takes bytes 200 and 201: it is dropped whole.
  EXPECT_EQ(reply_preview(std::string(199, 'a') + "\u00e9" + std::string(50, 'b')), std::string(199, 'a') + "\u2026");
  EXPECT_EQ(reply_preview(std::string(198, 'a') + "\u00e9" + std::string(50, 'b')),
            std::string(198, 'a') + "\u00e9\u2026");
}

TEST(VisionAnswers, FindResultFieldsAndFaults) {
  struct Case {
    const char* answer;
    std::optional<FindResult> read;
  } cases[] = {
      {R"({"found": true, "x": 500, "y": 250, "label": "Save", "reasoning": "blue button"})",
       FindResult{true, 500, 250, "Save", "blue button"}},
      {R"({"found": false})", FindResult{}},
      {R"({"found": true})", FindResult{true, 0, 0, "", ""}},
      {R"({"found": true, "x": -2147483648, "y": 2147483647, "extra": [1, 2]})",
       FindResult{true, -2147483648, 2147483647, "", ""}},
      {R"({"found": false, "x": 3, "found": true})", FindResult{true, 3, 0, "", ""}},  // the later value counts
      {R"({"x": 500, "y": 500})", std::nullopt},
      {R"({"found": "true"})", std::nullopt},
      {R"({"found": null})", std::nullopt},
      {R"({"found": true, "x": 512.5, "y": 1})", std::nullopt},
      {R"({"found": true, "x": 500.0, "y": 1})", std::nullopt},
      {R"({"found": true, "x": 1, "y": 2147483648})", std::nullopt},
      {R"({"found": true, "x": -2147483649})", std::nullopt},
      {R"({"found": true, "x": "500"})", std::nullopt},
      {R"({"found": true, "label": null})", std::nullopt},
      {R"({"found": true, "reasoning": 4})", std::nullopt},
      {R"([true, 1, 2])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto got = read_find_result(Json::parse(c.answer));
    if (c.read) {
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(*got, *c.read);
    } else {
      ASSERT_FALSE(got);
      EXPECT_FALSE(got.error().empty());
    }
  }
  EXPECT_EQ(read_find_result(Json::parse(R"({"x": 1})")).error(), "missing field `found`");

  // A rambling answer is kept to its first characters, whole ones: the model's label and reasoning.
  std::string label, reasoning;
  for (int i = 0; i < 100000; ++i) label += "\u00e9";
  reasoning = std::string(5000, 'r');
  auto long_answer = read_find_result(Json{{"found", true}, {"label", label}, {"reasoning", reasoning}});
  ASSERT_TRUE(long_answer) << long_answer.error();
  EXPECT_EQ(long_answer->label, label.substr(0, 2 * kFoundLabelChars));
  EXPECT_EQ(long_answer->reasoning, reasoning.substr(0, kFoundReasoningChars));
}

VisionFrame sized_frame(std::uint32_t w, std::uint32_t h, std::int32_t ox = 0, std::int32_t oy = 0) {
  VisionFrame f;
  f.width = w;
  f.height = h;
  f.origin_x = ox;
  f.origin_y = oy;
  return f;
}

TEST(VisionAnswers, BoxesAreWidenedAndCutAtTheFrame) {
  struct Case {
    const char* answer;
    VisionFrame frame;
    PixelBox box;
  } cases[] = {
      // pads 16 and 8
      {R"({"found": true, "box_2d": [100, 200, 300, 600]})", sized_frame(1000, 1000), {184, 92, 432, 216, 400, 200}},
      // the minimum pad of 6
      {R"({"found": true, "box_2d": [500, 500, 510, 505]})", sized_frame(1000, 1000), {494, 494, 17, 22, 502, 505}},
      // cut at the frame's top-left edge
      {R"({"found": true, "box_2d": [0, 0, 50, 50]})", sized_frame(1000, 1000, 200, 100), {200, 100, 56, 56, 228, 128}},
      // and at its bottom-right edge, on a window left of the primary monitor
      {R"({"found": true, "box_2d": [900, 900, 1000, 1000], "note": "extra keys are ignored"})",
       sized_frame(800, 600, -1500, 20), {-1500 + 720 - 6, 20 + 540 - 6, 86, 66, -1500 + 714 + 43, 20 + 534 + 33}},
      // 1200 is 1000, -5 is 0, 250.7 counts as 0
      {R"({"found": true, "box_2d": [-5, 250.7, 1200, 1200]})", sized_frame(1920, 1080), {0, 0, 1920, 1080, 960, 540}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    auto box = read_box(Json::parse(c.answer));
    ASSERT_TRUE(box);
    EXPECT_EQ(widen_box(*box, c.frame), c.box);
  }
  EXPECT_EQ(read_box(Json::parse(R"({"found": true, "box_2d": [-5, 250.7, 1200, 1200]})")), (NormalBox{0, 0, 1000, 1000}));
  EXPECT_EQ(read_box(Json::parse(R"({"found": true, "box_2d": [1, 18446744073709551615, 9, 9]})")),
            (NormalBox{1, 0, 9, 9}));
}

TEST(VisionAnswers, DegenerateSwappedAndMalformedBoxesAreNotFound) {
  for (const char* answer : {
           R"({"found": true, "box_2d": [300, 200, 100, 600]})",  // ymin below ymax
           R"({"found": true, "box_2d": [100, 600, 300, 200]})",  // xmin right of xmax
           R"({"found": true, "box_2d": [100, 200, 100, 600]})",  // no height
           R"({"found": true, "box_2d": [1200, 200, 1500, 600]})",  // both clamp to 1000
           R"({"found": true, "box_2d": [100, 200, 300]})",
           R"({"found": true, "box_2d": [100, 200, 300, 600, 700]})",
           R"({"found": true, "box_2d": ["100", "200", "300", "600"]})",
           R"({"found": true, "box_2d": {"ymin": 1}})",
           R"({"found": true})",
           R"({"found": "true", "box_2d": [100, 200, 300, 600]})",
           R"({"found": false, "box_2d": [100, 200, 300, 600]})",
           R"({"box_2d": [100, 200, 300, 600]})",
           R"([100, 200, 300, 600])",
       }) {
    EXPECT_FALSE(read_box(Json::parse(answer))) << answer;
  }
}

// The box edges stay inside the 32-bit range even where the frame's far edge does not.
TEST(VisionAnswers, BoxArithmeticSaturates) {
  auto box = read_box(Json::parse(R"({"found": true, "box_2d": [0, 0, 1000, 1000]})"));
  ASSERT_TRUE(box);
  const auto b = widen_box(*box, sized_frame(4000000000u, 4000000000u, 2147483000, -2147483000));
  EXPECT_GE(b.x, 2147482000);
  EXPECT_LE(b.y, -2147482000);
  EXPECT_GE(b.width, 1);
  EXPECT_GE(b.height, 1);
  EXPECT_GE(b.cx, b.x);
  EXPECT_GE(b.cy, b.y);
}

TEST(VisionAnswers, KeyPointsReading) {
  using Points = std::vector<std::pair<std::int32_t, std::int32_t>>;
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back({i * 10, i * 20});
  Points first16;
  for (int i = 0; i < 16; ++i) first16.emplace_back(i * 10, i * 20);
  Json holes = twenty;
  holes[1] = "not a pair";
  holes[2] = Json::array({1, 2, 3});
  Points without_holes;
  for (int i = 0; i < 16; ++i)
    if (i != 1 && i != 2) without_holes.emplace_back(i * 10, i * 20);

  struct Case {
    Json answer;
    std::optional<Points> points;
  } cases[] = {
      {Json::parse(R"({"found": true, "points": [[500, 250]]})"), Points{{500, 250}}},
      {Json{{"found", true}, {"points", twenty}}, first16},
      // only the first 16 elements are examined, usable or not
      {Json{{"found", true}, {"points", holes}}, without_holes},
      {Json::parse(R"({"found": true, "points": [[10.5, 20]]})"), Points{{0, 20}}},
      {Json::parse(R"({"found": true, "points": [[-1, 1200], [null, "7"]]})"), Points{{0, 1000}, {0, 0}}},
      // an integer's low 32 bits: 2^32 + 500 is 500, 2^32 - 1 is -1
      {Json::parse(R"({"found": true, "points": [[4294967796, 4294967295]]})"), Points{{500, 0}}},
      {Json::parse(R"({"found": false, "points": [[1, 2]]})"), std::nullopt},
      {Json::parse(R"({"found": true, "points": []})"), std::nullopt},
      {Json::parse(R"({"found": true, "points": [[1], [1, 2, 3], 7]})"), std::nullopt},
      {Json::parse(R"({"found": true})"), std::nullopt},
      {Json::parse(R"({"found": 1, "points": [[1, 2]]})"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    EXPECT_EQ(read_points(c.answer), c.points);
  }
}

TEST(VisionAnswers, ControlTypeNames) {
  EXPECT_EQ(control_type_name(50000), "Button");
  EXPECT_EQ(control_type_name(50004), "Edit");
  EXPECT_EQ(control_type_name(50013), "RadioButton");
  EXPECT_EQ(control_type_name(50018), "Tab");
  EXPECT_EQ(control_type_name(50031), "SplitButton");
  EXPECT_EQ(control_type_name(50033), "Pane");
  for (std::int32_t other : {0, 49999, 50014, 50017, 50021, 50030, 50034})
    EXPECT_EQ(control_type_name(other), "") << other;
}

class VisionSnap : public testing::SimTest {
 protected:
  void place(platform::Rect area, platform::AutomationElement props) {
    desktop->automation->add_element({area, std::move(props)});
  }
};

TEST_F(VisionSnap, ReportsTheElementUnderThePoint) {
  place({100, 100, 201, 151}, {"Save", "saveButton", 50000, platform::Rect{100, 100, 201, 151}});
  place({0, 0, 1000, 1000}, {std::nullopt, std::nullopt, std::nullopt, platform::Rect{-1001, -11, 0, 1000}});
  EXPECT_EQ(snap_to_element(150, 120), (SnappedElement{"Save", "saveButton", 150, 125, 50000, 100, 100, 201, 151}));
  // Unreadable name, id and type fall back; the centre truncates toward zero.
  EXPECT_EQ(snap_to_element(500, 500), (SnappedElement{"", "", -500, 494, 0, -1001, -11, 0, 1000}));
  EXPECT_EQ(snap_to_element(2000, 2000), std::nullopt) << "no element there";
}

TEST_F(VisionSnap, NeverSnapsToAnEmptyInvertedOrUnreadableRectangle) {
  place({0, 0, 100, 100}, {"flat", "", 50000, platform::Rect{10, 10, 10, 40}});
  place({100, 0, 200, 100}, {"inverted", "", 50000, platform::Rect{180, 10, 120, 40}});
  place({200, 0, 300, 100}, {"unreadable", "", 50000, std::nullopt});
  place({300, 0, 400, 100}, {"thin", "", 50000, platform::Rect{300, 50, 400, 49}});
  for (int x : {50, 150, 250, 350}) EXPECT_EQ(snap_to_element(x, 50), std::nullopt) << x;
}

TEST_F(VisionSnap, AClientThatCannotBeCreatedMeansNoSnap) {
  place({0, 0, 100, 100}, {"Save", "", 50000, platform::Rect{0, 0, 100, 100}});
  desktop->automation->refuse_client(0x80040154);
  EXPECT_EQ(snap_to_element(50, 50), std::nullopt);
}

TEST(VisionRequests, LocatingBodyIsExact) {
  const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  EXPECT_EQ(locating_body(kFindInstruction, find_prompt("the \"OK\" button"), jpeg).dump(),
            R"({"contents":[{"parts":[{"text":"Find the UI element described as: the \"OK\" button\n\nReturn JSON only, )"
            R"(with this exact shape: {\"found\": bool, \"x\": int, \"y\": int, \"label\": string}. If you cannot find )"
            R"(the element, return {\"found\": false}. The (x, y) must be the CENTRE of the element in NORMALIZED )"
            R"(coordinates: the image's top-left corner is (0, 0) and its bottom-right corner is (1000, 1000), so x and )"
            R"(y are each integers in [0, 1000] regardless of the image's pixel dimensions."},{"inline_data":{"data":)"
            R"("/9j/4A==","mime_type":"image/jpeg"}}],"role":"user"}],"generationConfig":{"maxOutputTokens":1024,)"
            R"("responseMimeType":"application/json","temperature":0.0,"thinkingConfig":{"thinkingBudget":0}},)"
            R"("systemInstruction":{"parts":[{"text":"You locate UI elements in screenshots and return strict JSON. )"
            R"(Do not include any text outside the JSON object."}]}})");
}

// The declarations as the models receive them: names in registration order, the descriptions and the schemas.
TEST(VisionCatalogue, DeclarationsTable) {
  struct Decl {
    const char* name;
    const char* description;  // exact, or for the two long ones what it begins with
    const char* schema;
  } decls[] = {
      {"vision.see",
       "Capture the current screen and ask a multimodal LLM a question about it. Returns the model's textual answer. "
       "Use for \"what's on my screen\", \"what does this dialog say\", \"is there a notification visible\" \u2014 "
       "anything that needs pixel-level understanding beyond what screen.read / screen.ocr can give (icons, charts, "
       "screenshots-in-browser, games without a11y).",
       R"({"properties":{"question":{"description":"What to ask about the screen. Required.","type":"string"},)"
       R"("scope":{"description":"What to capture (default \"foreground\").","enum":["foreground","monitor"],)"
       R"("type":"string"}},"required":["question"],"type":"object"})"},
      {"vision.find",
       "Locate a named UI element on the current screen and return its (x,y) coordinates in physical screen pixels. "
       "Uses a multimodal LLM to find the element, then snaps to the nearest UIA element under that point when one "
       "exists (more durable across layout shifts). Pair with screen.point to glide the cursor to the result, or with "
       "ui.click to click it.",
       R"({"properties":{"image_path":{"description":"Locate the target inside this saved image FILE instead of the )"
       R"(live screen. Coords come back in the image's own pixel space — pass them straight to )"
       R"(image.annotate(path=<same file>). Use this for any screenshot-then-mark task so the locate and the draw use )"
       R"(identical pixels.","type":"string"},"query":{"description":"Natural-language description of the element. )"
       R"(e.g. \"the close button on the current window\", \"the search bar\".","type":"string"},"scope":)"
       R"({"description":"What to capture (default \"foreground\"). Note: returned coords are always in physical )"
       R"(screen pixels.","enum":["foreground","monitor"],"type":"string"}},"required":["query"],"type":"object"})"},
      {"vision.locate",
       "Locate something on screen and return its BOUNDING BOX in physical screen pixels: {found, x, y, width, "
       "height, cx, cy}.",
       R"({"properties":{"image_path":{"description":"Locate inside this saved image FILE instead of the live screen )"
       R"((coords in the file's own pixels).","type":"string"},"query":{"description":"What to locate. e.g. \"the )"
       R"(small circle in the video\", \"the triangle diagram\", \"the Subscribe button\".","type":"string"},)"
       R"("scope":{"description":"What to capture (default \"foreground\"). Coords come back in physical screen )"
       R"(pixels.","enum":["foreground","monitor"],"type":"string"}},"required":["query"],"type":"object"})"},
      {"vision.locate_points",
       "Return the KEY POINTS of something on screen (e.g. the corners of a triangle, the ends of a line) as a list "
       "of {x,y} in physical screen pixels, in the order you describe.",
       R"({"properties":{"image_path":{"description":"Locate inside this saved image FILE instead of the live )"
       R"(screen.","type":"string"},"query":{"description":"The points to find, with their order. e.g. \"the 3 )"
       R"(corners of the right triangle, clockwise from the right-angle corner\".","type":"string"},"scope":)"
       R"({"description":"What to capture (default \"foreground\").","enum":["foreground","monitor"],)"
       R"("type":"string"}},"required":["query"],"type":"object"})"},
      {"vision.list_buttons",
       "Enumerate every clickable element on the current screen \u2014 buttons, links, tabs, menu items \u2014 with "
       "their EXACT visible text. Use this BEFORE telling the user to click something, when the OCR excerpt in your "
       "context doesn't already contain the label you want to reference. Returns a verbatim list, not a paraphrase. "
       "Strongly preferred over freelancing button names from memory.",
       R"({"properties":{"scope":{"description":"What to capture (default \"foreground\").","enum":["foreground",)"
       R"("monitor"],"type":"string"}},"type":"object"})"},
  };
  const auto got = specs();
  ASSERT_EQ(got.size(), std::size(decls));
  for (std::size_t i = 0; i < got.size(); ++i) {
    const auto& d = decls[i];
    SCOPED_TRACE(d.name);
    EXPECT_EQ(got[i].name, d.name);
    EXPECT_FALSE(got[i].requires_confirmation);
    EXPECT_EQ(got[i].parameters.dump(), d.schema);
    if (std::string_view(d.name).starts_with("vision.locate"))
      EXPECT_TRUE(got[i].description.starts_with(d.description)) << got[i].description;
    else
      EXPECT_EQ(got[i].description, d.description);
  }
}

std::size_t description_chars(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The two long descriptions keep every sentence they are known by, at about their known length.
TEST(VisionCatalogue, LongDescriptionsKeepTheirSentences) {
  const auto all = specs();
  const auto& locate = all[2].description;
  for (const char* part : {
           "Use this BEFORE drawing on / circling / boxing / tracing / highlighting any on-screen content",
           "Works on ANY visible thing, including objects inside a VIDEO or a canvas/game with no accessibility info "
           "(it reads pixels).",
           "draw_circle at (cx,cy) radius \u2248 max(width,height)/2; draw_rect at (x,y,width,height); a triangle's "
           "vertices inside the box.",
       })
    EXPECT_NE(locate.find(part), std::string::npos) << part;
  EXPECT_TRUE(locate.ends_with(
      "Unlike vision.find (one click point), this returns EXTENT \u2014 never guess coordinates for content already "
      "on screen."));
  EXPECT_NEAR(static_cast<double>(description_chars(locate)), 660, 20);

  const auto& points = all[3].description;
  for (const char* part : {
           "Use this to TRACE an existing figure: get its corners, then draw_line between consecutive points to draw "
           "over it line-by-line.",
           "Works on video/canvas content with no accessibility tree.",
       })
    EXPECT_NE(points.find(part), std::string::npos) << part;
  EXPECT_TRUE(points.ends_with(
      "Order matters \u2014 say e.g. \"the 3 corners of the triangle, starting at the right angle, going clockwise\"."));
  EXPECT_NEAR(static_cast<double>(description_chars(points)), 459, 15);
}

TEST(VisionCatalogue, RegistersTheFiveToolsWithTheirLimit) {
  auto registry = tools::ToolRegistry::make();
  register_tools(*registry);
  const auto names = tools::list_names(*registry);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"vision.see", "vision.find", "vision.locate", "vision.locate_points",
                                   "vision.list_buttons"}));
  for (const auto& name : names) {
    auto tool = tools::get(*registry, name);
    EXPECT_EQ(tool->timeout_ms(), 15000u) << name;
    EXPECT_FALSE(tool->requires_confirmation()) << name;
    EXPECT_EQ(tool->spec().name, name);
  }
}

}  // namespace
}  // namespace ostrel::actuator::vision
