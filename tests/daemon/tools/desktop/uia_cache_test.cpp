#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/recording_clock.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/desktop/ui.hpp"
#include "daemon/tools/desktop/uia_cache.hpp"

namespace ostrel::actuator::uia_cache {
namespace {

using tools::Json;
using ui::UiElement;
using world_model::ForegroundWindow;

// Two windows of other programs, each with a few named controls.
const char* kTwoWindows = R"({
  "windows": [
    {"hwnd": 11, "title": "Alpha", "class": "A", "rect": [0, 0, 500, 500], "pid": 5100, "tid": 5101, "image": "C:\\a.exe"},
    {"hwnd": 22, "title": "Beta", "class": "B", "rect": [0, 0, 500, 500], "pid": 5200, "tid": 5201, "image": "C:\\b.exe"}
  ],
  "foreground": 11,
  "automation": {"windows": [
    {"hwnd": 11, "elements": [{"name": "One", "role": "button"}, {"name": "", "automation_id": "", "role": "pane"}]},
    {"hwnd": 22, "elements": [{"name": "Two", "automation_id": "t", "role": "edit"}]}
  ]}
})";

class UiaCacheTest : public testing::SimTest {
 protected:
  UiaCacheTest() {
    desktop->apply_scene(Json::parse(kTwoWindows));
    UIA_CACHE.reset_for_tests();
  }
  ~UiaCacheTest() override { UIA_CACHE.reset_for_tests(); }
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  testing::ScopedClock installed{clock};
};

TEST_F(UiaCacheTest, AnEntryIsServedForJustUnderTenMinutesAndKeptAfter) {
  UiaCache cache;
  put(cache, 11, {{"One", "", "button", true}});
  clock->advance(std::chrono::milliseconds(599'900));
  ASSERT_TRUE(get(cache, 11));
  EXPECT_EQ(get(cache, 11)->at(0).name, "One");
  clock->advance(std::chrono::milliseconds(100));
  EXPECT_FALSE(get(cache, 11)) << "600.0 s is stale";
  EXPECT_TRUE(contains(cache, 11)) << "a read leaves the stale entry in place";
  put(cache, 11, {});
  EXPECT_EQ(get(cache, 11), std::vector<UiElement>{});
  EXPECT_FALSE(get(cache, 99));
}

TEST_F(UiaCacheTest, WarmUpFillsTheProcessCacheOnlyWhenOneIsInstalled) {
  ui::warm_uia_cache();
  EXPECT_EQ(desktop->automation->find_all_calls(), 0u) << "no cache, no walk";
  EXPECT_FALSE(cached_labels(11));

  auto cache = std::make_shared<UiaCache>();
  UIA_CACHE.set(cache);
  ui::warm_uia_cache();
  EXPECT_EQ(get(*cache, 11), (std::vector<UiElement>{{"One", "", "button", true}}));
  EXPECT_EQ(cached_labels(11), (std::vector<std::optional<std::string>>{"[button] \"One\""}));
  EXPECT_FALSE(cached_labels(22));

  desktop->windowing->switch_foreground(0);
  ui::warm_uia_cache();
  EXPECT_EQ(desktop->automation->find_all_calls(), 1u);
}

// The refresher on its own task, fed a broadcast as perception feeds it.
class Refresher : public UiaCacheTest {
 protected:
  void start() {
    kit::spawn([](std::shared_ptr<UiaCache> c, std::shared_ptr<ForegroundReceiver> r,
                  std::shared_ptr<std::atomic<bool>> ended) -> kit::Task<void> {
      co_await run_refresher(std::move(c), std::move(r));
      ended->store(true);
    }(cache, receiver, ended));
  }
  void front(std::optional<std::uint64_t> hwnd) { changes->send(ForegroundWindow{"x.exe", hwnd, {}, 0}); }
  bool walked(std::size_t n) {
    return testing::eventually([&] { return desktop->automation->find_all_calls() == n; });
  }

  std::shared_ptr<UiaCache> cache = std::make_shared<UiaCache>();
  std::shared_ptr<kit::Broadcast<ForegroundWindow>> changes = kit::Broadcast<ForegroundWindow>::make(64);
  std::shared_ptr<ForegroundReceiver> receiver = changes->subscribe();
  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
};

TEST_F(Refresher, EvictsTheWindowThatLostTheFrontAndWalksTheNewOne) {
  start();
  front(11);
  ASSERT_TRUE(walked(1));
  ASSERT_TRUE(testing::eventually([&] { return contains(*cache, 11); }));
  put(*cache, 33, {});  // another window's entry stays

  front(22);
  ASSERT_TRUE(walked(2));
  ASSERT_TRUE(testing::eventually([&] { return contains(*cache, 22); }));
  EXPECT_FALSE(contains(*cache, 11));
  EXPECT_TRUE(contains(*cache, 33));

  front(std::nullopt);  // no handle: nothing changes, not even the last window
  front(22);
  ASSERT_TRUE(walked(3)) << "the same window is walked again";
  EXPECT_TRUE(contains(*cache, 22));
  EXPECT_EQ(get(*cache, 22), (std::vector<UiElement>{{"Two", "t", "edit", true}}));

  changes->close();
  EXPECT_TRUE(testing::eventually([&] { return ended->load(); }));
}

TEST_F(Refresher, AFailedWalkKeepsTheOlderEntryAndALagIsLogged) {
  log::Capture logged;
  put(*cache, 22, {{"old", "", "", true}});
  desktop->automation->fail_find_all(0x80004005);
  for (int i = 0; i < 70; ++i) front(22);  // six more than the broadcast holds
  start();
  ASSERT_TRUE(walked(64));
  changes->close();
  ASSERT_TRUE(testing::eventually([&] { return ended->load(); }));
  EXPECT_TRUE(logged.contains("broadcast lagged (6 events dropped)"));
  EXPECT_TRUE(testing::eventually([&] { return logged.contains("pre-warm failed for hwnd=22: Unspecified error (0x80004005)"); }));
  EXPECT_EQ(get(*cache, 22)->at(0).name, "old");
}

TEST_F(UiaCacheTest, BenchPrintsTheColdWalkAndTheHitQuantiles) {
  desktop->automation->clear_window(11);
  for (int i = 0; i < 37; ++i) {
    platform::sim::SimUiElement control;
    control.name = "c" + std::to_string(i);
    control.role = "button";
    desktop->automation->add_tree_element(11, control);
  }
  ::testing::internal::CaptureStdout();
  auto r = bench();
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_TRUE(std::regex_match(out, std::regex("cold walk: [0-9]+\\.[0-9] ms \\(37 items\\)\n"
                                               "running 1000 cache hits\u2026\n"
                                               "p50=[0-9]+\\.[0-9]{3} ms  p95=[0-9]+\\.[0-9]{3} ms  p99=[0-9]+\\.[0-9]{3} ms  \\(n=1000\\)\n")))
      << out;
  EXPECT_EQ(desktop->automation->find_all_calls(), 1u) << "one walk, then hits";

  desktop->windowing->switch_foreground(0);
  ::testing::internal::CaptureStdout();
  r = bench();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "no foreground window");
}

}  // namespace
}  // namespace ostrel::actuator::uia_cache
