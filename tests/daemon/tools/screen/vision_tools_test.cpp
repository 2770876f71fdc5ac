// The five vision tools on the stand-in desktop against the local generateContent peer: the exact bodies and
// headers, what they return found and not found, every failure text, and the dispatcher's limit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/tools/registry.hpp"
#include "core/voice/base64.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/png.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/image_file.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/tools/screen/vision_tools.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "daemon/cognition/envelope.hpp"

namespace ostrel::actuator::vision {
namespace {

namespace fs = std::filesystem;
using testing::HttpReply;
using testing::HttpRequest;
using testing::ModelServer;
using tools::Json;
using tools::ToolError;
using tools::ToolResult;

constexpr const char* kToolsPeerKey = "local-peer-key";

class VisionToolsTest : public testing::SimTest {
 protected:
  VisionToolsTest() {
    kit::set_clock(clock);
    set_gemini_origin_for_tests(models.base_url());
    testing::write_settings(profile_dir.path(), kToolsPeerKey);
    desktop->windowing->set_monitors({{0x1, {0, 0, 1920, 1080}, 96}});
    // A 640 x 480 window in front, at (100, 50).
    desktop->windowing->add_window({7, "Editor", "Edit", {100, 50, 740, 530}, 1234, 1});
    desktop->windowing->switch_foreground(7);
    auto all = specs();
    see = std::make_shared<SeeTool>(all[0]);
    find = std::make_shared<FindTool>(all[1]);
    locate = std::make_shared<LocateTool>(all[2]);
    points = std::make_shared<LocatePointsTool>(all[3]);
    buttons = std::make_shared<ListButtonsTool>(all[4]);
  }
  ~VisionToolsTest() override {
    set_gemini_origin_for_tests("");
    kit::set_clock(kit::system_clock());
  }

  ToolResult run(tools::Tool& tool, const Json& params) {
    tools::ToolContext ctx;
    return kit::run_sync(tool.call(params, ctx));
  }
  void answer(std::string text) { models.gemini(kVisionModel, ModelServer::gemini_reply(std::move(text))); }
  HttpRequest last_request() const {
    auto all = models.requests();
    if (all.empty()) {
      ADD_FAILURE() << "the peer got no request";
      return {};
    }
    return all.back();
  }
  // The picture a request carried, as base64 text.
  static std::string sent_image(const HttpRequest& req) {
    return Json::parse(req.body)["contents"][0]["parts"][1]["inline_data"]["data"].get<std::string>();
  }
  // The JPEG that the newest screenshot becomes, as base64 text: what a capture should have sent.
  std::string newest_screenshot_as_sent() const {
    auto files = screen_capture::list_png_files(state_dir() / "screens");
    if (files.empty()) return "no screenshot";
    // "{n}.png", then "{n}-2.png", "{n}-3.png", ... for later captures in the same second.
    auto order = [](const screen_capture::PngEntry& e) {
      const auto stem = e.path.stem().string();
      const auto dash = stem.find('-');
      return std::pair{std::stoll(stem.substr(0, dash)), dash == std::string::npos ? 1 : std::stoi(stem.substr(dash + 1))};
    };
    auto newest = std::max_element(files.begin(), files.end(),
                                   [&](const auto& a, const auto& b) { return order(a) < order(b); });
    auto prepared = prepare_image(newest->path);
    return prepared ? voice::base64::encode(prepared->jpeg) : "unpreparable";
  }
  // A picture in the profile folder, where the path guard lets the tools read it.
  fs::path picture(std::string name, std::uint32_t w, std::uint32_t h) {
    image_file::Rgba img;
    img.width = w;
    img.height = h;
    img.px.assign(std::size_t{w} * h * 4, 0);
    for (std::size_t i = 0; i < img.px.size(); i += 4) {
      img.px[i] = static_cast<std::uint8_t>(i / 4 % w * 255 / w);
      img.px[i + 3] = 255;
    }
    auto path = profile_dir.path() / "Pictures" / name;
    fs::create_directories(path.parent_path());
    EXPECT_TRUE(image_file::save(img, path));
    return path;
  }
  void place_element(platform::Rect rect, std::string name, std::int32_t type = 50000) {
    desktop->automation->add_element({rect, {std::move(name), "id_" + std::to_string(rect.left), type, rect}});
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  ModelServer models;
  std::shared_ptr<SeeTool> see;
  std::shared_ptr<FindTool> find;
  std::shared_ptr<LocateTool> locate;
  std::shared_ptr<LocatePointsTool> points;
  std::shared_ptr<ListButtonsTool> buttons;
};

TEST_F(VisionToolsTest, CaptureFrameTakesItsOriginFromTheWindowInFront) {
  desktop->windowing->set_monitors({{0x2, {-1920, 0, 0, 1080}, 96}, {0x1, {0, 0, 1920, 1080}, 96}});
  desktop->windowing->add_window({8, "Left", "Edit", {-1500, 20, -700, 620}, 1235, 1});
  struct Case {
    std::uint64_t front;
    const char* scope;
    std::int32_t ox, oy;
    std::uint32_t w, h;
  } cases[] = {
      {7, "foreground", 100, 50, 640, 480},
      {8, "foreground", -1500, 20, 800, 600},
      {8, "monitor", 0, 0, 1920, 1080},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.front, c.scope));
    desktop->windowing->switch_foreground(c.front);
    auto frame = capture_frame(c.scope);
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->origin_x, c.ox);
    EXPECT_EQ(frame->origin_y, c.oy);
    EXPECT_EQ(frame->width, c.w);
    EXPECT_EQ(frame->height, c.h);
    EXPECT_EQ(voice::base64::encode(frame->jpeg), newest_screenshot_as_sent());
  }
  desktop->screen->fail_with("GetDIBits returned 0");
  EXPECT_EQ(capture_frame("monitor").error(), "GetDIBits returned 0");
}

