#include "platform/sim/input/mouse.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "tests/support/eventually.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel {
namespace {

using platform::MouseEvent;
using platform::MouseInput;
using platform::sim::MouseRecord;
using platform::sim::Point;
using platform::sim::SimButton;

// Events the hook thread saw; the hook runs on that thread only.
std::vector<MouseRecord>* g_seen = nullptr;
std::intptr_t recording_hook(int code, std::uintptr_t message, const MouseEvent* e) {
  g_seen->push_back({static_cast<std::uint32_t>(message), e->pt, e->mouse_data, e->flags, e->extra_info, 0});
  return platform::input()->call_next_mouse_hook(code, message, e);
}

class SimMouseTest : public testing::SimTest {};

TEST_F(SimMouseTest, HooksSeeEveryButtonWithTheInjectedFlagAndExtraInformation) {
  std::vector<MouseRecord> seen;
  g_seen = &seen;
  std::atomic<std::uint32_t> thread{0};
  std::jthread hook_thread([&] {
    ASSERT_TRUE(platform::input()->install_mouse_hook(&recording_hook));
    thread = platform::messages()->current_thread_id();
    while (platform::messages()->get_message()) {
    }
  });
  ASSERT_TRUE(testing::eventually([&] { return thread.load() != 0; }));

  desktop->mouse->click(SimButton::Right, {-5, 7});                       // the user's hand
  desktop->mouse->press(SimButton::Middle, {-5, 7}, {true, 0xBEEF});      // another program
  const MouseInput wheel{0, 0, 240, platform::kMouseWheel, 0, 0x77};
  EXPECT_EQ(platform::input()->send_input({&wheel, 1}), 1u);
  platform::messages()->quit_thread(thread);
  hook_thread.join();

  const std::vector<MouseRecord> expected = {
      {platform::kWmMouseMove, {-5, 7}, 0, 0, 0, 0},
      {platform::kWmRButtonDown, {-5, 7}, 0, 0, 0, 0},
      {platform::kWmRButtonUp, {-5, 7}, 0, 0, 0, 0},
      {platform::kWmMButtonDown, {-5, 7}, 0, platform::kMouseEventInjected, 0xBEEF, 0},
      {platform::kWmMouseWheel, {-5, 7}, 240, platform::kMouseEventInjected, 0x77, 0},
  };
  EXPECT_EQ(seen, expected);
  // Every event reached the one hook; after its thread ended the hook is gone.
  for (const auto& e : desktop->mouse->events()) EXPECT_EQ(e.hooks_called, 1);
  desktop->mouse->move({0, 0});
  EXPECT_EQ(desktop->mouse->events().back().hooks_called, 0);
  EXPECT_TRUE(desktop->mouse->hook_threads().empty());
}

TEST_F(SimMouseTest, AbsoluteMovesSpanTheVirtualScreenAndInjectionCanBeCapped) {
  desktop->windowing->set_monitors({{1, {-1280, -200, 0, 824}, 96}, {2, {0, 0, 1920, 1080}, 120}});
  const MouseInput moves[] = {
      {0, 0, 0, 0xC001, 0, 0}, {65535, 65535, 0, 0xC001, 0, 0}, {-4, 3, 0, platform::kMouseMove, 0, 0}};
  desktop->mouse->limit_injection(2);
  EXPECT_EQ(platform::input()->send_input(moves), 2u);
  EXPECT_EQ(desktop->windowing->cursor(), (Point{1919, 1079}));
  desktop->mouse->limit_injection(std::nullopt);
  // The system keeps the pointer on the monitors: a move past the bottom stops at it, and one into the gap
  // above the second monitor (whose top lies below the first's) lands on the nearest monitor's edge.
  EXPECT_EQ(platform::input()->send_input({&moves[2], 1}), 1u);
  EXPECT_EQ(platform::input()->cursor_pos(), (platform::ScreenPoint{1915, 1079}));
  const MouseInput into_the_gap{46708, 5124, 0, 0xC001, 0, 0};  // (1000, -100)
  EXPECT_EQ(platform::input()->send_input({&into_the_gap, 1}), 1u);
  EXPECT_EQ(platform::input()->cursor_pos(), (platform::ScreenPoint{1000, 0}));
  EXPECT_EQ(desktop->mouse->injected().size(), 4u);
  desktop->mouse->refuse_cursor_pos(true);
  EXPECT_FALSE(platform::input()->cursor_pos());
}

TEST_F(SimMouseTest, MonitorsAnswerTheNearestInEnumerationOrderWithTheirDpi) {
  desktop->windowing->set_monitors({{7, {-1280, -200, 0, 824}, 96}, {9, {0, 0, 1920, 1080}, std::nullopt}});
  EXPECT_EQ(desktop->windowing->virtual_screen(), (platform::VirtualScreen{-1280, -200, 3200, 1280}));
  auto& w = *platform::windowing();
  EXPECT_EQ(w.monitor_from_point(-1, -1), 7u);
  EXPECT_EQ(w.monitor_from_point(0, 0), 9u);
  EXPECT_EQ(w.monitor_from_point(5000, 500), 9u);  // off every monitor: the nearest
  EXPECT_EQ(w.effective_dpi(7), (std::pair{96u, 96u}));
  EXPECT_FALSE(w.effective_dpi(9));
  std::vector<std::uint64_t> order;
  EXPECT_TRUE(w.enum_display_monitors(
      [](std::uint64_t m, const platform::Rect&, std::intptr_t d) {
        reinterpret_cast<std::vector<std::uint64_t>*>(d)->push_back(m);
        return true;
      },
      reinterpret_cast<std::intptr_t>(&order)));
  EXPECT_EQ(order, (std::vector<std::uint64_t>{7, 9}));
  desktop->windowing->refuse_monitor_lookup(true);
  EXPECT_EQ(w.monitor_from_point(0, 0), 0u);
}

TEST_F(SimMouseTest, SceneScriptsTheMouseAutomationAndMonitors) {
  desktop->apply_scene(nlohmann::json::parse(R"({
    "mouse": {"inject_limit": 0},
    "monitors": [{"handle": 3, "rect": [-100, 0, 0, 100], "dpi": 192}],
    "automation": {"elements": [{"area": [-100, 0, 0, 50], "name": "Go", "control_type": 50000},
                                {"area": [-100, 50, 0, 100], "automation_id": null, "rect": null}]},
    "timeline": [{"do": "mouse_click", "at": [-10, 10], "button": "right", "injected": true, "extra_info": 5}]
  })"));
  desktop->timeline->run_here();
  const auto events = desktop->mouse->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].message, platform::kWmRButtonDown);
  EXPECT_EQ(events[1].extra_info, 5u);
  const MouseInput click{0, 0, 0, platform::kMouseLeftDown, 0, 0};
  EXPECT_EQ(platform::input()->send_input({&click, 1}), 0u);
  EXPECT_EQ(platform::windowing()->effective_dpi(3), (std::pair{192u, 192u}));
  auto go = platform::automation()->element_from_point(-50, 10);
  ASSERT_TRUE(go);
  EXPECT_EQ(go->name, "Go");
  EXPECT_EQ(go->automation_id, "");
  EXPECT_EQ(go->control_type, 50000);
  EXPECT_EQ(go->rect, (platform::Rect{-100, 0, 0, 50}));
  auto below = platform::automation()->element_from_point(-50, 60);
  ASSERT_TRUE(below);
  EXPECT_FALSE(below->automation_id);
  EXPECT_FALSE(below->rect);
  EXPECT_EQ(platform::automation()->element_from_point(50, 60).error(), 0x80004005u);
}

}  // namespace
}  // namespace ostrel
