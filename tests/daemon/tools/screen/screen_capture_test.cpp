#include <atomic>
#include <fstream>
#include <future>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "platform/platform.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "daemon/tools/files/path_gate.hpp"
#include "daemon/tools/screen/image_file.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"

namespace ostrel::actuator::screen_capture {
namespace {

using platform::Rect;
using platform::sim::ForeignWindow;

platform::sim::WindowLook look_of(std::uint32_t ex_style, bool visible = true, bool minimized = false) {
  platform::sim::WindowLook l;
  l.ex_style = ex_style;
  l.visible = visible;
  l.minimized = minimized;
  return l;
}

class WindowFilterTest : public testing::SimTest {
 protected:
  void add(std::uint64_t hwnd, std::string cls, Rect rect, std::uint32_t ex_style = 0) {
    desktop->windowing->add_window({hwnd, "w", std::move(cls), rect, 100 + static_cast<std::uint32_t>(hwnd), 1});
    desktop->windowing->set_look(hwnd, look_of(ex_style));
  }
};

TEST_F(WindowFilterTest, RefusesHiddenMinimisedOwnAndToolWindows) {
  add(1, "Notepad", {0, 0, 800, 600});
  add(2, "OstrelChalkOverlay", {0, 0, 800, 600});
  add(3, "Palette", {0, 0, 800, 600}, platform::kWsExToolWindow);
  add(4, "Notepad", {0, 0, 800, 600});
  add(5, "Notepad", {0, 0, 800, 600});
  add(6, "ostrelish", {0, 0, 800, 600});
  desktop->windowing->set_look(4, look_of(0, false));
  desktop->windowing->set_look(5, look_of(0, true, true));
  EXPECT_TRUE(is_capturable(1, true));
  EXPECT_FALSE(is_capturable(2, false));
  EXPECT_FALSE(is_capturable(3, false));
  EXPECT_FALSE(is_capturable(4, false));
  EXPECT_FALSE(is_capturable(5, false));
  EXPECT_TRUE(is_capturable(6, true));  // the prefix is compared with its case
  EXPECT_FALSE(is_capturable(99, false));
}

TEST_F(WindowFilterTest, SizeRuleAppliesOnlyWhenAsked) {
  add(1, "Small", {10, 10, 249, 170});  // 239 x 160
  add(2, "Small", {10, 10, 250, 169});  // 240 x 159
  add(3, "Edge", {10, 10, 250, 170});   // 240 x 160
  EXPECT_TRUE(is_capturable(1, false));
  EXPECT_FALSE(is_capturable(1, true));
  EXPECT_FALSE(is_capturable(2, true));
  EXPECT_TRUE(is_capturable(3, true));
}

TEST_F(WindowFilterTest, ForegroundRectFallsBackToTheFirstCapturableWindowInZOrder) {
  desktop->windowing->set_virtual_screen({-1920, 0, 3840, 1080});
  add(1, "OstrelSidecarClass", {0, 0, 400, 900});
  add(2, "Tiny", {0, 0, 100, 100});
  add(3, "Palette", {0, 0, 800, 600}, platform::kWsExToolWindow);
  add(4, "Editor", {-1500, 20, -700, 620});
  add(5, "Browser", {0, 0, 1920, 1040});
  desktop->windowing->switch_foreground(1);
  EXPECT_EQ(foreground_rect(), (CaptureRect{-1500, 20, 800, 600}));
  // A small window in front still counts: the size rule belongs to the fallback alone.
  desktop->windowing->switch_foreground(2);
  EXPECT_EQ(foreground_rect(), (CaptureRect{0, 0, 100, 100}));
  desktop->windowing->set_look(2, look_of(0, true, true));
  EXPECT_EQ(foreground_rect(), (CaptureRect{-1500, 20, 800, 600}));
}

// The picture holds what the monitors show of the window, never more.
TEST_F(WindowFilterTest, ForegroundRectIsClippedToTheScreen) {
  desktop->windowing->set_virtual_screen({-1920, 0, 3840, 1080});
  struct Case {
    Rect window;
    std::expected<CaptureRect, std::string> captured;
  };
  const Case cases[] = {
      {{-2000, -300, 10000, 11700}, CaptureRect{-1920, 0, 3840, 1080}},
      {{1912, -8, 1928, 1048}, CaptureRect{1912, 0, 8, 1048}},
      {{1800, 1000, 2000, 1200}, CaptureRect{1800, 1000, 120, 80}},
      {{1920, 0, 2500, 600}, std::unexpected(std::string("the foreground window lies off the screen"))},
      {{-5000, 5000, -4000, 6000}, std::unexpected(std::string("the foreground window lies off the screen"))},
  };
  std::uint64_t hwnd = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(hwnd);
    add(hwnd, "Big", c.window);
    desktop->windowing->switch_foreground(hwnd++);
    EXPECT_EQ(foreground_rect(), c.captured);
  }
}

TEST_F(WindowFilterTest, NoCapturableWindowAndEmptyRectangles) {
  add(1, "OstrelHudClass", {0, 0, 800, 600});
  desktop->windowing->switch_foreground(1);
  EXPECT_EQ(foreground_rect(), std::unexpected(std::string("no foreground window")));
  add(2, "Flat", {30, 40, 30, 40});
  desktop->windowing->switch_foreground(2);
  EXPECT_EQ(foreground_rect(), (CaptureRect{30, 40, 1, 1}));
}

}  // namespace
}  // namespace ostrel::actuator::screen_capture

