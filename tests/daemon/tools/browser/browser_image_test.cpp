// browser.save_image: the byte rules on their own, and the whole tool against a headless Chromium showing pages
// of a local server, with the images downloaded from a second server reached through the web guard.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/files.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/browser/browser.hpp"
#include "daemon/tools/browser/browser_image.hpp"
#include "daemon/tools/browser/web.hpp"

namespace ostrel::actuator::browser {
namespace {

namespace fs = std::filesystem;
using ostrel::testing::HttpReply;
using ostrel::testing::HttpServer;

TEST(ImageBytes, StrictBase64) {
  EXPECT_EQ(decode_base64_strict("aGVsbG8="), "hello");
  EXPECT_EQ(decode_base64_strict("aGVsbG8h"), "hello!");
  EXPECT_EQ(decode_base64_strict("aGk="), "hi");
  EXPECT_EQ(decode_base64_strict("aA=="), "h");
  EXPECT_EQ(decode_base64_strict(""), "");
  EXPECT_EQ(decode_base64_strict("+/+/"), "\xfb\xff\xbf");
  for (const char* bad : {"aGVsbG8", "aGVsbG8=\n", "aGVs\nbG8=", "aGVsbG8==", "aA=", "aB==", "aGk", "a===",
                          "aGVs bG8=", "aG=sbG8=", "aGVsbG8-", "aGVsbG8_"})
    EXPECT_FALSE(decode_base64_strict(bad)) << bad;
}

TEST(ImageBytes, FormatTableInOrder) {
  using namespace std::string_literals;
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"\x89PNG\r\n\x1a\n", "png"},
      {"\xFF\xD8", "jpg"},
      {"\xFF\xD8\xFF\xE0", "jpg"},
      {"GIF89a", "gif"},
      {"RIFF\x10\0\0\0WEBPVP8 "s, "webp"},
      {"RIFF\x10\0\0\0WEBP"s, "webp"},
      {"RIFF\x10\0\0\0WEB"s, std::nullopt},
      {"BM", "bmp"},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", "svg"},
      {"<?xml version='1.0'?><note/>", "svg"},
      {"<?xm", std::nullopt},
      {"\x89PN", std::nullopt},
      {"\xFF", std::nullopt},
      {"", std::nullopt},
      {"<!doctype html><html></html>", std::nullopt},
      {"BMx\x89PNG", "bmp"},
  };
  for (const auto& [bytes, ext] : cases) EXPECT_EQ(sniff_image(bytes), ext) << bytes;
}

TEST(ImageBytes, StoreKeepsEarlierSavesAndLeavesNoPartialFile) {
  ostrel::testing::TempDir dir;
  const fs::path target = dir.path() / "new" / "deeper" / "web_100.png";
  EXPECT_EQ(store_image(target, "one", false, ImageRights::Usual), target);
  EXPECT_EQ(store_image(target, "two", false, ImageRights::Usual), dir.path() / "new" / "deeper" / "web_100_2.png");
  EXPECT_EQ(store_image(target, "three", false, ImageRights::Usual), dir.path() / "new" / "deeper" / "web_100_3.png");
  EXPECT_EQ(ostrel::testing::read_file(target), "one");
  EXPECT_EQ(store_image(target, "four", true, ImageRights::Usual), target);
  EXPECT_EQ(ostrel::testing::read_file(target), "four");
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(target.parent_path())) files += e.path().extension() != ".part";
  EXPECT_EQ(files, 3u);
  EXPECT_EQ(std::distance(fs::directory_iterator(target.parent_path()), fs::directory_iterator()), 3);

  ostrel::testing::write_file(dir.path() / "file", "x");
  auto r = store_image(dir.path() / "file" / "a.png", "x", false, ImageRights::Usual);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), fmt::format("create {}: Not a directory", (dir.path() / "file").string()));

  fs::create_directory(dir.path() / "taken.png");  // a folder where the file should go
  r = store_image(dir.path() / "taken.png", "x", true, ImageRights::Usual);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("write " + (dir.path() / "taken.png").string() + ": ")) << r.error().text();
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 3) << "no .part left";
}

// A 1x1 PNG.
const std::string kPng = decode_base64_strict(
                             "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==")
                             .value();
const std::string kPngB64 =
    "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";

