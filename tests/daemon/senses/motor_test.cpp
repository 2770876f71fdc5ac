#include "daemon/senses/motor.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "core/kit/clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_fixture.hpp"
#include "tests/support/stepping_clock.hpp"

namespace ostrel {
namespace {

using platform::MouseInput;
using platform::ScreenPoint;
using platform::sim::MouseSource;
using platform::sim::Point;

constexpr std::uint32_t kAbsoluteMove = 0xC001;

using testing::SteppingClock;

class MotorTest : public testing::SimTest {
 protected:
  MotorTest() : clock(std::make_shared<SteppingClock>()) {
    kit::set_clock(clock);
    // A second monitor left of the primary: the virtual desktop starts at x = -1920.
    desktop->windowing->set_monitors({{0x21, {-1920, 0, 0, 1080}, 96}, {0x22, {0, 0, 1920, 1080}, 144}});
  }
  ~MotorTest() override { kit::set_clock(kit::system_clock()); }

  motor::CancelFlag flag() { return std::make_shared<std::atomic<bool>>(false); }
  // Where each injected move put the pointer, in order.
  std::vector<ScreenPoint> injected_moves() const {
    std::vector<ScreenPoint> out;
    for (const auto& e : desktop->mouse->events())
      if (e.message == platform::kWmMouseMove && (e.flags & platform::kMouseEventInjected)) out.push_back(e.pt);
    return out;
  }
  void wait_for_yield_hook() {
    ASSERT_TRUE(testing::eventually([&] { return !desktop->mouse->hook_threads().empty(); }));
  }

  std::shared_ptr<SteppingClock> clock;
};

TEST(MotorMath, StepsFollowTheDurationWithinTwoAndOneHundredTwenty) {
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0, 2}, {47, 2}, {48, 3}, {260, 16}, {1919, 119}, {1920, 120}, {60000, 120}};
  for (auto [ms, steps] : cases) EXPECT_EQ(motor::glide_steps(ms), steps) << ms << " ms";
}

TEST(MotorMath, NormalisesAcrossADesktopThatStartsLeftOfThePrimary) {
  // Virtual desktop x: -1920 .. 1919 (3840 wide).
  EXPECT_EQ(motor::normalise(-1920, -1920, 3840), 0);
  EXPECT_EQ(motor::normalise(1919, -1920, 3840), 65535);
  EXPECT_EQ(motor::normalise(-5000, -1920, 3840), 0);
  EXPECT_EQ(motor::normalise(5000, -1920, 3840), 65535);
  EXPECT_EQ(motor::normalise(0, -1920, 3840), (1920LL * 65535 + 3839 / 2) / 3839);
  // A degenerate width divides by 1, not by 0 or a negative number.
  EXPECT_EQ(motor::normalise(0, 0, 1), 0);
  EXPECT_EQ(motor::normalise(1, 0, 0), 65535);
}

TEST_F(MotorTest, GlideBowsSidewaysAndLandsExactlyOnANegativeCoordinate) {
  desktop->mouse->move({-1800, 100});
  const auto cancel = flag();
  ASSERT_TRUE(motor::glide_to(-1400, 100, true, 64, cancel));

  // Four steps of 16 ms: the path bows toward (−Δy, Δx) = down, symmetric about the middle, then the exact
  // final placement.
  const std::vector<ScreenPoint> expected = {{-1741, 118}, {-1600, 136}, {-1459, 118}, {-1400, 100}, {-1400, 100}};
  EXPECT_EQ(injected_moves(), expected);
  EXPECT_EQ(clock->pauses, (std::vector<std::int64_t>{16, 16, 16, 16}));
  const auto sent = desktop->mouse->injected();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(desktop->mouse->send_calls(), 5u);  // one SendInput per record
  for (const auto& r : sent) {
    EXPECT_EQ(r.flags, kAbsoluteMove);
    EXPECT_EQ(r.extra_info, motor::SYNTHETIC_INPUT_MARKER);
    EXPECT_EQ(r.time, 0u);
  }
  EXPECT_EQ(desktop->windowing->cursor(), (Point{-1400, 100}));
  EXPECT_EQ(motor::last_position(), (ScreenPoint{-1400, 100}));
  EXPECT_FALSE(cancel->load());
}

TEST_F(MotorTest, GlideToWhereThePointerIsStaysPut) {
  desktop->mouse->move({-20, 30});
  ASSERT_TRUE(motor::glide_to(-20, 30, true, 0, flag()));
  EXPECT_EQ(injected_moves(), (std::vector<ScreenPoint>(3, ScreenPoint{-20, 30})));
}

