#include <gtest/gtest.h>

#include "tests/support/overlay_windows.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/hud/hud.hpp"

#if defined(__SANITIZE_ADDRESS__)
extern "C" std::size_t __sanitizer_get_current_allocated_bytes();
#endif

namespace ostrel::hud {
namespace {

class HudPost : public testing::SimTest {};

TEST_F(HudPost, IndicatorReceivesEveryStateInOrder) {
  testing::IndicatorWindow indicator(*desktop);
  const std::vector<HudState> states{HudState::listening(), HudState::heard("open the mail"), HudState::thinking(),
                                     HudState::acting("apps.launch"), HudState::speaking(),
                                     HudState::error("no microphone"), HudState::notice("reconnecting"),
                                     HudState::idle()};
  for (const auto& s : states) direct2d::post_state(indicator.handle(), s);
  EXPECT_EQ(indicator.states(), states);
  EXPECT_EQ(indicator.numbers(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 0}));
  // Each state went as its own WM_USER+1 with a box in lParam and wParam 0.
  auto raw = desktop->messages->posted(indicator.hwnd());
  ASSERT_EQ(raw.size(), states.size());
  for (const auto& m : raw) {
    EXPECT_EQ(m.message, 1025u);
    EXPECT_EQ(m.wparam, 0u);
    EXPECT_NE(m.lparam, 0u);
  }
}

TEST_F(HudPost, SidePanelReceivesEveryCommandInOrder) {
  testing::SidecarWindow panel(*desktop);
  const std::vector<SidecarCommand> commands{
      {SidecarCommand::SetGoal{"learn pivot tables"}},
      {SidecarCommand::AppendTurn{"what next?", "Click Insert."}},
      {SidecarCommand::SetStep{"open Insert", StepStatus::Done}},
      {SidecarCommand::SetPlan{{"open Insert", "pick PivotTable"}, 1}},
      {SidecarCommand::Toggle{}},
      {SidecarCommand::Reset{}}};
  auto handle = panel.handle();
  for (const auto& c : commands) sidecar::post(handle, c);
  EXPECT_EQ(panel.commands(), commands);
  EXPECT_EQ(panel.indices(), (std::vector<std::size_t>{0, 1, 2, 4, 8, 9}));
}

TEST_F(HudPost, PanelHandleIsReadAtEachPost) {
  testing::SidecarWindow panel(*desktop);
  auto handle = std::make_shared<SidecarHandle>();
  sidecar::post(handle, {SidecarCommand::Show{}});  // not started yet: dropped
  handle->window = panel.hwnd();
  sidecar::post(handle, {SidecarCommand::Hide{}});
  EXPECT_EQ(panel.indices(), (std::vector<std::size_t>{6}));

  panel.attach_to_slot();
  sidecar::post(sidecar::window_slot(), {SidecarCommand::Reset{}});
  EXPECT_EQ(panel.indices(), (std::vector<std::size_t>{6, 9}));
}

TEST_F(HudPost, WithoutAWindowNothingIsPosted) {
  direct2d::post_state(std::nullopt, HudState::thinking());
  sidecar::post(nullptr, {SidecarCommand::Reset{}});
  sidecar::post(std::make_shared<SidecarHandle>(), {SidecarCommand::Reset{}});
  EXPECT_EQ(desktop->messages->failed_posts(), 0u);  // not even tried

  platform::install(nullptr);  // no desktop at all: still nothing and no fault
  direct2d::post_state(IndicatorHandle{0x5100}, HudState::thinking());
}

TEST_F(HudPost, FailedPostsFreeTheirBoxes) {
  testing::IndicatorWindow indicator(*desktop);
  testing::SidecarWindow panel(*desktop);
  desktop->messages->set_refusing(indicator.hwnd(), true);
  desktop->messages->destroy_window(panel.hwnd());
  const std::string big(64 * 1024, 'x');
  auto post_all = [&] {
    for (int i = 0; i < 50; ++i) {
      direct2d::post_state(indicator.handle(), HudState::notice(big));
      sidecar::post(panel.handle(), {SidecarCommand::AppendTurn{big, big}});
      direct2d::post_state(IndicatorHandle{0xdead}, HudState::error(big));  // a window nobody owns
    }
  };
#if defined(__SANITIZE_ADDRESS__)
  const auto before = __sanitizer_get_current_allocated_bytes();
  post_all();
  const auto after = __sanitizer_get_current_allocated_bytes();
  // 150 lost boxes would hold well over 9 MiB of text.
  EXPECT_LT(after, before + big.size());
#else
  post_all();
#endif
  EXPECT_EQ(desktop->messages->failed_posts(), 150u);
  EXPECT_TRUE(indicator.states().empty());
  EXPECT_TRUE(panel.commands().empty());
}

}  // namespace
}  // namespace ostrel::hud