HttpReply bytes_reply(std::string body, std::string type) {
  HttpReply r = HttpReply::raw(std::move(body));
  r.content_type = std::move(type);
  return r;
}

// One Chromium and a page server (127.0.0.1) for the suite; the images live on 127.0.0.2 under the name
// img.test, which only the guard's test network resolves. Chromium cannot load them, but a sized box keeps its
// layout and its source, which is all the picking script reads.
class SaveImage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pages = new HttpServer;
    images = new HttpServer("127.0.0.2");
    loopback = new HttpServer;
  }
  static void TearDownTestSuite() {
    delete pages;
    delete images;
    delete loopback;
  }

  void SetUp() override {
    ASSERT_EQ(ostrel::testing::use_shared_chromium(), "") << "the browser tests need a headless Chromium";
    web::TestNetwork n;
    n.names = {{"img.test", {boost::asio::ip::make_address("127.0.0.2")}}};
    n.reachable = boost::asio::ip::make_address_v4("127.0.0.2");
    net = std::make_unique<web::ScopedTestNetwork>(std::move(n));
  }
  void TearDown() override {
    ostrel::testing::forget_browser_connections();
    browser::testing::reset();
  }

  static std::string img(std::string_view path) { return fmt::format("http://img.test:{}{}", images->port(), path); }
  static std::string box(std::string src, int w, int h, std::string alt = "", std::string extra = "") {
    return fmt::format("<img src=\"{}\" alt=\"{}\" {} style=\"display:inline-block;width:{}px;height:{}px\">", src,
                       alt, extra, w, h);
  }
  // Shows `body` in the active tab.
  void show(std::string body) {
    const std::string path = fmt::format("/page{}", ++page_no);
    HttpReply r = HttpReply::raw("<!doctype html><html><body>" + body + "</body></html>");
    r.content_type = "text/html; charset=utf-8";
    pages->route(path, r);
    auto went = ostrel::testing::call_browser_tool("browser.goto", {{"url", pages->base_url() + path}});
    ASSERT_TRUE(went) << went.error().text();
  }
  tools::ToolResult save(Json params = Json::object()) {
    return ostrel::testing::call_browser_tool("browser.save_image", params);
  }

  ostrel::testing::TempDir home;
  ostrel::testing::ScopedEnv env{"USERPROFILE", home.path().c_str()};
  std::unique_ptr<web::ScopedTestNetwork> net;
  int page_no = 0;
  static inline HttpServer* pages = nullptr;
  static inline HttpServer* images = nullptr;
  static inline HttpServer* loopback = nullptr;
};