namespace ostrel::actuator::screen_capture {
namespace {

namespace fs = std::filesystem;
using tools::Json;
using tools::ToolError;

tools::ToolSpec shot_spec(std::string name) {
  tools::ToolSpec spec;
  spec.name = std::move(name);
  return spec;
}

class ScreenShotTest : public testing::SimTest {
 protected:
  ScreenShotTest() {
    kit::set_clock(clock);
    desktop->windowing->add_window({7, "Editor", "Edit", {100, 50, 740, 530}, 1234, 1});
    desktop->windowing->switch_foreground(7);
    platform::sim::SimElement save;
    save.area = {120, 90, 220, 120};
    desktop->automation->add_element(save);
  }
  ~ScreenShotTest() override { kit::set_clock(kit::system_clock()); }
  tools::ToolResult shoot(const Json& params) { return kit::run_sync(shot.call(params, ctx)); }
  tools::ToolResult ocr(const Json& params) { return kit::run_sync(reader.call(params, ctx)); }
  fs::path screens() const { return state_dir() / "screens"; }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(1'700'000'000'500);
  ScreenShotTool shot{shot_spec("screen.shot")};
  ScreenOcrTool reader{shot_spec("screen.ocr")};
  tools::ToolContext ctx;
};

TEST_F(ScreenShotTest, CapturesTheForegroundWindowAsAPngOfItsSize) {
  for (const Json& params : {Json(), Json{{"scope", nullptr}}, Json{{"scope", 5}}, Json{{"scope", "foreground"}}}) {
    auto r = shoot(params);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->summary, "Saved screenshot 640x480.");
    EXPECT_EQ(r->data["scope"], "foreground");
    EXPECT_EQ(r->data["width"], 640);
    EXPECT_EQ(r->data["height"], 480);
  }
  auto r = shoot({{"scope", "foreground"}});
  auto picture = testing::read_png(r->data["path"].get<std::string>());
  ASSERT_EQ(picture.width, 640);
  ASSERT_EQ(picture.height, 480);
  // Opaque pixels: the title bar, the window, and the element's fill, where the scene put them.
  EXPECT_EQ(picture.pixels[5 * 640 + 5], 0xFF000000u | platform::sim::SimScreen::kTitleBar);
  EXPECT_EQ(picture.pixels[300 * 640 + 300], 0xFF000000u | platform::sim::SimScreen::kWindowFill);
  EXPECT_EQ(picture.pixels[55 * 640 + 50], 0xFF000000u | platform::sim::SimScreen::kElementFill);
  testing::write_png("screen_shot_foreground", picture.pixels, picture.width, picture.height);
}

TEST_F(ScreenShotTest, MonitorScopeAndScopeRefusals) {
  desktop->windowing->set_monitors({{0x2, {-1280, 0, 0, 1024}, 96}, {0x1, {0, 0, 1920, 1080}, 96}});
  auto r = shoot({{"scope", "monitor"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Saved screenshot 1920x1080.");
  EXPECT_EQ(r->data["scope"], "monitor");
  for (const char* bad : {"Monitor", " monitor", "", "screen"}) {
    EXPECT_EQ(shoot({{"scope", bad}}),
              std::unexpected(ToolError::bad_params(std::string("screen.shot scope must be foreground|monitor, got ") + bad)));
  }
}

TEST_F(ScreenShotTest, CaptureFailuresPassTheirTextOn) {
  desktop->windowing->remove_window(7);
  EXPECT_EQ(shoot(Json()), std::unexpected(ToolError::external("no foreground window")));
  desktop->screen->fail_with("BitBlt failed");
  EXPECT_EQ(shoot({{"scope", "monitor"}}), std::unexpected(ToolError::external("BitBlt failed")));
  EXPECT_FALSE(fs::exists(screens()) && !fs::is_empty(screens())) << "no file is written for a failed copy";
}

// Two monitors of different heights leave a gap inside the rectangle around them: a window wholly in it shows on
// no monitor and is not shot; one reaching onto a monitor still is.
TEST_F(ScreenShotTest, AWindowInTheGapBetweenMonitorsIsNotShot) {
  desktop->windowing->set_monitors({{0x41, {0, 0, 1920, 1080}, 96}, {0x42, {1920, 0, 3840, 2160}, 96}});
  desktop->windowing->put_window(7, {300, 1300, 1200, 1900});
  EXPECT_EQ(shoot(Json()), std::unexpected(ToolError::external("the foreground window lies off the screen")));
  EXPECT_FALSE(fs::exists(screens()) && !fs::is_empty(screens())) << "no file is written";
  desktop->windowing->put_window(7, {1500, 1000, 2400, 1600});
  auto r = shoot(Json());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Saved screenshot 900x600.");
}

TEST_F(ScreenShotTest, CaptureHandsBackThePixelsItSaved) {
  auto shot = capture_png_with_pixels("foreground");
  ASSERT_TRUE(shot) << shot.error();
  ASSERT_TRUE(shot->pixels);
  EXPECT_EQ(shot->capture.width, 640u);
  EXPECT_EQ(shot->pixels->width, 640u);
  EXPECT_EQ(shot->pixels->height, 480u);
  auto saved = image_file::decode(shot->capture.path);
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_TRUE(saved->px == shot->pixels->px);

  // A scripted capture stands in for the screen: its file is all there is.
  set_capture_for_tests([](std::string_view) -> std::expected<Capture, std::string> { return Capture{"x.png", 2, 3}; });
  auto scripted = capture_png_with_pixels("monitor");
  set_capture_for_tests({});
  ASSERT_TRUE(scripted);
  EXPECT_EQ(scripted->capture, (Capture{"x.png", 2, 3}));
  EXPECT_FALSE(scripted->pixels);
}

TEST_F(ScreenShotTest, CapturesInOneSecondGetTheirOwnFiles) {
  auto a = capture_png("foreground");
  auto b = capture_png("foreground");
  clock->advance(std::chrono::milliseconds(400));
  auto c = capture_png("foreground");
  clock->advance(std::chrono::milliseconds(200));
  auto d = capture_png("foreground");
  ASSERT_TRUE(a && b && c && d);
  EXPECT_EQ(a->path.filename(), "1700000000.png");
  EXPECT_EQ(b->path.filename(), "1700000000-2.png");
  EXPECT_EQ(c->path.filename(), "1700000000-3.png");
  EXPECT_EQ(d->path.filename(), "1700000001.png");
}

TEST_F(ScreenShotTest, KeepsTheNewestFiftyPngFilesAndLeavesOtherFiles) {
  fs::create_directories(screens());
  const auto base = fs::file_time_type::clock::now() - std::chrono::hours(2);
  for (int i = 0; i < 50; ++i) {
    const auto p = screens() / (std::to_string(i) + (i == 3 ? ".PNG" : ".png"));
    std::ofstream(p) << "x";
    fs::last_write_time(p, base + std::chrono::minutes(i));
  }
  std::ofstream(screens() / "notes.png.bak") << "x";
  std::ofstream(screens() / "old.jpg") << "x";
  fs::last_write_time(screens() / "old.jpg", base - std::chrono::hours(1));
  ASSERT_TRUE(capture_png("foreground"));
  EXPECT_FALSE(fs::exists(screens() / "0.png")) << "the oldest PNG goes";
  EXPECT_TRUE(fs::exists(screens() / "1.png"));
  EXPECT_TRUE(fs::exists(screens() / "notes.png.bak"));
  EXPECT_TRUE(fs::exists(screens() / "old.jpg"));
  EXPECT_EQ(list_png_files(screens()).size(), 50u);
}

// Files dated later than the capture (a clock set back, a copied folder) are newer than the picture just
// written; the capture still keeps its own file and hands out a path that exists.
TEST_F(ScreenShotTest, PruningNeverRemovesTheFileJustWritten) {
  fs::create_directories(screens());
  const auto future = fs::file_time_type::clock::now() + std::chrono::hours(24 * 365);
  for (int i = 0; i < 50; ++i) {
    const auto p = screens() / fmt::format("future-{}.png", i);
    std::ofstream(p) << "x";
    fs::last_write_time(p, future + std::chrono::minutes(i));
  }
  auto shot = capture_png("foreground");
  ASSERT_TRUE(shot) << shot.error();
  EXPECT_TRUE(fs::exists(shot->path)) << shot->path;
  EXPECT_EQ(testing::read_png(shot->path.string()).width, 640);
  EXPECT_FALSE(fs::exists(screens() / "future-0.png")) << "the oldest of the others goes";
  EXPECT_TRUE(fs::exists(screens() / "future-49.png"));
  EXPECT_EQ(list_png_files(screens()).size(), 50u);
}

// Files dated in the future go before any other, and a shot written in the last minute is never pruned.
TEST_F(ScreenShotTest, PruningGoesByTrueDatesAndSparesTheLastMinute) {
  fs::create_directories(screens());
  const auto now = fs::file_time_type::clock::now();
  auto put = [&](const std::string& name, fs::file_time_type when) {
    std::ofstream(screens() / name) << "x";
    fs::last_write_time(screens() / name, when);
  };
  for (int i = 0; i < 49; ++i) put(fmt::format("future-{}.png", i), now + std::chrono::hours(24) + std::chrono::minutes(i));
  put("previous.png", now - std::chrono::seconds(1));
  ASSERT_TRUE(capture_png("foreground"));
  EXPECT_TRUE(fs::exists(screens() / "previous.png")) << "the shot of a second ago stays";
  EXPECT_FALSE(fs::exists(screens() / "future-0.png")) << "a future date goes first";
  EXPECT_EQ(list_png_files(screens()).size(), 50u);

  for (int i = 0; i < 49; ++i) fs::remove(screens() / fmt::format("future-{}.png", i));
  for (int i = 0; i < 55; ++i) put(fmt::format("recent-{}.png", i), now - std::chrono::seconds(30));
  put("old.png", now - std::chrono::minutes(2));
  const std::size_t before = list_png_files(screens()).size();
  ASSERT_TRUE(capture_png("foreground"));
  EXPECT_FALSE(fs::exists(screens() / "old.png")) << "older than a minute";
  EXPECT_EQ(list_png_files(screens()).size(), before) << "the new shot in, the old one out, the recent ones kept";
}

TEST_F(ScreenShotTest, ListingTestsOnlyTheName) {
  fs::create_directories(screens() / "old.png");
  for (const char* name : {"a.png", "B.PNG", "c.Png", ".png", "png", "a.png.bak", "a.pngx", "a.jpg", "a."})
    std::ofstream(screens() / name) << "x";
  std::vector<std::string> names;
  PngListing listing(screens());
  while (auto e = listing.next()) names.push_back(e->path.filename().string());
  std::ranges::sort(names);
  EXPECT_EQ(names, (std::vector<std::string>{"B.PNG", "a.png", "c.Png", "old.png"}));
  EXPECT_EQ(listing.next(), std::nullopt) << "a finished listing stays finished";
  EXPECT_TRUE(list_png_files(screens() / "missing").empty());
}

TEST_F(ScreenShotTest, OcrReadsTheNewestPictureAndCapsItsText) {
  auto first = shoot(Json());
  clock->advance(std::chrono::seconds(1));
  auto second = shoot(Json());
  ASSERT_TRUE(first && second);
  const fs::path newest = second->data["path"].get<std::string>();
  fs::last_write_time(fs::path(first->data["path"].get<std::string>()), fs::file_time_type::clock::now() - std::chrono::hours(1));
  desktop->ocr->set_text(fs::canonical(newest), "File Edit\nSave");
  auto r = ocr(Json::object());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->data["path"], newest.string());
  EXPECT_EQ(r->data["text"], "File Edit\nSave");
  EXPECT_EQ(r->data["lines"], 2);
  EXPECT_EQ(r->summary, fmt::format("OCR'd 2 line(s) in {} ms.", r->data["latency_ms"].get<std::int64_t>()));

  struct Case {
    std::string text;
    std::string shown;
  };
  const std::string euro = "\xE2\x82\xAC";
  const Case cases[] = {
      {std::string(8192, 'a'), std::string(8192, 'a')},
      {std::string(8192, 'a') + "b", std::string(8192, 'a') + "\xE2\x80\xA6"},
      {std::string(8190, 'a') + euro, std::string(8190, 'a') + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) {
    desktop->ocr->set_text(fs::canonical(newest), c.text);
    auto capped = ocr({{"path", newest.string()}});
    ASSERT_TRUE(capped);
    EXPECT_EQ(capped->data["text"], c.shown);
  }
}

// A shot that fails on a full disk, or that its time limit cut off while it was saving, leaves nothing in the
// folder, and the next recognition without a path finds no picture to read.
TEST_F(ScreenShotTest, ACutOffOrFailedShotLeavesNoFile) {
  const auto nothing = std::unexpected(ToolError::bad_params("screen.ocr: no path given and no prior screen.shot found"));
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(screens())) names.push_back(e.path().filename().string());
    return names;
  };
  {
    testing::DiskFullAt full(100);
    auto failed = shoot(Json());
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ToolError::Kind::External) << failed.error().text();
  }
  EXPECT_EQ(entries(), std::vector<std::string>{});
  EXPECT_EQ(ocr(Json::object()), nothing);

  auto registry = tools::ToolRegistry::make();
  tools::register_(*registry, std::make_shared<ScreenShotTool>(shot_spec("screen.shot")));
  world_model::WorldModel world;
  std::atomic<bool> answered{false};
  files::set_before_commit_for_tests([&] {
    // The limit passes while the picture is being saved, and the call is answered meanwhile.
    EXPECT_TRUE(testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(5000)); }));
    clock->advance(std::chrono::milliseconds(5000));
    EXPECT_TRUE(testing::eventually([&] { return answered.load(); }));
  });
  auto answer = std::async(std::launch::async, [&] {
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "screen.shot", "{}"));
    answered = true;
    return env;
  });
  auto env = answer.get();
  files::set_before_commit_for_tests({});
  EXPECT_EQ(env.error, "tool screen.shot timed out after 5s");
  // The abandoned save removes its part file once it sees the call is gone, which may come just after the answer.
  EXPECT_TRUE(testing::eventually([&] { return entries().empty(); })) << ::testing::PrintToString(entries());
  EXPECT_EQ(ocr(Json::object()), nothing);

  auto saved = shoot(Json());
  ASSERT_TRUE(saved) << saved.error().text();
  EXPECT_EQ(entries(), std::vector<std::string>{fs::path(saved->data["path"].get<std::string>()).filename().string()});
}