TEST_F(MotorTest, InstantMoveIgnoresTheFlagAndPausesNowhere) {
  motor::set_last_position(5, 5);
  auto cancel = flag();
  cancel->store(true);
  ASSERT_TRUE(motor::glide_to(-960, 540, false, 500, cancel));
  EXPECT_EQ(injected_moves(), (std::vector<ScreenPoint>{{-960, 540}}));
  EXPECT_TRUE(clock->pauses.empty());
  EXPECT_EQ(motor::last_position(), (ScreenPoint{5, 5}));
}

TEST_F(MotorTest, GlideWithTheFlagSetRecordsTheStartAndSendsNothing) {
  desktop->mouse->move({300, 200});
  auto cancel = flag();
  cancel->store(true);
  auto r = motor::glide_to(900, 900, true, 200, cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, motor::MotorErrorKind::Cancelled);
  EXPECT_EQ(r.error().text, "cursor motion cancelled / yielded");
  EXPECT_EQ(desktop->mouse->send_calls(), 0u);
  EXPECT_EQ(motor::last_position(), (ScreenPoint{300, 200}));
}

struct Touch {
  const char* who;
  MouseSource source;
  bool yields;
};

TEST_F(MotorTest, TouchingTheMouseYieldsUnlessTheInputIsOurOwnMarkedInjection) {
  const Touch touches[] = {
      {"by hand", {false, 0}, true},
      {"another program", {true, 0x1234}, true},
      {"marker without the injected flag", {false, motor::SYNTHETIC_INPUT_MARKER}, true},
      {"our own marked injection", {true, motor::SYNTHETIC_INPUT_MARKER}, false},
  };
  for (const auto& t : touches) {
    SCOPED_TRACE(t.who);
    desktop->mouse->move({0, 0});
    const auto cancel = flag();
    const auto before = desktop->mouse->injected().size();
    Point touched{};
    clock->on_pause = [&](std::size_t pause) {
      if (pause != 2) return;
      wait_for_yield_hook();
      // A small nudge: within the 24-pixel distance rule, so only the hook can notice it.
      const auto at = desktop->windowing->cursor();
      touched = {at.x + 3, at.y + 4};
      desktop->mouse->move(touched, t.source);
    };
    clock->pauses.clear();
    auto r = motor::glide_to(800, 0, true, 160, cancel);
    clock->on_pause = nullptr;
    EXPECT_EQ(cancel->load(), t.yields);
    if (t.yields) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, motor::MotorErrorKind::Cancelled);
      EXPECT_EQ(desktop->mouse->injected().size() - before, 2u);  // the third step found the flag
      EXPECT_EQ(desktop->windowing->cursor(), touched);           // the pointer stays where it was put
    } else {
      EXPECT_TRUE(r);
      EXPECT_EQ(desktop->windowing->cursor(), (Point{800, 0}));
    }
  }
}

TEST_F(MotorTest, AfterAYieldEveryLaterMotionOfTheCallFailsButAnInstantMove) {
  const auto cancel = flag();
  clock->on_pause = [&](std::size_t pause) {
    if (pause != 1) return;
    wait_for_yield_hook();
    desktop->mouse->move({1, 1});
  };
  ASSERT_FALSE(motor::glide_to(500, 500, true, 100, cancel));
  clock->on_pause = nullptr;
  const auto sent = desktop->mouse->send_calls();
  auto c = motor::click(ScreenPoint{10, 10}, motor::MouseButton::Left, 1, cancel);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, motor::MotorErrorKind::Cancelled);
  EXPECT_FALSE(motor::glide_to(20, 20, true, 100, cancel));
  EXPECT_FALSE(motor::settle(cancel));
  EXPECT_EQ(desktop->mouse->send_calls(), sent);
  EXPECT_TRUE(motor::glide_to(20, 20, false, 0, cancel));
  // A fresh call's flag is untouched.
  EXPECT_TRUE(motor::glide_to(40, 40, true, 32, flag()));
}

TEST_F(MotorTest, WithoutTheHookOnlyTheDistanceRuleYields) {
  desktop->mouse->refuse_hooks(5);
  // Nudges from where the first step put the pointer: 5 pixels, then 25.
  const std::pair<Point, bool> nudges[] = {{{3, 4}, false}, {{15, 20}, true}};
  for (auto [by, yields] : nudges) {
    desktop->mouse->move({0, 0});
    const auto cancel = flag();
    clock->on_pause = [&](std::size_t pause) {
      if (pause != 1) return;
      const auto at = desktop->windowing->cursor();
      desktop->mouse->move({at.x + by.x, at.y + by.y});
    };
    clock->pauses.clear();
    auto r = motor::glide_to(0, 600, true, 64, cancel);
    clock->on_pause = nullptr;
    EXPECT_EQ(!r.has_value(), yields) << by.x << "," << by.y;
    EXPECT_FALSE(cancel->load());
  }
}