TEST_F(SaveImage, LargestImageIsDownloadedThroughTheGuard) {
  images->route("/big.png", bytes_reply(kPng, "image/png"));
  // A PNG signature followed by zero bytes: long enough that the reported source is cut.
  const std::string long_png = "data:image/png;base64,iVBORw0K" + std::string(400, 'A');
  show(box(long_png, 100, 100, "small") + box(img("/big.png"), 300, 200, "Big Cat") +
       box(img("/bigger-but-tiny.png"), 40, 60) + box(img("/same-area.png"), 200, 300));
  auto r = save();
  ASSERT_TRUE(r) << r.error().text();
  const fs::path path = r->data["path"].get<std::string>();
  EXPECT_EQ(path.parent_path(), home.path() / ".ostrel" / "media");
  EXPECT_TRUE(path.filename().string().starts_with("web_") && path.extension() == ".png") << path;
  EXPECT_EQ(ostrel::testing::read_file(path), kPng);
  EXPECT_EQ(r->summary, fmt::format("Saved 300x200 image to {}.", path.string()));
  EXPECT_EQ(r->data["src"], img("/big.png"));
  EXPECT_EQ(r->data["alt"], "Big Cat");
  EXPECT_EQ(r->data["width"], 300);
  EXPECT_EQ(r->data["height"], 200);
  EXPECT_EQ(r->data["bytes"], kPng.size());
  const auto got = images->requests();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Tamrivo/1.0");

  EXPECT_EQ(ostrel::testing::verify_browser_tool("browser.save_image", *r).kind, tools::Verification::Kind::Passed);
  // A second save in the same second keeps the first file.
  auto again = save();
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(fs::exists(again->data["path"].get<std::string>()));
  fs::remove(path);
  const auto gone = ostrel::testing::verify_browser_tool("browser.save_image", *r);
  EXPECT_EQ(gone.kind, tools::Verification::Kind::Failed);
  EXPECT_EQ(gone.message, "saved image missing or empty: " + path.string());

  // The filters, given in capitals, match lower-cased sources and alt texts.
  r = save({{"alt_contains", "  SMALL "}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data["width"], 100);
  EXPECT_EQ(r->data["src"], long_png.substr(0, 300)) << "the source is cut to 300 characters";
  r = save({{"url_contains", "DATA:IMAGE"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->data["width"], 100);
  r = save({{"url_contains", "nothing-like-this"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "No matching image is rendered in this tab — scroll or click so the image is visible, loosen the "
            "filters, or pick the right tab via browser.tabs.list.");
}

// The rights of a file or folder in octal.
std::string rights_of(const fs::path& p) {
  return fmt::format("{:o}", static_cast<unsigned>(fs::status(p).permissions()) & 0777);
}

TEST_F(SaveImage, SrcsetChoiceAndOutPath) {
  // Under the usual mask a file in the user's folders is readable by others; one in the state folder is not.
  const mode_t old_mask = ::umask(022);
  images->route("/chosen.gif", bytes_reply("GIF89a-bytes", "image/gif"));
  show(box(img("/plain.png"), 120, 120, "", "srcset=\"" + img("/chosen.gif") + " 300w\" sizes=\"120px\""));
  auto r = save({{"out_path", "  " + (home.path() / "Pictures" / "new" / "cat.gif").string() + " "}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data["src"], img("/chosen.gif"));
  EXPECT_EQ(r->data["path"], (home.path() / "Pictures" / "new" / "cat.gif").string());
  EXPECT_EQ(ostrel::testing::read_file(home.path() / "Pictures" / "new" / "cat.gif"), "GIF89a-bytes");
  EXPECT_EQ(rights_of(home.path() / "Pictures" / "new"), "755");
  EXPECT_EQ(rights_of(home.path() / "Pictures" / "new" / "cat.gif"), "644");

  // A value of several megabytes (a large data: URI) comes back whole over DevTools.
  show(box("data:image/png;base64,iVBORw0K" + std::string(4'000'000, 'A'), 150, 150));
  r = save();
  ::umask(old_mask);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data["bytes"], 6u + 3'000'000u);
  EXPECT_EQ(fs::file_size(r->data["path"].get<std::string>()), 6u + 3'000'000u);
  EXPECT_EQ(rights_of(home.path() / ".ostrel"), "700");
  EXPECT_EQ(rights_of(home.path() / ".ostrel" / "media"), "700");
  EXPECT_EQ(rights_of(r->data["path"].get<std::string>()), "600");

  // Outside the user's folders: the guard's own refusal, and nothing written.
  r = save({{"out_path", "/etc/ostrel-cat.gif"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), tools::ToolError::Kind::BadParams);
  EXPECT_FALSE(fs::exists("/etc/ostrel-cat.gif"));

  // A file stands where a folder of the chosen path should be made.
  ostrel::testing::write_file(home.path() / "Pictures" / "plain", "x");
  r = save({{"out_path", (home.path() / "Pictures" / "plain" / "deeper" / "cat.gif").string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tools::ToolError::external(fmt::format(
                           "create {}: Not a directory", (home.path() / "Pictures" / "plain" / "deeper").string())));
}

// A path the model chose is written through the file tools' gate: a pipe there is refused without waiting, a hard
// link to a file outside keeps that file as it was, a NUL is refused, and a folder swapped with a link to outside
// over and over never leads the write out of the user's folders.
TEST_F(SaveImage, AChosenPathGoesThroughTheFileGate) {
  images->route("/cat.png", bytes_reply(kPng, "image/png"));
  show(box(img("/cat.png"), 120, 120));
  ostrel::testing::TempDir outside;
  const auto pictures = home.path() / "Pictures";
  ostrel::testing::write_file(outside.path() / "theirs.png", "OUTSIDE");
  ostrel::testing::write_file(pictures / "race" / "keep.png", "inside");
  fs::create_hard_link(outside.path() / "theirs.png", pictures / "hard.png");
  ASSERT_EQ(::mkfifo((pictures / "pipe.png").c_str(), 0600), 0);
  fs::create_directory_symlink(outside.path(), pictures / "race_alt");

  auto r = save({{"out_path", (pictures / "pipe.png").string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tools::ToolError::external("write: pipe.png is not a regular file"));
  r = save({{"out_path", (pictures / "a.png").string() + std::string(1, '\0') + ".png"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tools::ToolError::bad_params("path contains NUL"));
  // A name with other hard links keeps them: saving over it would change a file that may lie outside.
  r = save({{"out_path", (pictures / "hard.png").string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), tools::ToolError::external("write: hard.png has more than one hard link, and its other names "
                                                  "may lie outside your user folders"));
  EXPECT_EQ(fs::hard_link_count(pictures / "hard.png"), 2u);
  EXPECT_EQ(ostrel::testing::read_file(outside.path() / "theirs.png"), "OUTSIDE");
  {
    ostrel::testing::NameSwapper swapper(pictures / "race", pictures / "race_alt");
    for (int i = 0; i < 20; ++i) save({{"out_path", (pictures / "race" / fmt::format("s{}.png", i)).string()}});
    EXPECT_GT(swapper.swaps(), 0u);
  }
  std::vector<std::string> there;
  for (const auto& e : fs::directory_iterator(outside.path())) there.push_back(e.path().filename().string());
  EXPECT_EQ(there, std::vector<std::string>{"theirs.png"});
  EXPECT_EQ(ostrel::testing::read_file(outside.path() / "theirs.png"), "OUTSIDE");
}

TEST_F(SaveImage, EachFailureHasItsText) {
  images->route("/page.png", bytes_reply("<!doctype html><p>sign in</p>", "text/html"));
  images->route("/missing.png", HttpReply::text(404, "gone"));
  images->route("/away.png", HttpReply::redirect(loopback->base_url() + "/secret.png"));
  images->route("/huge.png", bytes_reply("\x89PNG" + std::string(kImageCap - 3, 'x'), "image/png"));
  images->route("/at-cap.png", bytes_reply("\x89PNG" + std::string(kImageCap - 4, 'x'), "image/png"));
  loopback->route("/secret.png", bytes_reply(kPng, "image/png"));
  const std::pair<std::string, std::string> cases[] = {
      {"data:image/svg+xml,%3Csvg%20xmlns%3D%22http%3A%2F%2Fwww.w3.org%2F2000%2Fsvg%22%2F%3E",
       "unsupported data: URI (not base64-encoded)"},
      {"data:image/png;base64," + kPngB64.substr(0, kPngB64.size() - 2), "data URI decode: "},
      {"data:image/png;base64," + kPngB64.substr(0, 20) + "%0A" + kPngB64.substr(20), "data URI decode: "},
      {"data:text/plain;base64,aGVsbG8h",
       "The downloaded bytes are not a recognised image format (the site may block direct downloads). Try a "
       "different image or source."},
      {img("/page.png"),
       "The downloaded bytes are not a recognised image format (the site may block direct downloads). Try a "
       "different image or source."},
      {img("/missing.png"), "download: HTTP 404"},
      {img("/away.png"), "blocked private IP literal: 127.0.0.1"},
      {fmt::format("http://127.0.0.1:{}/secret.png", loopback->port()), "blocked private IP literal: 127.0.0.1"},
      {img("/huge.png"), "image exceeds the 25 MB cap"},
  };
  for (const auto& [src, text] : cases) {
    SCOPED_TRACE(src.substr(0, 80));
    show(box(src, 100, 100));
    auto r = save();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), tools::ToolError::Kind::External);
    EXPECT_TRUE(r.error().message().starts_with(text)) << r.error().text();
  }
  // Chromium itself loads the page's loopback image; the tool never does.
  for (const auto& req : loopback->requests())
    EXPECT_NE(req.header("user-agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) Tamrivo/1.0") << req.target;
  EXPECT_FALSE(fs::exists(home.path() / ".ostrel" / "media")) << "no failure writes anything";

  show("<img id=b style=\"display:inline-block;width:100px;height:100px\"><script>document.getElementById('b').src = "
       "URL.createObjectURL(new Blob(['x'], {type: 'image/png'}));</script>");
  auto r = save();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "unsupported image URL scheme \"blob:\"");

  show(box(img("/at-cap.png"), 100, 100));
  r = save();
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data["bytes"], kImageCap);
}

}  // namespace
}  // namespace ostrel::actuator::browser