// A big shot holds its copy and an encoding that takes seconds: a call that has ended makes no copy, and one that
// ends while its picture is being encoded stops the encoding at its next band of rows and writes nothing.
TEST_F(ScreenShotTest, ABigShotForACallThatEndedStopsItsWork) {
  desktop->windowing->set_monitors({{0x1, {0, 0, 4096, 2048}, 96}});
  auto cancel = std::make_shared<std::atomic<bool>>(true);
  files::CallWanted over(cancel);
  const int copies = desktop->screen->copies();
  auto refused = capture_png("monitor", &over);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "screen capture cancelled");
  EXPECT_EQ(desktop->screen->copies(), copies) << "the screen was copied for a call that had ended";

  cancel->store(false);
  files::CallWanted wanted(cancel);
  std::atomic<int> looks{0};
  image_file::set_encode_look_for_tests([&] {
    if (++looks == 2) cancel->store(true);
  });
  auto cut = capture_png("monitor", &wanted);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error(), "screen capture cancelled");
  EXPECT_EQ(looks.load(), 2) << "the encoding went on after its call had ended";
  EXPECT_TRUE(!fs::exists(screens()) || fs::is_empty(screens()));

  cancel->store(false);
  looks = 0;
  image_file::set_encode_look_for_tests([&] { ++looks; });
  auto whole = capture_png("monitor", &wanted);
  image_file::set_encode_look_for_tests({});
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(whole->width, 4096u);
  EXPECT_GT(looks.load(), 10) << "a picture this big is encoded in many bands, each after a look";
}