// ---------------------------------------------------------------------------------------------------------------
// vision.find

TEST_F(VisionToolsTest, FindSendsItsExactBodyAndSnapsToTheElementUnderThePoint) {
  answer("Sure! {\"found\": true, \"x\": 500, \"y\": 500, \"label\": \"Save\", \"reasoning\": \"the {blue} one\"} ok");
  place_element({400, 270, 481, 301}, "Save");  // centre (440, 285): 25 px from the model's (420, 290)
  log::Capture logs;
  auto r = run(*find, {{"query", "the Save button"}});
  ASSERT_TRUE(r) << r.error().text();

  auto req = last_request();
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.target, "/v1beta/models/gemini-3.5-flash:generateContent");
  EXPECT_EQ(req.header("x-goog-api-key"), kToolsPeerKey);
  EXPECT_EQ(req.header("content-type"), "application/json");
  const std::string image = sent_image(req);
  EXPECT_EQ(image, newest_screenshot_as_sent());
  EXPECT_EQ(req.body,
            R"({"contents":[{"parts":[{"text":"Find the UI element described as: the Save button\n\nReturn JSON only, )"
            R"(with this exact shape: {\"found\": bool, \"x\": int, \"y\": int, \"label\": string}. If you cannot find )"
            R"(the element, return {\"found\": false}. The (x, y) must be the CENTRE of the element in NORMALIZED )"
            R"(coordinates: the image's top-left corner is (0, 0) and its bottom-right corner is (1000, 1000), so x and )"
            R"(y are each integers in [0, 1000] regardless of the image's pixel dimensions."},{"inline_data":{"data":")" +
                image +
                R"(","mime_type":"image/jpeg"}}],"role":"user"}],"generationConfig":{"maxOutputTokens":1024,)"
                R"("responseMimeType":"application/json","temperature":0.0,"thinkingConfig":{"thinkingBudget":0}},)"
                R"("systemInstruction":{"parts":[{"text":"You locate UI elements in screenshots and return strict )"
                R"(JSON. Do not include any text outside the JSON object."}]}})");

  EXPECT_EQ(r->summary, "Located \"Save\" at (440, 285) (UIA-snapped)");
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->data.dump(),
            R"({"found":true,"label":"Save","latency_ms":0,"model":"gemini-3.5-flash","reasoning":"the {blue} one",)"
            R"("snapped":true,"snapped_to":"Save","target":{"automation_id":"id_400","bounding_rect":{"bottom":301,)"
            R"("left":400,"right":481,"top":270},"control_type":"Button","control_type_id":50000,"name":"Save",)"
            R"("x":440,"y":285},"x":440,"y":285})");
  EXPECT_TRUE(logs.contains(
      "INFO ostrel::actuator::vision: vision.find query=\"the Save button\" scope=foreground image_path=None"));
  EXPECT_TRUE(logs.contains("INFO ostrel::actuator::vision: vision.find done found=true x=440 y=285 snapped=true "
                            "snapped_to=\"Save\" total_ms=0"));
}

TEST_F(VisionToolsTest, FindMapsPointsAndSnapsOnlyWithinSixtyFourPixels) {
  struct Case {
    const char* scope;
    const char* reply;
    std::optional<platform::Rect> area;  // an element the client finds there, with the rectangle below
    platform::Rect rect;
    int x, y;
    bool snapped;
  } cases[] = {
      // the window in front at (100, 50), 640 x 480
      {"foreground", R"({"found": true, "x": 0, "y": 1000})", std::nullopt, {}, 100, 530, false},
      {"foreground", R"({"found": true, "x": 1500, "y": -20})", std::nullopt, {}, 740, 50, false},
      // the monitor, 1920 x 1080 from (0, 0); "screen" and "desktop" mean it
      {"monitor", R"({"found": true, "x": 500, "y": 500})", std::nullopt, {}, 960, 540, false},
      {"screen", R"({"found": true, "x": 250, "y": 750})", std::nullopt, {}, 480, 810, false},
      {"desktop", R"({"found": true, "x": 333, "y": 333})", std::nullopt, {}, 639, 360, false},
      // an element centred 40 across and 24 down (64 in all) is taken; 25 down (65) is not
      {"monitor", R"({"found": true, "x": 250, "y": 250})", platform::Rect{470, 260, 540, 310},
       {510, 284, 531, 305}, 520, 294, true},
      {"monitor", R"({"found": true, "x": 250, "y": 750})", platform::Rect{470, 800, 540, 850},
       {510, 825, 531, 846}, 480, 810, false},
      // never an empty or inverted rectangle, however close
      {"monitor", R"({"found": true, "x": 750, "y": 250})", platform::Rect{1400, 250, 1500, 300},
       {1430, 260, 1430, 280}, 1440, 270, false},
      {"monitor", R"({"found": true, "x": 750, "y": 750})", platform::Rect{1400, 790, 1500, 850},
       {1450, 800, 1430, 820}, 1440, 810, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.scope, c.reply));
    if (c.area) desktop->automation->add_element({*c.area, {"Target", "t", 50004, c.rect}});
    answer(c.reply);
    auto r = run(*find, {{"query", "it"}, {"scope", c.scope}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->data["x"], c.x);
    EXPECT_EQ(r->data["y"], c.y);
    EXPECT_EQ(r->data["snapped"], c.snapped);
    EXPECT_EQ(r->data["target"].is_null(), !c.snapped);
    EXPECT_EQ(r->summary, fmt::format("Located \"\" at ({}, {}){}", c.x, c.y, c.snapped ? " (UIA-snapped)" : ""));
  }
}

