#include <gtest/gtest.h>

#include "platform/platform.hpp"
#include "tests/support/sim_fixture.hpp"
#include "windows/actuator/screen_capture.hpp"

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
