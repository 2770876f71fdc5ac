// The Windows build's installed set: every member is there, and what this build does not have yet says so.
#include <gtest/gtest.h>

#include "platform/platform.hpp"

namespace ostrel::platform {
namespace {

class InstalledSetTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(install_default(), ""); }
  void TearDown() override { install(nullptr); }
};

TEST_F(InstalledSetTest, EveryMemberIsInstalled) {
  auto p = current();
  EXPECT_TRUE(p->folders && p->display && p->dialogs && p->random && p->windowing && p->ocr && p->messages &&
              p->errors && p->single_instance && p->input && p->hotkeys && p->audio && p->processes && p->overlay &&
              p->shell && p->clipboard && p->automation && p->system_status && p->network && p->registry &&
              p->screen_capture && p->media_sessions);
}

TEST_F(InstalledSetTest, MissingFacilitiesNameThemselves) {
  auto picture = screen_capture()->copy_area(0, 0, 10, 10);
  ASSERT_FALSE(picture.has_value());
  EXPECT_EQ(picture.error(), "Screen capture is not available in this build");

  auto text = ocr()->recognize_file("C:\\picture.png");
  ASSERT_FALSE(text.has_value());
  EXPECT_EQ(text.error(), "Text recognition is not available in this build");

  auto status = media_sessions()->current_playback_status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(describe_error(status.error()), "Media sessions are not available in this build (0xE0A7000B)");
}

}  // namespace
}  // namespace ostrel::platform
