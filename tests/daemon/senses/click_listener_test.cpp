#include "daemon/senses/click_listener.hpp"

#include <thread>

#include <gtest/gtest.h>

#include "core/kit/clock.hpp"
#include "platform/errors.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/senses/motor.hpp"

namespace ostrel {
namespace {

using click_listener::ClickIdentity;
using click_listener::ResolvedClick;
using click_listener::Subscription;
using platform::sim::Point;
using platform::sim::SimButton;

class ClickListenerTest : public testing::SimTest {
 protected:
  ClickListenerTest() {
    // A monitor left of the primary at 96 DPI, the primary at 144.
    desktop->windowing->set_monitors({{0x21, {-1920, 0, 0, 1080}, 96}, {0x22, {0, 0, 1920, 1080}, 144}});
  }

  std::pair<std::shared_ptr<click_listener::ClickListener>, Subscription> install() {
    auto r = click_listener::install();
    EXPECT_TRUE(r) << (r ? "" : r.error().message);
    return *r;
  }
  static std::optional<ResolvedClick> next(const Subscription& sub) {
    std::optional<ResolvedClick> got;
    if (!testing::eventually([&] { return (got = sub->try_recv()).has_value(); })) return std::nullopt;
    return got;
  }
};

TEST_F(ClickListenerTest, ExpectedPointDecidesClicksWithinTheToleranceWithoutAutomation) {
  auto [listener, sub] = install();
  struct Case {
    std::uint32_t tolerance;
    Point at;
    SimButton button;
    bool geometry;
  };
  const Case cases[] = {
      {10, {110, 100}, SimButton::Left, true},     // exactly the tolerance away: inside
      {10, {108, 107}, SimButton::Left, false},    // 10.6 away
      {10, {93, 94}, SimButton::Right, true},      // other buttons are judged by the subscriber
      {10, {100, 91}, SimButton::Middle, true},
      {0, {100, 100}, SimButton::Left, true},      // a tolerance of 0: only the exact pixel
      {0, {101, 100}, SimButton::Left, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.at.x) + "," + std::to_string(c.at.y));
    listener->set_expected(100, 100, c.tolerance);
    const auto lookups = desktop->automation->clients_created();
    desktop->mouse->click(c.button, c.at);
    auto got = next(sub);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->geometry_fast, c.geometry);
    EXPECT_EQ(desktop->automation->clients_created() - lookups, c.geometry ? 0u : 1u);
    EXPECT_EQ(got->x, c.at.x);
    EXPECT_EQ(got->y, c.at.y);
    EXPECT_EQ(got->button, static_cast<std::uint8_t>(c.button));
    EXPECT_FALSE(got->identity);
    EXPECT_EQ(got->monitor_index, 1);
    EXPECT_FLOAT_EQ(got->scale, 1.5f);
  }
  // With the expected point cleared every press goes the cold path.
  listener->clear_expected();
  desktop->mouse->click(SimButton::Left, {100, 100});
  auto got = next(sub);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->geometry_fast);
  EXPECT_FALSE(sub->try_recv());
}