// The log lines cut the query to 80 characters and the element's name to 40, on character boundaries.
TEST_F(VisionToolsTest, FindLogCutsLongTexts) {
  std::string query, name;
  for (int i = 0; i < 90; ++i) query += "\u00e9";
  for (int i = 0; i < 50; ++i) name += "\u00f6";
  place_element({400, 270, 481, 301}, name);
  answer(R"({"found": true, "x": 500, "y": 500, "label": "L"})");
  log::Capture logs;
  auto r = run(*find, {{"query", query}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data["snapped_to"], name);
  EXPECT_TRUE(logs.contains("vision.find query=\"" + query.substr(0, 160) + "\" scope=foreground image_path=None"));
  EXPECT_TRUE(logs.contains("snapped_to=\"" + name.substr(0, 80) + "\" total_ms=0"));
}

TEST_F(VisionToolsTest, FindNotFoundReportsTheFramesCornerAndDoesNotSnap) {
  place_element({90, 40, 120, 60}, "Corner");
  answer(R"({"found": false})");
  auto r = run(*find, {{"query", "a purple unicorn"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Element not found: \"a purple unicorn\"");
  EXPECT_EQ(r->data.dump(), R"({"found":false,"label":"","latency_ms":0,"model":"gemini-3.5-flash","reasoning":"",)"
                            R"("snapped":false,"snapped_to":"","target":null,"x":100,"y":50})");
  EXPECT_EQ(desktop->automation->clients_created(), 0u);
}

TEST_F(VisionToolsTest, FindInAnImageFileWorksInFilePixelsWithAnyScopeAndNoSnap) {
  const auto file = picture("shot.png", 400, 200);
  place_element({0, 0, 2000, 2000}, "Everything");
  answer(R"({"found": true})");
  log::Capture logs;
  auto r = run(*find, {{"query", "q"}, {"scope", "everything"}, {"image_path", "  " + file.string() + "\t"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Located \"\" at (0, 0)");
  EXPECT_EQ(desktop->automation->clients_created(), 0u) << "no snapping in a file";
  auto saved = prepare_saved_image(file);
  ASSERT_TRUE(saved);
  EXPECT_EQ(sent_image(last_request()), voice::base64::encode(saved->jpeg));
  EXPECT_TRUE(logs.contains(fmt::format("vision.find query=\"q\" scope=everything image_path=Some(\"{}\")", file.string())));

  answer(R"({"found": true, "x": 500, "y": 250, "label": "mid"})");
  r = run(*find, {{"query", "q"}, {"image_path", file.string()}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Located \"mid\" at (200, 50)");
  // A blank path counts as none: the screen is captured and the scope checked.
  EXPECT_EQ(run(*find, {{"query", "q"}, {"scope", "everything"}, {"image_path", "   "}}),
            std::unexpected(ToolError::bad_params("vision.find scope must be foreground|monitor, got everything")));
}

TEST_F(VisionToolsTest, FindFailureTexts) {
  const std::string q400(400, 'q');
  std::string q401 = std::string(399, 'q') + "\u00e9\u00e9";  // 401 characters, 403 bytes
  struct Case {
    Json params;
    ToolError error;
  } cases[] = {
      {Json(), ToolError::bad_params("vision.find requires query")},
      {Json::array({"query"}), ToolError::bad_params("vision.find requires query")},
      {Json{{"query", 5}}, ToolError::bad_params("vision.find requires query")},
      {Json{{"query", " \t\n"}}, ToolError::bad_params("vision.find: query must be non-empty")},
      {Json{{"query", "\u3000"}}, ToolError::bad_params("vision.find: query must be non-empty")},
      {Json{{"query", q401}}, ToolError::bad_params("vision.find: query must be \u2264 400 chars")},
      {Json{{"query", "q"}, {"scope", "Monitor"}},
       ToolError::bad_params("vision.find scope must be foreground|monitor, got Monitor")},
      {Json{{"query", "q"}, {"scope", " monitor"}},
       ToolError::bad_params("vision.find scope must be foreground|monitor, got  monitor")},
      // the checks' order: the query first
      {Json{{"query", ""}, {"scope", "bad"}}, ToolError::bad_params("vision.find: query must be non-empty")},
      {Json{{"query", "q"}, {"image_path", "/etc/passwd"}},
       ToolError::bad_params("path is outside your user folders, which Ostrel won't touch: /etc/passwd")},
      {Json{{"query", "q"}, {"image_path", (profile_dir.path() / ".ostrel" / "settings.toml").string()}},
       ToolError::bad_params("that path is Ostrel's private config and can't be accessed")},
      {Json{{"query", "q"}, {"image_path", (profile_dir.path() / "missing.png").string()}},
       ToolError::bad_params("image_path not found: " + (profile_dir.path() / "missing.png").string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    EXPECT_EQ(run(*find, c.params), std::unexpected(c.error));
  }
  // Bytes that are no character count as the replacement each shows as: two stray bytes are two characters.
  EXPECT_EQ(run(*find, {{"query", std::string(399, 'q') + "\x80\x80"}}),
            std::unexpected(ToolError::bad_params("vision.find: query must be \u2264 400 chars")));
  EXPECT_TRUE(models.requests().empty()) << "no refused call reaches the model";
  answer(R"({"found": false})");
  EXPECT_TRUE(run(*find, {{"query", q400}}));
}

// What comes back from the model, reply by reply, for the three locating tools.
TEST_F(VisionToolsTest, LocatingRepliesThatFail) {
  const std::string prose(300, 'x');
  struct Case {
    HttpReply reply;
    std::string find, locate, points;  // the error texts; "" for a successful call
  } cases[] = {
      {ModelServer::gemini_reply(prose),
       "vision.find non-json response: no JSON object found in: " + std::string(200, 'x') + "\u2026",
       "vision.locate non-json response: " + std::string(200, 'x') + "\u2026",
       "vision.locate_points non-json response: " + std::string(200, 'x') + "\u2026"},
      {ModelServer::gemini_reply("{\"found\": true, \"x\": 1 and then {\"found\": false}"),
       "vision.find non-json response: no JSON object found in: {\"found\": true, \"x\": 1 and then {\"found\": false}",
       "vision.locate non-json response: {\"found\": true, \"x\": 1 and then {\"found\": false}",
       "vision.locate_points non-json response: {\"found\": true, \"x\": 1 and then {\"found\": false}"},
      {ModelServer::gemini_reply(R"({"found": true, "x": 512.5, "y": 1})"), "vision.find malformed json: ", "", ""},
      {ModelServer::gemini_reply(R"({"found": true, "label": null})"), "vision.find malformed json: ", "", ""},
      {HttpReply::json(Json{{"candidates", Json::array()}}), "gemini response missing candidates[0]",
       "gemini response missing candidates[0]", "gemini response missing candidates[0]"},
      {HttpReply::json(Json{{"candidates", Json::array({Json{{"finishReason", "SAFETY"}}})}}),
       "gemini candidate has no parts (finishReason=SAFETY)", "gemini candidate has no parts (finishReason=SAFETY)",
       "gemini candidate has no parts (finishReason=SAFETY)"},
      {HttpReply::text(500, "boom"), "gemini http 500 Internal Server Error: boom",
       "gemini http 500 Internal Server Error: boom", "gemini http 500 Internal Server Error: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.find);
    models.gemini(kVisionModel, c.reply);
    const std::pair<tools::Tool*, std::string> runs[] = {{find.get(), c.find}, {locate.get(), c.locate},
                                                         {points.get(), c.points}};
    for (const auto& [tool, text] : runs) {
      SCOPED_TRACE(tool->spec().name);
      auto r = run(*tool, {{"query", "q"}});
      if (text.empty()) {
        ASSERT_TRUE(r) << r.error().text();
        EXPECT_EQ(r->data["found"], false);
        continue;
      }
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), ToolError::Kind::External);
      if (text.ends_with(": "))
        EXPECT_TRUE(r.error().message().starts_with(text)) << r.error().message();
      else
        EXPECT_EQ(r.error().message(), text);
    }
  }
  // Braces that do not make JSON: the reader's own text after the prefix.
  answer("{found: yes}");
  for (auto* tool : std::initializer_list<tools::Tool*>{find.get(), locate.get(), points.get()}) {
    auto r = run(*tool, {{"query", "q"}});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message().starts_with(tool->spec().name + " non-json response: ")) << r.error().message();
    EXPECT_FALSE(r.error().message().ends_with("non-json response: "));
  }
  // Nesting far deeper than any answer: refused as malformed, in the model's text and in the reply itself.
  const std::pair<HttpReply, std::string> deep[] = {
      {ModelServer::gemini_reply("Here: " + testing::deep_object(200'000)), " non-json response: nesting deeper than 256 levels"},
      {HttpReply::raw(testing::deep_array(200'000)), "parse json: nesting deeper than 256 levels"},
  };
  for (const auto& [reply, text] : deep) {
    models.gemini(kVisionModel, reply);
    for (auto* tool : std::initializer_list<tools::Tool*>{find.get(), locate.get(), points.get()}) {
      auto r = run(*tool, {{"query", "q"}});
      ASSERT_FALSE(r) << tool->spec().name;
      EXPECT_TRUE(r.error().message().ends_with(text)) << r.error().message();
    }
  }
}

TEST_F(VisionToolsTest, CaptureFailuresOfEveryTool) {
  desktop->windowing->remove_window(7);
  for (auto* tool : std::initializer_list<tools::Tool*>{see.get(), find.get(), locate.get(), points.get(), buttons.get()}) {
    SCOPED_TRACE(tool->spec().name);
    Json params{{"query", "q"}, {"question", "q"}};
    EXPECT_EQ(run(*tool, params), std::unexpected(ToolError::external("capture failed: no foreground window")));
    desktop->screen->fail_with("BitBlt failed");
    params["scope"] = "monitor";
    EXPECT_EQ(run(*tool, params), std::unexpected(ToolError::external("capture failed: BitBlt failed")));
    desktop->screen->fail_with(std::nullopt);
  }
  EXPECT_TRUE(models.requests().empty());
}

TEST_F(VisionToolsTest, AnImageFileThatCannotBeReadNamesItself) {
  const auto broken = profile_dir.path() / "broken.png";
  std::ofstream(broken) << "not a picture";
  auto from_find = run(*find, {{"query", "q"}, {"image_path", broken.string()}});
  ASSERT_FALSE(from_find);
  EXPECT_EQ(from_find.error().kind(), ToolError::Kind::External);
  EXPECT_TRUE(from_find.error().message().starts_with("open " + broken.string() + ": ")) << from_find.error().message();
  auto from_locate = run(*locate, {{"query", "q"}, {"image_path", broken.string()}});
  EXPECT_EQ(from_locate, std::unexpected(from_find.error()));
  // vision.locate_points puts its capture prefix before the same text.
  EXPECT_EQ(run(*points, {{"query", "q"}, {"image_path", broken.string()}}),
            std::unexpected(ToolError::external("capture failed: " + from_find.error().message())));
}

// ---------------------------------------------------------------------------------------------------------------
// vision.locate

TEST_F(VisionToolsTest, LocateSendsItsBodyAndWidensTheBox) {
  desktop->windowing->set_monitors({{0x1, {0, 0, 1000, 1000}, 96}});
  answer("Here: {\"found\": true, \"box_2d\": [100, 200, 300, 600], \"why\": \"extra keys are fine\"}");
  log::Capture logs;
  auto r = run(*locate, {{"query", "the \"big\" triangle"}, {"scope", "monitor"}});
  ASSERT_TRUE(r) << r.error().text();
  auto req = last_request();
  EXPECT_EQ(req.header("x-goog-api-key"), kToolsPeerKey);
  EXPECT_EQ(req.body,
            R"({"contents":[{"parts":[{"text":"Find the single object or region described as: the \"big\" triangle\n\n)"
            R"(Return JSON only, with this exact shape: {\"found\": bool, \"box_2d\": [ymin, xmin, ymax, xmax]}. box_2d )"
            R"(is the TIGHT bounding box of that object in NORMALIZED coordinates where the image's top-left corner is )"
            R"((0,0) and its bottom-right is (1000,1000): ymin/ymax are vertical (top/bottom), xmin/xmax are )"
            R"(horizontal (left/right), each an integer in [0,1000], with ymin<ymax and xmin<xmax. Box the VISIBLE )"
            R"(object even if it sits inside a video frame, chart, or canvas with no accessibility info. If the object )"
            R"(is not present, return {\"found\": false}."},{"inline_data":{"data":")" +
                sent_image(req) +
                R"(","mime_type":"image/jpeg"}}],"role":"user"}],"generationConfig":{"maxOutputTokens":1024,)"
                R"("responseMimeType":"application/json","temperature":0.0,"thinkingConfig":{"thinkingBudget":0}},)"
                R"("systemInstruction":{"parts":[{"text":"You locate objects/regions in screenshots and return a )"
                R"(tight 2D bounding box as strict JSON. Output only the JSON object."}]}})");
  EXPECT_EQ(sent_image(req), newest_screenshot_as_sent());
  EXPECT_EQ(r->summary, "Located \"the \"big\" triangle\" \u2014 box (184,92) 432x216, center (400,200).");
  EXPECT_EQ(r->data.dump(), R"({"cx":400,"cy":200,"found":true,"height":216,"label":"the \"big\" triangle",)"
                            R"("latency_ms":0,"model":"gemini-3.5-flash","width":432,"x":184,"y":92})");
  EXPECT_TRUE(logs.contains("INFO ostrel::actuator::vision: vision.locate query=\"the \"big\" triangle\" "
                            "scope=monitor image_path=None"));
  EXPECT_TRUE(logs.contains(
      "INFO ostrel::actuator::vision: vision.locate done box=(184,92,432,216) center=(400,200) total_ms=0"));
}

TEST_F(VisionToolsTest, LocateOnTheWindowInFrontAndInAFile) {
  answer(R"({"found": true, "box_2d": [0, 0, 50, 50]})");
  auto r = run(*locate, {{"query", "corner"}});
  ASSERT_TRUE(r) << r.error().text();
  // 640 x 480 at (100, 50): (100..132, 50..74) widened by 6 and cut at the window's top-left.
  EXPECT_EQ(r->data["x"], 100);
  EXPECT_EQ(r->data["y"], 50);
  EXPECT_EQ(r->data["width"], 38);
  EXPECT_EQ(r->data["height"], 30);

  const auto file = picture("board.png", 3000, 2000);
  answer(R"({"found": true, "box_2d": [250, 250, 750, 750]})");
  r = run(*locate, {{"query", "board"}, {"scope", "anything"}, {"image_path", file.string()}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Located \"board\" \u2014 box (690,460) 1620x1080, center (1500,1000).");
}

TEST_F(VisionToolsTest, LocateNotFoundMalformedOrDegenerateIsNoFailure) {
  for (const char* reply : {R"({"found": false})", R"({"found": true, "box_2d": [300, 200, 100, 600]})",
                            R"({"found": true, "box_2d": [1, 2, 3]})", R"({"found": true, "box_2d": ["1","2","3","4"]})",
                            R"({"found": "true", "box_2d": [100, 200, 300, 600]})"}) {
    SCOPED_TRACE(reply);
    answer(reply);
    log::Capture logs;
    auto r = run(*locate, {{"query", std::string(50, 'z')}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->summary, "Couldn't locate \"" + std::string(50, 'z') + "\".");
    EXPECT_EQ(r->data.dump(), R"({"found":false,"latency_ms":0,"model":"gemini-3.5-flash"})");
    EXPECT_TRUE(logs.contains("INFO ostrel::actuator::vision: vision.locate not found query=\"" +
                              std::string(40, 'z') + "\" total_ms=0"));
  }
}

TEST_F(VisionToolsTest, LocateParameterTexts) {
  EXPECT_EQ(run(*locate, Json{{"question", "q"}}), std::unexpected(ToolError::bad_params("vision.locate requires query")));
  EXPECT_EQ(run(*locate, {{"query", "  "}}),
            std::unexpected(ToolError::bad_params("vision.locate: query must be non-empty")));
  EXPECT_EQ(run(*locate, {{"query", std::string(401, 'a')}}),
            std::unexpected(ToolError::bad_params("vision.locate: query must be \u2264 400 chars")));
  EXPECT_EQ(run(*locate, {{"query", "a"}, {"scope", "window"}}),
            std::unexpected(ToolError::bad_params("vision.locate scope must be foreground|monitor, got window")));
  EXPECT_TRUE(models.requests().empty());
}

// A person can check the mapping by eye: the scene's picture inside a window, the box the tool returned drawn on
// the screen's capture around the disc.
TEST_F(VisionToolsTest, PictureOfALocatedBox) {
  // An 800 x 600 picture with a red disc of radius 60 centred at (500, 240): box_2d [180, 440, 300, 560] of it.
  image_file::Rgba content;
  content.width = 800;
  content.height = 600;
  content.px.resize(800 * 600 * 4);
  for (std::uint32_t y = 0; y < 600; ++y)
    for (std::uint32_t x = 0; x < 800; ++x) {
      auto* p = &content.px[(y * 800 + x) * 4];
      const bool disc = (x - 500.0) * (x - 500.0) + (y - 240.0) * (y - 240.0) <= 60.0 * 60.0;
      p[0] = disc ? 230 : 30;
      p[1] = disc ? 40 : 34;
      p[2] = disc ? 40 : 44;
      p[3] = 255;
    }
  const auto content_file = profile_dir.path() / "video_frame.png";
  ASSERT_TRUE(image_file::save(content, content_file));
  desktop->windowing->remove_window(7);
  platform::sim::ForeignWindow video{9, "Video", "VideoPlayer", {300, 200, 1100, 800}, 4321, 2};
  video.content = content_file.string();
  desktop->windowing->add_window(video);
  desktop->windowing->switch_foreground(9);

  answer(R"({"found": true, "box_2d": [300, 550, 500, 700]})");
  auto r = run(*locate, {{"query", "the red circle in the video"}});
  ASSERT_TRUE(r) << r.error().text();
  const int x = r->data["x"], y = r->data["y"], w = r->data["width"], h = r->data["height"];
  // The disc spans screen (740..860, 380..500); the widened box holds it with its pad of 6.
  EXPECT_EQ(x, 740 - 6);
  EXPECT_EQ(y, 380 - 6);
  EXPECT_EQ(w, 120 + 12);
  EXPECT_EQ(h, 120 + 12);
  EXPECT_EQ(r->data["cx"], 800);
  EXPECT_EQ(r->data["cy"], 440);

  auto screen = screen_capture::capture_png("monitor");
  ASSERT_TRUE(screen);
  auto shot = testing::read_png(screen->path);
  ASSERT_EQ(shot.width, 1920);
  auto plot = [&](int px, int py) {
    if (px >= 0 && py >= 0 && px < shot.width && py < shot.height) shot.pixels[py * shot.width + px] = 0xFF00E0FFu;
  };
  for (int t = 0; t < 3; ++t) {
    for (int i = x - t; i <= x + w + t; ++i) {
      plot(i, y - t);
      plot(i, y + h + t);
    }
    for (int j = y - t; j <= y + h + t; ++j) {
      plot(x - t, j);
      plot(x + w + t, j);
    }
  }
  for (int d = -6; d <= 6; ++d) {
    plot(r->data["cx"].get<int>() + d, r->data["cy"].get<int>());
    plot(r->data["cx"].get<int>(), r->data["cy"].get<int>() + d);
  }
  EXPECT_FALSE(testing::write_png("vision_locate_box", shot.pixels, shot.width, shot.height).empty());
}

// ---------------------------------------------------------------------------------------------------------------
// vision.locate_points

TEST_F(VisionToolsTest, LocatePointsSendsItsBodyAndMapsToScreenPixels) {
  answer("```json\n{\"found\": true, \"points\": [[500, 250]]}\n```");
  log::Capture logs;
  auto r = run(*points, {{"query", "the apex"}, {"scope", "monitor"}});
  ASSERT_TRUE(r) << r.error().text();
  auto req = last_request();
  EXPECT_EQ(req.header("x-goog-api-key"), kToolsPeerKey);
  EXPECT_EQ(req.body,
            R"({"contents":[{"parts":[{"text":"Identify the key points described as: the apex\n\nReturn JSON only, )"
            R"(with this exact shape: {\"found\": bool, \"points\": [[y, x], ...]}. Each point is [y, x] in NORMALIZED )"
            R"(coordinates where the image's top-left corner is (0,0) and its bottom-right is (1000,1000): y is )"
            R"(vertical (top→bottom), x is horizontal (left→right), each an integer in [0,1000]. List the points in )"
            R"(EXACTLY the order described. Read the pixels — this works on video frames and canvases with no )"
            R"(accessibility info. If you cannot find them, return {\"found\": false}."},{"inline_data":{"data":")" +
                sent_image(req) +
                R"(","mime_type":"image/jpeg"}}],"role":"user"}],"generationConfig":{"maxOutputTokens":1024,)"
                R"("responseMimeType":"application/json","temperature":0.0,"thinkingConfig":{"thinkingBudget":0}},)"
                R"("systemInstruction":{"parts":[{"text":"You locate precise key points in screenshots and return )"
                R"(them as strict JSON [[y,x],...]. Output only the JSON object."}]}})");
  EXPECT_EQ(sent_image(req), newest_screenshot_as_sent());
  EXPECT_EQ(r->summary, "Located 1 point(s) for \"the apex\".");
  EXPECT_EQ(r->data.dump(), R"({"count":1,"found":true,"label":"the apex","latency_ms":0,)"
                            R"("model":"gemini-3.5-flash","points":[{"x":480,"y":540}]})");
  EXPECT_TRUE(logs.contains(
      "INFO ostrel::actuator::vision: vision.locate_points query=\"the apex\" scope=monitor image_path=None"));
  EXPECT_TRUE(logs.contains("INFO ostrel::actuator::vision: vision.locate_points done count=1 total_ms=0"));
}