TEST_F(ScreenShotTest, OcrRefusesWhatLiesOutsideTheScreensFolder) {
  const auto nothing = std::unexpected(ToolError::bad_params("screen.ocr: no path given and no prior screen.shot found"));
  EXPECT_EQ(ocr(Json::object()), nothing);
  fs::create_directories(screens() / "sub");
  std::ofstream(screens() / "a.txt") << "x";
  EXPECT_EQ(ocr({{"path", 3}}), nothing);

  const auto missing = (screens() / "none.png").string();
  EXPECT_EQ(ocr({{"path", missing}}), std::unexpected(ToolError::bad_params("screen.ocr: path does not exist: " + missing)));

  const auto outside = profile_dir.path() / "secret.png";
  std::ofstream(outside) << "x";
  const auto folder = fs::canonical(screens()).string();
  EXPECT_EQ(ocr({{"path", outside.string()}}),
            std::unexpected(ToolError::bad_params("screen.ocr: path must live under " + folder + " — got " +
                                                  outside.string())));
  // A link inside the folder that leads out of it is judged by where it leads, which the answer does not name.
  fs::create_symlink(outside, screens() / "link.png");
  EXPECT_EQ(ocr({{"path", (screens() / "link.png").string()}}),
            std::unexpected(ToolError::bad_params("screen.ocr: path must live under " + folder + " — got " +
                                                  (screens() / "link.png").string())));
  // The folder itself passes the containment test; the recognition then fails.
  desktop->ocr->set_error(fs::canonical(screens()), "The component cannot be found.");
  auto r = ocr({{"path", screens().string()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ToolError::Kind::External);
}

TEST_F(ScreenShotTest, OcrBeforeAnyScreenshotNamesTheFolder) {
  const auto elsewhere = profile_dir.path() / "a.png";
  std::ofstream(elsewhere) << "x";
  EXPECT_EQ(ocr({{"path", elsewhere.string()}}),
            std::unexpected(ToolError::bad_params(fmt::format(
                "screen.ocr: screens dir {} does not exist yet — call screen.shot first", screens().string()))));
}

}  // namespace
}  // namespace ostrel::actuator::screen_capture