TEST_F(MotorTest, CursorPositionThatCannotBeReadCountsAsTheOrigin) {
  desktop->mouse->move({-1000, 700});
  desktop->mouse->refuse_cursor_pos(true);
  // The glide starts from (0, 0): its first step is the middle of the bow. Then the distance rule reads (0, 0)
  // as the real pointer, 51 pixels from that step, and gives way.
  auto r = motor::glide_to(100, 0, true, 32, flag());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, motor::MotorErrorKind::Cancelled);
  EXPECT_EQ(injected_moves(), (std::vector<ScreenPoint>{{50, 9}}));
}

TEST_F(MotorTest, ClicksGoInOneBatchAfterAnOptionalMove) {
  struct Case {
    std::optional<ScreenPoint> at;
    std::uint8_t button;
    std::uint32_t count;
    std::vector<std::uint32_t> flags;
  };
  const Case cases[] = {
      {ScreenPoint{-1900, 10}, 1, 3, {kAbsoluteMove, 0x8, 0x10, 0x8, 0x10, 0x8, 0x10}},
      {std::nullopt, 0, 0, {0x2, 0x4}},        // a count of 0 clicks once, where the pointer is
      {std::nullopt, 7, 1, {0x20, 0x40}},      // any index but 0 and 1 is middle
  };
  for (const auto& c : cases) {
    const auto calls = desktop->mouse->send_calls();
    const auto before = desktop->mouse->injected().size();
    ASSERT_TRUE(motor::click(c.at, static_cast<motor::MouseButton>(c.button), c.count, flag()));
    EXPECT_EQ(desktop->mouse->send_calls(), calls + 1);
    const auto all = desktop->mouse->injected();
    std::vector<std::uint32_t> flags;
    for (auto i = before; i < all.size(); ++i) {
      flags.push_back(all[i].flags);
      EXPECT_EQ(all[i].extra_info, motor::SYNTHETIC_INPUT_MARKER);
    }
    EXPECT_EQ(flags, c.flags);
  }
  EXPECT_EQ(desktop->windowing->cursor(), (Point{-1900, 10}));
  EXPECT_TRUE(clock->pauses.empty());
}

TEST_F(MotorTest, BlockedInjectionIsReportedWithBothCounts) {
  desktop->mouse->limit_injection(1);
  auto c = motor::click(ScreenPoint{5, 5}, motor::MouseButton::Left, 2, flag());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind, motor::MotorErrorKind::InjectionFailed);
  EXPECT_EQ(c.error().text, "SendInput injected 1/5 events (blocked — elevated window in foreground?)");

  desktop->mouse->limit_injection(0);
  auto g = motor::glide_to(100, 100, true, 160, flag());
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().text, "SendInput injected 0/1 events (blocked — elevated window in foreground?)");
  EXPECT_TRUE(clock->pauses.empty());  // stopped at the first step
}

TEST_F(MotorTest, HeldButtonsAreReleasedOnceInButtonOrder) {
  motor::release_held_buttons();
  EXPECT_EQ(desktop->mouse->send_calls(), 0u);  // nothing held, nothing sent
  motor::mark_held(motor::MouseButton::Middle);
  motor::mark_held(motor::MouseButton::Left);
  motor::mark_held(motor::MouseButton::Right);
  motor::mark_released(motor::MouseButton::Right);
  motor::release_held_buttons();
  const auto sent = desktop->mouse->injected();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], (MouseInput{0, 0, 0, 0x4, 0, motor::SYNTHETIC_INPUT_MARKER}));
  EXPECT_EQ(sent[1], (MouseInput{0, 0, 0, 0x40, 0, motor::SYNTHETIC_INPUT_MARKER}));
  motor::release_held_buttons();
  EXPECT_EQ(desktop->mouse->injected().size(), 2u);
}

TEST_F(MotorTest, SettleWaitsSixtyMillisecondsWatchingTheFlag) {
  ASSERT_TRUE(motor::settle(flag()));
  EXPECT_EQ(clock->pauses, (std::vector<std::int64_t>{16, 16, 16, 12}));

  clock->pauses.clear();
  const auto cancel = flag();
  clock->on_pause = [&](std::size_t n) {
    if (n == 2) cancel->store(true);
  };
  auto r = motor::settle(cancel);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, motor::MotorErrorKind::Cancelled);
  EXPECT_EQ(clock->pauses.size(), 2u);
}

}  // namespace
}  // namespace ostrel