TEST_F(VisionToolsTest, LocatePointsOnTheWindowInFrontAndInAFile) {
  desktop->windowing->remove_window(7);
  desktop->windowing->add_window({8, "Canvas", "Canvas", {100, 50, 900, 650}, 1234, 1});  // 800 x 600
  desktop->windowing->switch_foreground(8);
  Json twenty = Json::array();
  for (int i = 0; i < 20; ++i) twenty.push_back({0, 1000});
  answer(Json{{"found", true}, {"points", twenty}}.dump());
  auto r = run(*points, {{"query", "corners"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data["count"], 16);
  EXPECT_EQ(r->data["points"][0], (Json{{"x", 900}, {"y", 50}})) << "the right edge counts as left + width";
  EXPECT_EQ(r->summary, "Located 16 point(s) for \"corners\".");

  // A 3000 x 2000 file goes out as 1280 x 853; the points come back in the file's own pixels.
  const auto file = picture("figure.png", 3000, 2000);
  answer(R"({"found": true, "points": [[500, 500], [1000, 0], [10.5, 20]]})");
  r = run(*points, {{"query", "corners"}, {"scope", "nonsense"}, {"image_path", file.string()}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data["points"], Json::parse(R"([{"x":1500,"y":1000},{"x":0,"y":2000},{"x":60,"y":0}])"));
  auto sent = voice::base64::decode(sent_image(last_request()));
  ASSERT_TRUE(sent);
  const auto jpeg_file = profile_dir.path() / "sent.jpg";
  std::ofstream(jpeg_file, std::ios::binary).write(reinterpret_cast<const char*>(sent->data()), sent->size());
  auto decoded = image_file::decode(jpeg_file);
  ASSERT_TRUE(decoded) << decoded.error();
  EXPECT_EQ(decoded->width, 1280u);
  EXPECT_EQ(decoded->height, 853u);
}

TEST_F(VisionToolsTest, LocatePointsNoPointsAndParameterTexts) {
  for (const char* reply : {R"({"found": false})", R"({"found": true, "points": []})", R"({"found": true, "points": [[1]]})"}) {
    SCOPED_TRACE(reply);
    answer(reply);
    auto r = run(*points, {{"query", "the ends"}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->summary, "Couldn't locate points for \"the ends\".");
    EXPECT_EQ(r->data.dump(), R"({"found":false,"latency_ms":0,"model":"gemini-3.5-flash"})");
  }
  const auto before = models.requests().size();
  EXPECT_EQ(run(*points, {{"scope", "monitor"}}),
            std::unexpected(ToolError::bad_params("vision.locate_points requires query")));
  EXPECT_EQ(run(*points, {{"query", "\n"}, {"scope", "nope"}}),
            std::unexpected(ToolError::bad_params("vision.locate_points: query must be non-empty")));
  EXPECT_EQ(run(*points, {{"query", std::string(401, 'p')}}),
            std::unexpected(ToolError::bad_params("vision.locate_points: query must be \u2264 400 chars")));
  EXPECT_EQ(run(*points, {{"query", "p"}, {"scope", "Desktop"}}),
            std::unexpected(ToolError::bad_params("vision.locate_points scope must be foreground|monitor, got Desktop")));
  EXPECT_EQ(models.requests().size(), before);
  answer(R"({"found": false})");
  EXPECT_TRUE(run(*points, {{"query", std::string(400, 'p')}}));
}

// ---------------------------------------------------------------------------------------------------------------
// vision.see and vision.list_buttons

TEST_F(VisionToolsTest, SeeAsksTheUntrimmedQuestionBriefly) {
  desktop->windowing->set_monitors({{0x1, {0, 0, 2560, 1440}, 96}});
  answer("A settings dialog.");
  log::Capture logs;
  auto r = run(*see, {{"question", "  what is this?\n"}, {"scope", "screen"}});
  ASSERT_TRUE(r) << r.error().text();
  auto req = last_request();
  EXPECT_EQ(req.header("x-goog-api-key"), kToolsPeerKey);
  EXPECT_EQ(req.body,
            R"({"contents":[{"parts":[{"text":"  what is this?\n"},{"inline_data":{"data":")" + sent_image(req) +
                R"(","mime_type":"image/jpeg"}}],"role":"user"}],"generationConfig":{"maxOutputTokens":256,)"
                R"("temperature":0.2,"thinkingConfig":{"thinkingBudget":0}},"systemInstruction":{"parts":[{"text":)"
                R"("You are a precise visual assistant. Answer in ONE or TWO short sentences — the single most useful )"
                R"(fact, no preamble, no caveats, no restating the question. Only produce a list if the user )"
                R"(EXPLICITLY says \"list\" or \"enumerate\"."}]}})");
  EXPECT_EQ(r->summary, "Looked at screen and answered in 0 ms.");
  EXPECT_EQ(r->data.dump(), R"({"description":"A settings dialog.","image_height":720,"image_width":1280,)"
                            R"("latency_ms":0,"model":"gemini-3.5-flash","scope":"monitor"})");
  auto sent = voice::base64::decode(sent_image(req));
  ASSERT_TRUE(sent);
  EXPECT_TRUE(logs.contains("INFO ostrel::actuator::vision: vision.see scope=monitor question_chars=16"));
  EXPECT_TRUE(logs.contains(fmt::format("INFO ostrel::actuator::vision: vision.see done dims=1280x720 payload_kb={} "
                                        "capture_ms=0 total_ms=0 answer_chars=18",
                                        sent->size() / 1024)));
}

