#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/cognition/cog.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::realtime_cog {
namespace {

using namespace std::chrono_literals;
using actuator::screen_capture::Capture;

// Waits for work on the runtime's threads; the clock itself only moves when the test says so.
template <class P>
void settled(P pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pred());
}

const Capture kOld{"screens/old.png", 640, 480};
const Capture kNew{"screens/new.png", 1280, 720};

class AutoVision : public testing::SimTest {
 protected:
  AutoVision() {
    kit::set_clock(clock);
    actuator::screen_capture::set_capture_for_tests([this](std::string_view target) {
      ++calls;
      targets_ok = targets_ok && target == "foreground";
      if (hold) gate.wait();
      finished = true;
      return answer;
    });
  }
  ~AutoVision() override {
    release();
    settled([&] { return calls == 0 || finished; });
    actuator::screen_capture::set_capture_for_tests({});
    tutorial_session::clear();
    kit::set_clock(nullptr);
  }
  // A walkthrough that asks for screenshots, its last one taken `age_ms` ago (none when absent).
  void begin(std::optional<std::int64_t> age_ms, bool auto_screenshot = true) {
    tutorial_session::TutorSession s;
    s.goal = "make a chart";
    s.auto_vision = auto_screenshot;
    s.last_activity_ms = static_cast<std::uint64_t>(clock->now_ms());
    if (age_ms) {
      s.last_screenshot = kOld.path;
      s.screenshot_at_ms = static_cast<std::uint64_t>(clock->now_ms() - *age_ms);
    }
    tutorial_session::begin(s);
  }
  void release() {
    if (!released.exchange(true)) opener.set_value();
  }
  std::vector<std::string> sidecar_lines() const {
    std::vector<std::string> out;
    for (auto& l : logs.lines())
      if (l.find(" ostrel::sidecar: ") != std::string::npos) out.push_back(l);
    return out;
  }
  // Starts the step on the runtime and reports when it has returned.
  std::shared_ptr<std::atomic<bool>> start() {
    auto done = std::make_shared<std::atomic<bool>>(false);
    kit::spawn([](std::shared_ptr<std::atomic<bool>> done) -> kit::Task<void> {
      co_await auto_vision();
      *done = true;
    }(done));
    return done;
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::expected<Capture, std::string> answer = kNew;
  std::atomic<int> calls{0};
  std::atomic<bool> targets_ok{true};
  std::atomic<bool> hold{false};
  std::atomic<bool> finished{false};
  std::atomic<bool> released{false};
  std::promise<void> opener;
  std::shared_future<void> gate = opener.get_future().share();
  log::Capture logs;
};

TEST_F(AutoVision, NothingWithoutAWalkthroughThatWantsScreenshots) {
  kit::run_sync(auto_vision());
  begin(std::nullopt, /*auto_screenshot=*/false);
  kit::run_sync(auto_vision());
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(sidecar_lines().empty());
  EXPECT_FALSE(tutorial_session::snapshot()->last_screenshot);
}

TEST_F(AutoVision, CapturesOnlyWhenTheLastScreenshotIsStale) {
  const struct {
    const char* name;
    std::optional<std::int64_t> age_ms;
    bool captures;
  } cases[] = {
      {"no screenshot yet", std::nullopt, true},
      {"just taken", 0, false},
      {"exactly 15000 ms old", 15'000, false},
      {"15001 ms old", 15'001, true},
      {"taken in the future (clock set back)", -100'000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls = 0;
    begin(c.age_ms);
    const auto before = *tutorial_session::snapshot();
    kit::run_sync(auto_vision());
    auto after = *tutorial_session::snapshot();
    EXPECT_EQ(calls, c.captures ? 1 : 0);
    if (c.captures) {
      EXPECT_EQ(after.last_screenshot, kNew.path);
      EXPECT_EQ(after.screenshot_at_ms, static_cast<std::uint64_t>(clock->now_ms()));
    } else {
      EXPECT_EQ(after.last_screenshot, before.last_screenshot);
      EXPECT_EQ(after.screenshot_at_ms, before.screenshot_at_ms);
    }
    EXPECT_EQ(after.last_activity_ms, before.last_activity_ms) << "the step does not renew the walkthrough";
  }
  EXPECT_TRUE(targets_ok);
  EXPECT_TRUE(sidecar_lines().empty());

  // Two commits within 15 s capture once.
  calls = 0;
  begin(std::nullopt);
  kit::run_sync(auto_vision());
  clock->advance(15'000ms);
  kit::run_sync(auto_vision());
  EXPECT_EQ(calls, 1);
}

TEST_F(AutoVision, FailuresWarnAndKeepTheOldScreenshot) {
  const struct {
    const char* name;
    std::function<void()> script;
    std::string line;
  } cases[] = {
      {"capture error", [&] { answer = std::unexpected(std::string("no foreground window")); },
       "WARN ostrel::sidecar: auto-vision capture failed: no foreground window"},
      {"capture panics",
       [&] {
         actuator::screen_capture::set_capture_for_tests(
             [](std::string_view) -> std::expected<Capture, std::string> { throw std::runtime_error("GDI broke"); });
       },
       "WARN ostrel::sidecar: auto-vision spawn-blocking join failed: GDI broke"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    c.script();
    begin(20'000);
    kit::run_sync(auto_vision());
    EXPECT_EQ(sidecar_lines(), std::vector<std::string>{c.line});
    EXPECT_EQ(tutorial_session::snapshot()->last_screenshot, kOld.path);
  }
}

TEST_F(AutoVision, SlowCaptureIsAbandonedAfter400ms) {
  begin(20'000);
  const auto taken_at = tutorial_session::snapshot()->screenshot_at_ms;
  hold = true;
  auto done = start();
  settled([&] { return calls == 1 && clock->has_sleeper(400ms); });
  clock->advance(399ms);
  EXPECT_TRUE(clock->has_sleeper(1ms)) << "still waiting one millisecond short of the limit";
  EXPECT_FALSE(*done);
  clock->advance(1ms);
  settled([&] { return done->load(); });
  EXPECT_FALSE(finished) << "the commit does not wait for the abandoned capture";
  EXPECT_EQ(sidecar_lines(), std::vector<std::string>{
                                 "WARN ostrel::sidecar: auto-vision capture exceeded 400ms — using stale screenshot if any"});

  release();
  settled([&] { return finished.load(); });
  auto s = *tutorial_session::snapshot();
  EXPECT_EQ(s.last_screenshot, kOld.path);
  EXPECT_EQ(s.screenshot_at_ms, taken_at);
  EXPECT_EQ(sidecar_lines().size(), 1u);
}

TEST_F(AutoVision, CaptureLandsOnlyInASessionThatIsStillThere) {
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced meanwhile" : "cleared meanwhile");
    calls = 0;
    finished = false;
    released = false;
    opener = {};
    gate = opener.get_future().share();
    hold = true;
    begin(std::nullopt);
    auto done = start();
    settled([&] { return calls == 1; });
    tutorial_session::clear();
    if (replaced) begin(std::nullopt);
    release();  // in time: the clock never reaches the limit
    settled([&] { return done->load(); });
    auto s = tutorial_session::snapshot();
    ASSERT_EQ(s.has_value(), replaced);
    if (replaced) {
      EXPECT_EQ(s->last_screenshot, kNew.path);
    }
  }
  EXPECT_TRUE(sidecar_lines().empty());
}

}  // namespace
}  // namespace ostrel::realtime_cog