TEST_F(ClickListenerTest, AutomationNamesTheElementUnderTheClick) {
  desktop->automation->add_element({{-600, 200, -500, 240}, {"Save", "saveButton", 50000, platform::Rect{-600, 200, -500, 240}}});
  desktop->automation->add_element({{-500, 200, -400, 240}, {std::nullopt, std::nullopt, std::nullopt, platform::Rect{-500, 200, -400, 240}}});
  desktop->automation->add_element({{0, 0, 1920, 1080}, {"Desktop", "", 50033, platform::Rect{0, 0, 0, 0}}});
  auto [listener, sub] = install();

  desktop->mouse->click(SimButton::Left, {-550, 220});
  auto got = next(sub);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->identity, (ClickIdentity{"Save", "saveButton", "50000", -600, 200, -500, 240}));
  EXPECT_EQ(got->monitor_index, 0);
  EXPECT_FLOAT_EQ(got->scale, 1.0f);

  // Reads that fail give empty texts; the rectangle alone decides whether there is an identity.
  desktop->mouse->click(SimButton::Left, {-450, 220});
  got = next(sub);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->identity, (ClickIdentity{"", "", "", -500, 200, -400, 240}));

  // An element with an empty rectangle (the desktop), no element at all, and a client that cannot be made.
  desktop->mouse->click(SimButton::Left, {700, 700});
  desktop->mouse->click(SimButton::Left, {-1900, 1000});
  for (int i = 0; i < 2; ++i) {
    got = next(sub);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->identity);
  }
  desktop->automation->refuse_client(0x80040154);
  desktop->windowing->refuse_monitor_lookup(true);
  desktop->mouse->click(SimButton::Left, {-550, 220});
  got = next(sub);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->identity);
  EXPECT_EQ(got->monitor_index, -1);
  EXPECT_FLOAT_EQ(got->scale, 1.0f);
}

TEST_F(ClickListenerTest, SecondInstallSharesTheListenerAndDroppedSubscribersGo) {
  auto [first, sub1] = install();
  auto [second, sub2] = install();
  EXPECT_EQ(first, second);
  EXPECT_EQ(desktop->mouse->hook_threads().size(), 1u);  // no second pair of threads
  first->set_expected(10, 10, 5);

  desktop->mouse->click(SimButton::Left, {10, 10});
  ASSERT_TRUE(next(sub1));
  ASSERT_TRUE(next(sub2));

  std::weak_ptr<kit::Channel<ResolvedClick>> gone = sub2;
  sub2.reset();
  second.reset();
  desktop->mouse->click(SimButton::Right, {12, 12});
  auto got = next(sub1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->button, 1);
  EXPECT_TRUE(gone.expired());
}

// Only the user's presses are the user's: the program's own clicks (injected and marked) never reach a
// subscriber, while the marker without injection, and another program's injected click, do.
TEST_F(ClickListenerTest, TheProgramsOwnClicksAreNotPublished) {
  auto [listener, sub] = install();
  listener->set_expected(-300, 400, 2);
  ASSERT_TRUE(motor::click(platform::ScreenPoint{-300, 400}, motor::MouseButton::Left, 2,
                           std::make_shared<std::atomic<bool>>(false)));
  const platform::sim::MouseSource others[] = {{false, motor::SYNTHETIC_INPUT_MARKER}, {true, 0x1234}, {}};
  for (const auto& source : others) desktop->mouse->click(SimButton::Left, {-301, 400}, source);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto got = next(sub);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->x, -301) << "a click of the program's own was published";
  }
  EXPECT_FALSE(sub->try_recv());
}

TEST_F(ClickListenerTest, PressesBeyondTheQueueAreDroppedAndCountedUntilTeardown) {
  {
    auto [listener, sub] = install();
    desktop->automation->hold(true);
    desktop->mouse->click(SimButton::Left, {1, 1});
    ASSERT_TRUE(testing::eventually([&] { return desktop->automation->waiting() == 1; }));
    // The resolver is busy with the first press: 256 more fit in the queue, the rest are lost.
    for (int i = 0; i < 300; ++i) desktop->mouse->press(SimButton::Middle, {2, 2});
    EXPECT_EQ(click_listener::DROPPED_CLICKS.load(), 300u - click_listener::kRawClickCapacity);
    desktop->automation->hold(false);
    int received = 0;
    while (received < 257 && next(sub)) ++received;
    EXPECT_EQ(received, 257);
  }
  // Teardown read and zeroed the count: the next listener starts from zero.
  EXPECT_EQ(click_listener::DROPPED_CLICKS.load(), 0u);
  auto [listener, sub] = install();
  desktop->mouse->click(SimButton::Left, {3, 3});
  EXPECT_TRUE(next(sub));
  EXPECT_EQ(click_listener::DROPPED_CLICKS.load(), 0u);
}

