// The overlay windows of ostrel-windows.exe --cog end to end under Wine: right Alt held through SendInput shows
// the push-to-talk indicator until it is let go. win_helper.exe presses the key and watches the window as the
// user's desktop sees it.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/wine/wine_fixture.hpp"

namespace ostrel::testing {
namespace {

class CogOverlay : public WindowsProgram {
 protected:
  void SetUp() override {
    WindowsProgram::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    require_display();
  }
  bool helper_ok(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"overlay"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = run_helper(argv);
    return r.exit_code == 0;
  }
};

TEST_F(CogOverlay, PushToTalkShowsTheIndicatorWhileRightAltIsHeld) {
  write_settings(profile());
  GeminiLivePeer peer;
  auto daemon = start_windows({"--cog"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});
  ASSERT_TRUE(daemon->wait_for_output("cognition demo", 120000)) << lf(daemon->out()) << daemon->err();
  // The indicator starts hidden.
  ASSERT_TRUE(helper_ok({"visible", "OstrelHudClass", "0", "60000"}));

  ASSERT_TRUE(helper_ok({"keys", "down", "A5"}));  // VK_RMENU
  EXPECT_TRUE(helper_ok({"visible", "OstrelHudClass", "1", "60000"})) << "the indicator while right Alt is held";
  capture("cog-push-to-talk-held");
  ASSERT_TRUE(helper_ok({"keys", "up", "A5"}));
  EXPECT_TRUE(helper_ok({"visible", "OstrelHudClass", "0", "60000"})) << "hidden once it is let go";

  daemon->signal(SIGKILL);
  daemon->wait(60000);
  say("the daemon's output:" + lines_of(lf(daemon->out())));
}

}  // namespace
}  // namespace ostrel::testing
