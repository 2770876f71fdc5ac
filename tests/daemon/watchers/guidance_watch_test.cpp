// The guidance watcher on the program's clock: which foreground notices become lines, and when.
#include "daemon/watchers/guidance_watch.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/kit/clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/tutor/screen_tutorial.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::guidance_watch {
namespace {

using std::chrono::milliseconds;

class GuidanceWatch : public testing::SimTest {
 protected:
  GuidanceWatch() {
    kit::set_clock(clock);
    desktop->apply_scene(nlohmann::json::parse(R"({"windows": [
      {"hwnd": 256, "title": "Untitled - Notepad", "rect": [0, 0, 800, 600], "pid": 4242, "tid": 1,
       "image": "C:\\Windows\\notepad.exe"},
      {"hwnd": 512, "title": "Calculator", "rect": [0, 0, 400, 600], "pid": 5252, "tid": 2,
       "image": "C:\\Windows\\calc.exe"},
      {"hwnd": 768, "title": "", "rect": [0, 0, 400, 600], "pid": 6262, "tid": 3, "image": "C:\\Windows\\mspaint.exe"},
      {"hwnd": 1024, "title_utf16": [65, 55357, 66], "rect": [0, 0, 400, 600], "pid": 7272, "tid": 4,
       "image": "C:\\Tools\\odd.exe"}
    ]})"));
    kit::spawn(run(receiver, events));
  }
  ~GuidanceWatch() override {
    changes->close();
    EXPECT_TRUE(testing::eventually([&] { return changes->waiters() == 0 || ended(); }));
    tutorial_session::clear();
    kit::set_clock(kit::system_clock());
  }
  bool ended() { return receiver.use_count() == 1; }

  // The user brings the window to the front and perception publishes its notice.
  void switch_to(std::uint64_t hwnd, const char* process) {
    desktop->windowing->switch_foreground(hwnd);
    changes->send(world_model::ForegroundWindow{process, hwnd});
  }
  // The watcher has taken every notice and waits for the next.
  void idle() {
    ASSERT_TRUE(testing::eventually([&] { return !receiver->ready() && changes->waiters() == 1; }));
  }
  // The watcher waits out its settle delay.
  void settling() {
    ASSERT_TRUE(testing::eventually([&] { return clock->has_sleeper(milliseconds(kSettleMs)); }));
  }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    while (auto l = events->try_recv()) out.push_back(*l);
    return out;
  }
  void walkthrough() {
    tutorial_session::TutorSession s;
    s.goal = "learn pivot tables";
    s.last_activity_ms = tutorial_session::now_ms();
    tutorial_session::begin(s);
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<perception::ForegroundBroadcast> changes = perception::ForegroundBroadcast::make(64);
  std::shared_ptr<perception::ForegroundBroadcast::Receiver> receiver = changes->subscribe();
  std::shared_ptr<kit::Channel<std::string>> events = kit::Channel<std::string>::unbounded();
};

TEST(GuidanceLine, NamesTheProgramAndAQuotedTitle) {
  EXPECT_EQ(compose_line("calc.exe", "Calculator"), "screen changed: the user is now in calc.exe \u2014 window title \"Calculator\"");
  EXPECT_EQ(compose_line("mspaint.exe", ""), "screen changed: the user is now in mspaint.exe");
}

TEST_F(GuidanceWatch, NothingWithoutAWalkthroughOrATutorial) {
  switch_to(512, "calc.exe");
  switch_to(256, "notepad.exe");
  idle();
  clock->advance(milliseconds(10'000));
  EXPECT_TRUE(lines().empty());
  EXPECT_FALSE(clock->has_sleeper(milliseconds(kSettleMs)));
}

TEST_F(GuidanceWatch, AWindowThatStaysGetsItsLineAfterTheSettleAndOnlyEveryEightSeconds) {
  walkthrough();
  switch_to(512, "calc.exe");
  settling();
  clock->advance(milliseconds(1199));
  EXPECT_TRUE(lines().empty());
  clock->advance(milliseconds(1));
  idle();
  EXPECT_EQ(lines(), std::vector<std::string>{"screen changed: the user is now in calc.exe \u2014 window title \"Calculator\""});

  // 5 s after the line: too soon. The same window again after 8 s: a repeat of the last notice.
  clock->advance(milliseconds(5000));
  switch_to(256, "notepad.exe");
  idle();
  clock->advance(milliseconds(4000));
  changes->send(world_model::ForegroundWindow{"notepad.exe", 256});
  idle();
  EXPECT_FALSE(clock->has_sleeper(milliseconds(kSettleMs)));
  // A new window after the gap: its line ends with the program when the title is empty.
  switch_to(768, "mspaint.exe");
  settling();
  clock->advance(milliseconds(kSettleMs));
  idle();
  EXPECT_EQ(lines(), std::vector<std::string>{"screen changed: the user is now in mspaint.exe"});
}

TEST_F(GuidanceWatch, AWindowLeftWithinTheSettleGetsNoLineAndTheNextOneDoes) {
  walkthrough();
  switch_to(512, "calc.exe");
  settling();
  clock->advance(milliseconds(600));
  switch_to(256, "notepad.exe");
  clock->advance(milliseconds(600));
  // Calculator's notice is dropped; Notepad's waits out a settle of its own.
  settling();
  EXPECT_TRUE(lines().empty());
  clock->advance(milliseconds(kSettleMs));
  idle();
  EXPECT_EQ(lines(),
            std::vector<std::string>{"screen changed: the user is now in notepad.exe \u2014 window title \"Untitled - Notepad\""});
}

TEST_F(GuidanceWatch, ATutorialAloneOpensTheGateAndARepeatedNoticeStaysIgnored) {
  // Ignored by the gate, the notice still becomes the last one: its repeat is not looked at again.
  switch_to(1024, "odd.exe");
  idle();
  auto session = std::make_shared<actuator::screen_tutorial::ScreenTutorialSession>();
  session->id = actuator::screen_tutorial::new_session_id();
  ASSERT_FALSE(actuator::screen_tutorial::insert_if_none(session));
  changes->send(world_model::ForegroundWindow{"odd.exe", 1024});
  idle();
  EXPECT_FALSE(clock->has_sleeper(milliseconds(kSettleMs)));
  switch_to(512, "calc.exe");
  switch_to(1024, "odd.exe");
  settling();
  clock->advance(milliseconds(kSettleMs));
  // Calculator's line; odd.exe's notice came within 8 s of it.
  settling();
  EXPECT_EQ(lines().size(), 0u) << "calculator left before its settle ended";
  clock->advance(milliseconds(kSettleMs));
  idle();
  // A lone surrogate in the title reads as U+FFFD.
  EXPECT_EQ(lines(), std::vector<std::string>{"screen changed: the user is now in odd.exe \u2014 window title \"A\uFFFDB\""});
  actuator::screen_tutorial::remove_session(session->id);
}

TEST_F(GuidanceWatch, AnIdleWalkthroughIsRetiredByTheGate) {
  walkthrough();
  clock->advance(milliseconds(tutorial_session::kIdleLimitMs + 1));
  switch_to(512, "calc.exe");
  idle();
  EXPECT_FALSE(tutorial_session::snapshot().has_value());
  EXPECT_TRUE(lines().empty());
}

TEST_F(GuidanceWatch, AClosedQueueEndsTheWatcher) {
  walkthrough();
  events->close();
  switch_to(512, "calc.exe");
  ASSERT_TRUE(testing::eventually([&] { return ended(); }));
}

}  // namespace
}  // namespace ostrel::guidance_watch