TEST_F(ClickListenerTest, TeardownFromAnotherThreadEndsBothThreadsAndAllowsANewListener) {
  auto [listener, sub] = install();
  const auto hook = desktop->mouse->hook_threads();
  ASSERT_EQ(hook.size(), 1u);
  std::thread([l = std::move(listener)]() mutable { l.reset(); }).join();
  EXPECT_TRUE(desktop->messages->wait_ended(hook[0]));
  EXPECT_TRUE(desktop->mouse->hook_threads().empty());
  desktop->mouse->click(SimButton::Left, {5, 5});
  EXPECT_FALSE(sub->try_recv());

  auto [again, sub2] = install();
  ASSERT_EQ(desktop->mouse->hook_threads().size(), 1u);
  EXPECT_NE(desktop->mouse->hook_threads()[0], hook[0]);
  desktop->mouse->click(SimButton::Left, {5, 5});
  EXPECT_TRUE(next(sub2));
}

TEST_F(ClickListenerTest, ARefusedHookFailsTheInstallationAndLeavesNothingRunning) {
  desktop->mouse->refuse_hooks(5);
  auto refused = click_listener::install();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "SetWindowsHookExW(WH_MOUSE_LL) failed: " + platform::describe_error(platform::hresult_from_win32(5)));
  EXPECT_TRUE(desktop->mouse->hook_threads().empty());
  // The next installation hooks again and hears clicks.
  desktop->mouse->refuse_hooks(std::nullopt);
  auto [listener, sub] = install();
  desktop->mouse->click(SimButton::Left, {5, 5});
  EXPECT_TRUE(next(sub));
}

TEST_F(ClickListenerTest, AHookThreadWhoseIdCameLateStillEndsAtTeardown) {
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  desktop->mouse->hold_hook_installs(true);
  std::optional<kit::Result<std::pair<std::shared_ptr<click_listener::ClickListener>, Subscription>>> installed;
  std::atomic<bool> returned{false};
  std::thread installer([&] {
    installed = click_listener::install();
    returned = true;
  });
  ASSERT_TRUE(testing::eventually([&] { return desktop->mouse->installs_waiting() == 1; }));
  // The installer gives up on the id once 2 s of its clock have passed, whenever it started counting.
  while (!returned) {
    clock->advance(std::chrono::milliseconds(2000));
    std::this_thread::yield();
  }
  installer.join();
  kit::set_clock(kit::system_clock());
  ASSERT_TRUE(installed && *installed);
  auto [listener, sub] = **installed;

  desktop->mouse->hold_hook_installs(false);
  ASSERT_TRUE(testing::eventually([&] { return desktop->mouse->hook_threads().size() == 1; }));
  const auto hook = desktop->mouse->hook_threads()[0];
  desktop->mouse->click(SimButton::Left, {9, 9});
  EXPECT_TRUE(next(sub));
  listener.reset();
  installed.reset();
  EXPECT_TRUE(desktop->messages->wait_ended(hook, std::chrono::milliseconds(1000)));
}

TEST_F(ClickListenerTest, ReleasingTheLastHandleWhileTheResolverPublishesEndsCleanly) {
  // The resolver may hold the last handle when the owner lets go mid-publication: then the teardown runs on the
  // resolver thread itself, which must not wait for its own end.
  for (int i = 0; i < 30; ++i) {
    auto [listener, sub] = install();
    listener->set_expected(0, 0, 100);
    desktop->mouse->click(SimButton::Left, {1, 1});
    std::this_thread::yield();
    listener.reset();
  }
  ASSERT_TRUE(testing::eventually([&] { return desktop->mouse->hook_threads().empty(); }));
  auto [listener, sub] = install();
  desktop->mouse->click(SimButton::Left, {1, 1});
  EXPECT_TRUE(next(sub));
}

}  // namespace
}  // namespace ostrel
