// The Windows build's installed set: every member is there.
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

}  // namespace
}  // namespace ostrel::platform
