// The stand-in screen's scaled capture: HALFTONE area averaging, off-monitor black, and the GDI step that fails.
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/image_file.hpp"

namespace ostrel::platform::sim {
namespace {

class SimScreenScaling : public testing::SimTest {
 protected:
  // A window at (0, 0) whose content picture is `w` x `h` grey pixels of value `grey(x, y)`, in front.
  template <class F>
  void show_grey(std::int32_t w, std::int32_t h, F grey) {
    actuator::image_file::Rgba img;
    img.width = static_cast<std::uint32_t>(w);
    img.height = static_cast<std::uint32_t>(h);
    for (std::int32_t y = 0; y < h; ++y)
      for (std::int32_t x = 0; x < w; ++x) {
        const auto v = static_cast<std::uint8_t>(grey(x, y));
        img.px.insert(img.px.end(), {v, v, v, 255});
      }
    const auto file = profile_dir.path() / "content.png";
    ASSERT_TRUE(actuator::image_file::save(img, file));
    desktop->windowing->add_window({7, "Board", "Board", {0, 0, w, h}, 700, 1});
    WindowLook look;
    look.content = file.string();
    desktop->windowing->set_look(7, look);
  }
  // The blue channel of each output pixel; checks that the three colour bytes agree and the fourth is 0.
  std::vector<int> greys(const std::vector<std::uint8_t>& bgrx) {
    std::vector<int> out;
    for (std::size_t i = 0; i + 3 < bgrx.size(); i += 4) {
      EXPECT_EQ(bgrx[i], bgrx[i + 1]);
      EXPECT_EQ(bgrx[i], bgrx[i + 2]);
      EXPECT_EQ(bgrx[i + 3], 0);
      out.push_back(bgrx[i]);
    }
    return out;
  }
};

TEST_F(SimScreenScaling, EachOutputPixelAveragesTheAreaItCovers) {
  // A pixel checkerboard halved reads as mid grey (127.5 rounds up).
  show_grey(48, 48, [](int x, int y) { return (x + y) % 2 ? 255 : 0; });
  auto half = desktop->screen->scaled_area(0, 0, 48, 48, 24, 24);
  ASSERT_TRUE(half);
  ASSERT_EQ(half->size(), 24u * 24u * 4u);
  EXPECT_EQ(greys(*half), std::vector<int>(576, 128));

  // Two thirds: output pixel 0 takes source column 0 whole and half of column 1, output pixel 1 the other half
  // and column 2; only every third column is white.
  desktop->windowing->remove_window(7);
  show_grey(36, 2, [](int x, int) { return x % 3 == 0 ? 255 : 0; });
  auto thirds = desktop->screen->scaled_area(0, 0, 36, 2, 24, 1);
  ASSERT_TRUE(thirds);
  std::vector<int> want;
  for (int i = 0; i < 24; ++i) want.push_back(i % 2 ? 0 : 170);
  EXPECT_EQ(greys(*thirds), want);

  // Stretched up: a column one pixel wide fills every output column with its own rows.
  auto column = desktop->screen->scaled_area(3, 0, 1, 2, 4, 2);
  ASSERT_TRUE(column);
  EXPECT_EQ(greys(*column), (std::vector<int>{255, 255, 255, 255, 255, 255, 255, 255}));
  EXPECT_EQ(desktop->screen->scaled_copies().size(), 3u);
  EXPECT_EQ(desktop->screen->scaled_copies().back(), (SimScreen::ScaledCopy{3, 0, 1, 2, 4, 2}));
  EXPECT_EQ(desktop->screen->copies(), 0) << "no full-size copy is made";
}

TEST_F(SimScreenScaling, CopiesFollowTheContentFileAsItChanges) {
  // Rewritten at once with a picture of the same size: the copy shows the file as it is now, each time.
  for (int grey : {10, 20, 10}) {
    SCOPED_TRACE(grey);
    desktop->windowing->remove_window(7);
    show_grey(6, 4, [grey](int x, int) { return x < 3 ? grey : 250; });
    auto whole = desktop->screen->copy_area(0, 0, 6, 1);
    ASSERT_TRUE(whole);
    EXPECT_EQ(greys(*whole), (std::vector<int>{grey, grey, grey, 250, 250, 250}));
    // A copy that starts inside the window takes the picture from there on.
    auto inner = desktop->screen->copy_area(1, 1, 4, 2);
    ASSERT_TRUE(inner);
    EXPECT_EQ(greys(*inner), (std::vector<int>{grey, grey, 250, 250, grey, grey, 250, 250}));
  }
}

TEST_F(SimScreenScaling, CopiesOnSeveralThreadsAtOnceShareTheKeptPicture) {
  // Started together, the first copies all find no kept picture and store one each; later ones share it.
  show_grey(6, 4, [](int x, int) { return x < 3 ? 10 : 250; });
  constexpr int kThreads = 4, kCopies = 20;
  std::latch start(kThreads);
  std::vector<std::vector<int>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      start.arrive_and_wait();
      for (int i = 0; i < kCopies; ++i) {
        auto row = desktop->screen->copy_area(0, 0, 6, 1);
        if (!row) return;
        for (std::size_t b = 0; b < row->size(); b += 4) seen[t].push_back((*row)[b]);
      }
    });
  for (auto& thread : threads) thread.join();
  std::vector<int> want;
  for (int i = 0; i < kCopies; ++i) want.insert(want.end(), {10, 10, 10, 250, 250, 250});
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[t], want) << "thread " << t;
}