TEST_F(VisionToolsTest, SeeLimitsAndScopes) {
  answer("ok");
  std::string limit;
  for (int i = 0; i < 2000; ++i) limit += "\u00fc";  // 2000 characters, 4000 bytes
  struct Case {
    Json params;
    std::optional<std::string> scope;  // the scope used, or the refusal below
    std::string error;
  } cases[] = {
      {Json{{"question", limit}}, "foreground", ""},
      {Json{{"question", limit + "x"}}, std::nullopt, "vision.see: question must be \u2264 2000 chars"},
      {Json{{"question", "   "}}, std::nullopt, "vision.see: question must be non-empty"},
      {Json{{"scope", "monitor"}}, std::nullopt, "vision.see requires question"},
      {Json{{"question", nullptr}}, std::nullopt, "vision.see requires question"},
      {Json{{"question", "q"}, {"scope", 5}}, "foreground", ""},
      {Json{{"question", "q"}, {"scope", "desktop"}}, "monitor", ""},
      {Json{{"question", "q"}, {"scope", "Monitor"}}, std::nullopt,
       "vision.see scope must be foreground|monitor, got Monitor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump().substr(0, 80));
    auto r = run(*see, c.params);
    if (c.scope) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->data["scope"], *c.scope);
      EXPECT_EQ(r->data["image_width"], *c.scope == "monitor" ? 1280 : 640);
    } else {
      EXPECT_EQ(r, std::unexpected(ToolError::bad_params(c.error)));
    }
  }
}

