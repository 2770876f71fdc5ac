// Image preparation on real files, question bodies compared whole, requests against a local generateContent
// peer (own key) and a local hosted broker, and the mapping of the model's points to pixels.
#include "daemon/tools/screen/vision.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>

#include "core/bounded_json.hpp"
#include "core/kit/runtime.hpp"
#include "core/log.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/image_file.hpp"

namespace ostrel::actuator::vision {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;

// A picture whose left half is red and right half blue, saved in the format the name's extension gives.
fs::path write_picture(const fs::path& file, std::uint32_t w, std::uint32_t h) {
  image_file::Rgba img;
  img.width = w;
  img.height = h;
  img.px.resize(static_cast<std::size_t>(w) * h * 4);
  for (std::uint32_t y = 0; y < h; ++y)
    for (std::uint32_t x = 0; x < w; ++x) {
      auto* p = &img.px[(static_cast<std::size_t>(y) * w + x) * 4];
      const bool left = x < w / 2;
      p[0] = left ? 220 : 20;
      p[1] = 30;
      p[2] = left ? 20 : 230;
      p[3] = 255;
    }
  EXPECT_TRUE(image_file::save(img, file));
  return file;
}

void write_bytes(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A PNG signature and header chunk claiming the given size, with no pixel data behind it.
std::string png_header_only(std::uint32_t w, std::uint32_t h) {
  std::string s("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16);
  for (std::uint32_t v : {w, h})
    for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  s += std::string("\x08\x06\0\0\0", 5);
  s += std::string("\0\0\0\0", 4);  // checksum, not read before the pixels
  return s;
}

image_file::Rgba decode_jpeg(const std::vector<std::uint8_t>& jpeg, const fs::path& dir) {
  const auto file = dir / "sent.jpg";
  write_bytes(file, std::string_view(reinterpret_cast<const char*>(jpeg.data()), jpeg.size()));
  auto img = image_file::decode(file);
  EXPECT_TRUE(img) << img.error();
  return img ? *img : image_file::Rgba{};
}

TEST(VisionScaling, LongerSideBecomes1280) {
  const struct {
    std::uint32_t w, h, sent_w, sent_h;
  } cases[] = {
      {2560, 1440, 1280, 720}, {1280, 2000, 819, 1280}, {1280, 1280, 1280, 1280}, {5000, 2, 1280, 1},
      {2, 5000, 1, 1280},      {1281, 1, 1280, 1},      {640, 480, 640, 480},     {16384, 16384, 1280, 1280},
      {1920, 1081, 1280, 721},  // 1081 × (1280 ÷ 1920) = 720.67
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h);
    EXPECT_EQ(scaled_size(c.w, c.h), std::pair(c.sent_w, c.sent_h));
  }
}

class VisionPrepare : public testing::SimTest {};

TEST_F(VisionPrepare, FilesBecomeJpegsOfTheScaledSize) {
  const struct {
    const char* name;
    std::uint32_t w, h, sent_w, sent_h;
  } cases[] = {
      {"wide.png", 2560, 1440, 1280, 720},
      {"tall.PNG", 1280, 2000, 819, 1280},
      {"square.jpg", 1280, 1280, 1280, 1280},
      {"strip.bmp", 5000, 2, 1280, 1},
      {"small.jpeg", 300, 200, 300, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto file = write_picture(profile_dir.path() / c.name, c.w, c.h);
    auto prepared = prepare_image(file);
    ASSERT_TRUE(prepared) << prepared.error().message;
    EXPECT_EQ(prepared->width, c.sent_w);
    EXPECT_EQ(prepared->height, c.sent_h);
    ASSERT_GT(prepared->jpeg.size(), 2u);
    EXPECT_EQ(prepared->jpeg[0], 0xFF);
    EXPECT_EQ(prepared->jpeg[1], 0xD8);
    const auto sent = decode_jpeg(prepared->jpeg, profile_dir.path());
    EXPECT_EQ(sent.width, c.sent_w);
    EXPECT_EQ(sent.height, c.sent_h);
    // The left edge stays red and the right edge blue through scaling and encoding.
    const std::size_t row = sent.height / 2 * static_cast<std::size_t>(sent.width);
    const auto* left = &sent.px[row * 4];
    const auto* right = &sent.px[(row + sent.width - 1) * 4];
    EXPECT_GT(left[0], 150);
    EXPECT_LT(left[2], 100);
    EXPECT_GT(right[2], 150);
    EXPECT_LT(right[0], 100);

    auto saved = prepare_saved_image(file);
    ASSERT_TRUE(saved) << saved.error();
    EXPECT_EQ(saved->jpeg, prepared->jpeg);
    EXPECT_EQ(std::tuple(saved->width, saved->height, saved->original_width, saved->original_height),
              std::tuple(c.sent_w, c.sent_h, c.w, c.h));
  }
}

TEST_F(VisionPrepare, RefusalsNameTheOpenStep) {
  const auto dir = profile_dir.path();
  write_bytes(dir / "notes.txt", "hello");
  write_bytes(dir / "broken.png", "\x89PNG\r\n\x1a\n garbage");
  write_bytes(dir / "wide.png", png_header_only(20000, 10));
  write_bytes(dir / "huge.png", png_header_only(10001, 10001));
  write_bytes(dir / "edge.png", png_header_only(16384, 6103));  // 99.99 megapixels: decoded, and found truncated
  const std::string limit = "above the limit of 16384 pixels a side and 100 megapixels";
  const struct {
    fs::path file;
    std::string reason;  // the decoder's text, or its start when it ends in "…"
  } cases[] = {
      {dir / "notes.txt", "the file extension \"txt\" names no image format"},
      {dir / "missing.png", "cannot read the file"},
      {dir / "broken.png", "…"},
      {dir / "wide.png", "the image is 20000x10 pixels, " + limit},
      {dir / "huge.png", "the image is 10001x10001 pixels, " + limit},
      {dir / "edge.png", "…"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.string());
    auto prepared = prepare_image(c.file);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind, IoError::Kind::Other);
    auto saved = prepare_saved_image(c.file);
    ASSERT_FALSE(saved);
    if (c.reason.ends_with("…")) {
      EXPECT_TRUE(prepared.error().message.starts_with("image::open: ")) << prepared.error().message;
      EXPECT_EQ(saved.error(), "open " + c.file.string() + ": " + prepared.error().message.substr(13));
      EXPECT_EQ(prepared.error().message.find("megapixels"), std::string::npos) << "within the limits";
    } else {
      EXPECT_EQ(prepared.error().message, "image::open: " + c.reason);
      EXPECT_EQ(saved.error(), "open " + c.file.string() + ": " + c.reason);
    }
  }
}

TEST(VisionQuestion, BodiesAreExact) {
  EXPECT_EQ(FULL_INSTRUCTION.size(), 247u);
  EXPECT_EQ(BRIEF_INSTRUCTION.size(), 228u);
  const std::vector<std::uint8_t> jpeg{0xFF, 0xD8, 0xFF, 0xE0};
  EXPECT_EQ(question_body("what is \"this\"?", jpeg, true).dump(),
            "{\"contents\":[{\"parts\":[{\"text\":\"what is \\\"this\\\"?\"},{\"inline_data\":{\"data\":\"/9j/4A==\","
            "\"mime_type\":\"image/jpeg\"}}],\"role\":\"user\"}],\"generationConfig\":{\"maxOutputTokens\":256,"
            "\"temperature\":0.2,\"thinkingConfig\":{\"thinkingBudget\":0}},\"systemInstruction\":{\"parts\":[{\"text\":"
            "\"You are a precise visual assistant. Answer in ONE or TWO short sentences \u2014 the single most useful "
            "fact, no preamble, no caveats, no restating the question. Only produce a list if the user EXPLICITLY says "
            "\\\"list\\\" or \\\"enumerate\\\".\"}]}}");
  EXPECT_EQ(question_body("  list buttons ", {}, false).dump(),
            "{\"contents\":[{\"parts\":[{\"text\":\"  list buttons \"},{\"inline_data\":{\"data\":\"\",\"mime_type\":"
            "\"image/jpeg\"}}],\"role\":\"user\"}],\"generationConfig\":{\"maxOutputTokens\":2048,\"temperature\":0.2,"
            "\"thinkingConfig\":{\"thinkingBudget\":0}},\"systemInstruction\":{\"parts\":[{\"text\":\"You are a precise "
            "visual assistant. Answer the user's question about the screenshot completely and concretely. When asked "
            "to list or enumerate, list EVERYTHING that matches \u2014 never summarize or truncate the list. No "
            "preamble, no closing remarks.\"}]}}");
}

class VisionRequest : public testing::SimTest {
 protected:
  // The TLS library loads its configuration once per process; on the main thread its per-thread state is
  // released at exit, on a pool thread it would be reported as leaked.
  static void SetUpTestSuite() { curl_global_init(CURL_GLOBAL_DEFAULT); }
  VisionRequest() { set_gemini_origin_for_tests(models.base_url()); }
  ~VisionRequest() override { set_gemini_origin_for_tests({}); }
  void own_key(const std::string& key = " \tvision-key ") { testing::write_settings(profile_dir.path(), key); }
  void hosted() {
    testing::write_settings(profile_dir.path(), "   ",
                            "[account]\nbackend_url = \"" + broker.base_url() + "/\"\ndevice_token = \"dev-token\"\n");
  }
  std::expected<std::string, std::string> ask(std::string question, bool brief = false) {
    return kit::run_sync(ask_image(std::move(question), kJpeg, brief));
  }
  std::expected<Json, std::string> send(Json body) { return kit::run_sync(gemini_request(std::move(body))); }
  const std::string path = testing::ModelServer::gemini_path(kVisionModel);
  const std::vector<std::uint8_t> kJpeg{0xFF, 0xD8, 0x01, 0x02, 0x03};
  testing::ModelServer models;
  testing::BrokerServer broker;
  log::Capture logs;
};

TEST_F(VisionRequest, OwnKeyGoesStraightToTheModel) {
  own_key();
  // The peer answers only the right key.
  models.route(path, [](const testing::HttpRequest& r) {
    if (r.header("x-goog-api-key") != "vision-key") return testing::HttpReply::text(403, "bad key");
    return testing::ModelServer::gemini_reply("```json\n{\"a\": 1}\n``` and prose");
  });
  auto answer = ask("Which buttons?", true);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "```json\n{\"a\": 1}\n``` and prose") << "the answer comes back as the model wrote it";
  ASSERT_EQ(models.requests().size(), 1u);
  const auto sent = models.requests()[0];
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1beta/models/gemini-3.5-flash:generateContent");
  EXPECT_EQ(sent.header("content-type"), "application/json");
  EXPECT_EQ(sent.body, question_body("Which buttons?", kJpeg, true).dump());
  EXPECT_FALSE(sent.has_header("authorization"));

  // Any body goes out unchanged and the reply comes back whole.
  const Json own{{"contents", Json::array()}, {"generationConfig", {{"temperature", 0.0}}}};
  models.route(path, testing::HttpReply::json(Json{{"candidates", Json::array()}, {"usage", 7}}));
  auto reply = send(own);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(*reply, (Json{{"candidates", Json::array()}, {"usage", 7}}));
  EXPECT_EQ(models.requests()[1].body, "{\"contents\":[],\"generationConfig\":{\"temperature\":0.0}}");
  EXPECT_EQ(ask("q").error(), "gemini response missing candidates[0]");
  EXPECT_TRUE(broker.requests().empty());
}

TEST_F(VisionRequest, FailuresOfTheDirectRequest) {
  own_key();
  const std::string long_body(2000, 'x');
  const std::string exact(600, 'y');
  const std::string split = std::string(599, 'z') + "\u00e9tc";  // the two-byte character spans bytes 600 and 601
  const struct {
    const char* name;
    testing::HttpReply reply;
    std::string text;
  } cases[] = {
      {"429 with a long body", testing::HttpReply::text(429, long_body),
       "gemini http 429 Too Many Requests: " + long_body.substr(0, 600) + "\u2026"},
      {"body of exactly 600 bytes", testing::HttpReply::text(503, exact), "gemini http 503 Service Unavailable: " + exact},
      {"character across byte 600", testing::HttpReply::text(400, split),
       "gemini http 400 Bad Request: " + std::string(599, 'z') + "\u2026"},
      {"empty failure body", testing::HttpReply::text(404, ""), "gemini http 404 Not Found: "},
      {"unknown status keeps the peer's phrase", testing::HttpReply::text(599, "odd").with_reason("Odd Thing"),
       "gemini http 599 Odd Thing: odd"},
      {"200 that is not JSON", testing::HttpReply::raw("<html>hi</html>"),
       "parse json: " + bounded_json::parse("<html>hi</html>").error().text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    models.route(path, c.reply);
    auto r = send(Json{{"q", 1}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.text);
    EXPECT_EQ(ask("q").error(), c.text) << "the question passes the text on unchanged";
  }
  EXPECT_FALSE(logs.contains("WARN")) << "an answer, even a failing one, is no failed POST";
}

TEST_F(VisionRequest, UnsentRequestsAreLoggedAndReported) {
  own_key();
  set_gemini_origin_for_tests("http://127.0.0.1:1");
  auto r = send(Json::object());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("gemini request failed: ")) << r.error();
  EXPECT_TRUE(logs.contains("WARN ostrel::actuator::vision: gemini POST failed: ")) << ::testing::PrintToString(logs.lines());

  // A line break in the key would add a header of its own: nothing is sent.
  set_gemini_origin_for_tests(models.base_url());
  own_key("vision-key\\r\\nX-Injected: 1");  // TOML escapes: the loaded key holds the line break
  r = send(Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "gemini request failed: the API key holds control characters and cannot be sent");
  EXPECT_TRUE(models.requests().empty());
}

TEST_F(VisionRequest, WithoutKeyTheBrokerCarriesTheSameBody) {
  hosted();
  broker.llm_reply(testing::ModelServer::gemini_reply("Three buttons: OK, Cancel, Help."));
  auto answer = ask("list the buttons");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(*answer, "Three buttons: OK, Cancel, Help.");
  ASSERT_EQ(broker.requests().size(), 1u);
  const auto sent = broker.requests()[0];
  EXPECT_EQ(sent.target, "/v1/llm");
  EXPECT_EQ(sent.header("authorization"), "Bearer dev-token");
  EXPECT_EQ(sent.body,
            "{\"model\":\"gemini-3.5-flash\",\"payload\":" + question_body("list the buttons", kJpeg, false).dump() + "}");
  EXPECT_TRUE(models.requests().empty()) << "the hosted path does not reach the model service";

  broker.llm_reply(testing::HttpReply::text(502, "upstream down"));
  auto failed = ask("again");
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("hosted vision proxy failed: broker request failed: ")) << failed.error();
  EXPECT_TRUE(logs.contains("WARN ostrel::actuator::vision: " + failed.error())) << ::testing::PrintToString(logs.lines());
}

TEST_F(VisionRequest, NoKeyAndNoAccount) {
  // A key of blanks counts as none; without a device token there is no hosted access either.
  testing::write_settings(profile_dir.path(), " \t ");
  auto r = send(Json::object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "gemini_api_key not set in ~/.ostrel/settings.toml and no Tamrivo account is signed in \u2014 add a key or "
            "sign in to Tamrivo");
  EXPECT_EQ(r.error().size(), 121u);
  EXPECT_EQ(ask("q").error(), r.error());
  EXPECT_TRUE(models.requests().empty());
  EXPECT_TRUE(broker.requests().empty());

  // The settings are read at every request: a key written now counts at once.
  own_key();
  models.gemini(kVisionModel, testing::ModelServer::gemini_reply("now"));
  EXPECT_EQ(ask("q"), "now");
}

TEST(VisionPoints, PointRuleAndScreenMapping) {
  const struct {
    std::int32_t y, x;
    CaptureArea area;
    std::int32_t px, py;
  } cases[] = {
      {250, 750, {0, 0, 1920, 1080}, 1440, 270},
      {0, 0, {-1920, -200, 1920, 1080}, -1920, -200},
      {1000, 1000, {-1920, -200, 1920, 1080}, 0, 880},
      {1200, -5, {100, 50, 800, 600}, 100, 650},   // limited to 0..1000 first
      {500, 500, {0, 0, 3, 5}, 2, 3},              // 1.5 and 2.5 round away from zero
      {1, 1, {0, 0, 1000, 1000}, 1, 1},
      {999, 333, {10, 20, 1, 1}, 10, 21},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.y << "," << c.x);
    EXPECT_EQ(to_screen_pixels({{c.y, c.x}}, c.area), Json::parse(fmt::format(R"([{{"x":{},"y":{}}}])", c.px, c.py)));
  }
  EXPECT_EQ(to_screen_pixels({}, {0, 0, 1920, 1080}), Json::array());
  EXPECT_EQ(to_screen_pixels({{100, 200}, {900, 800}}, {0, 0, 1000, 500}).dump(),
            R"([{"x":200,"y":50},{"x":800,"y":450}])");

  EXPECT_EQ(point_rule(500, 7, 0), 4);  // 3.5
  EXPECT_EQ(point_rule(-3, 1920, 40), 40);
  EXPECT_EQ(point_rule(std::numeric_limits<std::int64_t>::max(), 1920, 0), 1920);
  constexpr auto kMax = std::numeric_limits<std::int32_t>::max();
  EXPECT_EQ(point_rule(1000, std::numeric_limits<std::uint32_t>::max(), kMax), kMax) << "saturates";
  EXPECT_EQ(point_rule(0, 10, std::numeric_limits<std::int32_t>::min()), std::numeric_limits<std::int32_t>::min());
  // Past the 32-bit range the point is still held inside the area.
  EXPECT_EQ(to_screen_pixels({{1000, 1000}}, {kMax - 5, 0, 100, 10}).dump(), R"([{"x":2147483647,"y":10}])");
}

}  // namespace
}  // namespace ostrel::actuator::vision