TEST_F(SimScreenScaling, OffTheMonitorsIsBlack) {
  show_grey(96, 48, [](int, int) { return 200; });
  auto r = desktop->screen->scaled_area(-48, 0, 96, 48, 4, 1);
  ASSERT_TRUE(r);
  EXPECT_EQ(greys(*r), (std::vector<int>{0, 0, 200, 200}));
  // Half an output pixel off the screen: the black half counts.
  auto edge = desktop->screen->scaled_area(-24, 0, 96, 48, 2, 1);
  ASSERT_TRUE(edge);
  EXPECT_EQ(greys(*edge), (std::vector<int>{100, 200}));
}

TEST_F(SimScreenScaling, TheSceneNamesTheGdiStepThatFails) {
  show_grey(48, 48, [](int, int) { return 90; });
  struct Case {
    const char* step;
    std::optional<std::string> scaled, full;
  };
  const Case cases[] = {
      {"GetDC", "GetDC failed", "GetDC failed"},
      {"CreateCompatibleDC", "CreateCompatibleDC failed", "CreateCompatibleDC failed"},
      {"CreateCompatibleBitmap", "CreateCompatibleBitmap failed", "CreateCompatibleBitmap failed"},
      {"BitBlt", std::nullopt, "BitBlt failed"},
      {"StretchBlt", "StretchBlt failed", std::nullopt},
      {"GetDIBits", "GetDIBits returned 0", "GetDIBits returned 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    desktop->apply_scene({{"screen", {{"fail", c.step}}}});
    auto scaled = desktop->screen->scaled_area(0, 0, 48, 48, 24, 24);
    auto full = desktop->screen->copy_area(0, 0, 48, 48);
    EXPECT_EQ(scaled ? std::nullopt : std::optional(scaled.error()), c.scaled);
    EXPECT_EQ(full ? std::nullopt : std::optional(full.error()), c.full);
  }
  desktop->apply_scene({{"screen", {{"fail", nullptr}}}});
  EXPECT_TRUE(desktop->screen->scaled_area(0, 0, 48, 48, 24, 24));
  for (const auto& bad : {nlohmann::json{{"screen", {{"fail", "Stretchblt"}}}}, nlohmann::json{{"screen", {{"fail", 5}}}},
                          nlohmann::json{{"screen", "StretchBlt"}}})
    EXPECT_THROW(desktop->apply_scene(bad), std::runtime_error) << bad.dump();
  // Sizes no GDI call would take fail at the call that takes them.
  EXPECT_EQ(desktop->screen->scaled_area(0, 0, 48, 48, 0, 24).error(), "CreateCompatibleBitmap failed");
  EXPECT_EQ(desktop->screen->scaled_area(0, 0, 0, 48, 24, 24).error(), "StretchBlt failed");
}

}  // namespace
}  // namespace ostrel::platform::sim