TEST_F(VisionToolsTest, ListButtonsAsksTheListingQuestionInFull) {
  const std::string prose = "Sorry, I can't see any buttons here.";
  answer(prose);
  log::Capture logs;
  auto r = run(*buttons, Json());
  ASSERT_TRUE(r) << r.error().text();
  auto req = last_request();
  EXPECT_EQ(req.body,
            R"({"contents":[{"parts":[{"text":"List every clickable element on this screen — buttons, links, tabs, )"
            R"(menu items, and labelled icons — using their EXACT visible text. Format as bullet points, one per line. )"
            R"(Use the literal text as rendered; do not paraphrase, do not translate, do not invent. If a label is )"
            R"(partial or cut off, mark it with `[...]`. If a control has no visible text (icon-only), describe its )"
            R"(shape briefly in square brackets, e.g. `[gear icon]`. Order top-left to bottom-right. No prose before or )"
            R"(after the list."},{"inline_data":{"data":")" +
                sent_image(req) +
                R"(","mime_type":"image/jpeg"}}],"role":"user"}],"generationConfig":{"maxOutputTokens":2048,)"
                R"("temperature":0.2,"thinkingConfig":{"thinkingBudget":0}},"systemInstruction":{"parts":[{"text":)"
                R"("You are a precise visual assistant. Answer the user's question about the screenshot completely and )"
                R"(concretely. When asked to list or enumerate, list EVERYTHING that matches — never summarize or )"
                R"(truncate the list. No preamble, no closing remarks."}]}})");
  EXPECT_EQ(sent_image(req), newest_screenshot_as_sent());
  EXPECT_EQ(std::string(kListingQuestion).size() - 4, 493u) << "two em dashes of three bytes each";
  EXPECT_EQ(r->summary, "Enumerated screen elements in 0 ms.");
  EXPECT_EQ(r->data.dump(), R"({"elements":"Sorry, I can't see any buttons here.","image_height":480,)"
                            R"("image_width":640,"latency_ms":0,"model":"gemini-3.5-flash","scope":"foreground"})");
  EXPECT_TRUE(logs.contains("INFO ostrel::actuator::vision: vision.list_buttons scope=foreground"));
  EXPECT_TRUE(logs.contains("vision.list_buttons done dims=640x480 payload_kb="));

  r = run(*buttons, {{"scope", "desktop"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data["scope"], "monitor");
  EXPECT_EQ(r->data["image_width"], 1280);
  EXPECT_EQ(r->data["image_height"], 720);
  EXPECT_EQ(run(*buttons, {{"scope", "window"}}),
            std::unexpected(ToolError::bad_params("vision.list_buttons scope must be foreground|monitor, got window")));
}

// ---------------------------------------------------------------------------------------------------------------
// Credentials, the hosted path and the dispatcher's limit

TEST_F(VisionToolsTest, WithoutAKeyOrAccountNoRequestIsMade) {
  testing::write_settings(profile_dir.path(), "   ");
  const std::string text =
      "gemini_api_key not set in ~/.ostrel/settings.toml and no Tamrivo account is signed in \u2014 add a key or sign "
      "in to Tamrivo";
  ASSERT_EQ(text.size(), 121u);
  for (auto* tool : std::initializer_list<tools::Tool*>{see.get(), find.get(), locate.get(), points.get(), buttons.get()}) {
    SCOPED_TRACE(tool->spec().name);
    EXPECT_EQ(run(*tool, {{"query", "q"}, {"question", "q"}}), std::unexpected(ToolError::external(text)));
  }
  EXPECT_TRUE(models.requests().empty());
}

TEST_F(VisionToolsTest, WithoutAKeyTheHostedAccountCarriesTheSameBody) {
  testing::BrokerServer broker;
  broker.llm_reply(ModelServer::gemini_reply(R"({"found": true, "points": [[0, 0], [1000, 1000]]})"));
  testing::write_settings(profile_dir.path(), "",
                          "[account]\nbackend_url = \"" + broker.base_url() + "\"\ndevice_token = \"device-123\"\n");
  auto r = run(*points, {{"query", "the diagonal"}, {"scope", "monitor"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data["points"], Json::parse(R"([{"x":0,"y":0},{"x":1920,"y":1080}])"));
  EXPECT_TRUE(models.requests().empty());
  auto req = broker.wait_request(0);
  ASSERT_TRUE(req);
  EXPECT_EQ(req->target, "/v1/llm");
  EXPECT_EQ(req->header("authorization"), "Bearer device-123");
  auto sent = Json::parse(req->body);
  EXPECT_EQ(sent["model"], "gemini-3.5-flash");
  auto jpeg = voice::base64::decode(sent["payload"]["contents"][0]["parts"][1]["inline_data"]["data"].get<std::string>());
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(sent["payload"].dump(), locating_body(kPointsInstruction, points_prompt("the diagonal"), *jpeg).dump());

  broker.llm_reply(ModelServer::gemini_reply("- OK\n- Cancel"));
  r = run(*buttons, Json::object());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data["elements"], "- OK\n- Cancel");
}

TEST_F(VisionToolsTest, ACallThatOutlivesFifteenSecondsIsCutOffByTheDispatcher) {
  models.gemini(kVisionModel, HttpReply::stalled());
  auto registry = tools::ToolRegistry::make();
  register_tools(*registry);
  world_model::WorldModel world;
  std::promise<realtime_cog::ToolEnvelope> done;
  auto result = done.get_future();
  kit::spawn([](auto registry, auto world, std::promise<realtime_cog::ToolEnvelope>& p) -> kit::Task<void> {
    p.set_value(co_await realtime_cog::dispatch_tool_call(registry, world, "vision.find", R"({"query":"OK"})"));
  }(registry, world, done));
  ASSERT_TRUE(models.wait_request(0)) << "the request is out, held by the peer";
  clock->advance(std::chrono::milliseconds(14999));
  EXPECT_EQ(result.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  auto env = result.get();
  EXPECT_FALSE(env.ok);
  EXPECT_EQ(env.error, "tool vision.find timed out after 15s");
  models.release_stalls();
}

}  // namespace
}  // namespace ostrel::actuator::vision
