// The daemon's watcher tasks: the microphone level, the one start-up device check, the idle debounce and the
// coaching toggle, with their texts and timings on a manual clock.
#include <gtest/gtest.h>
#include <pthread.h>

#include <bit>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/kit/clock.hpp"
#include "core/kit/panic.hpp"
#include "core/kit/runtime.hpp"
#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/overlay_windows.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/watchers/daemon_watchers.hpp"

namespace ostrel::main {
namespace {

using namespace std::chrono_literals;
using testing::eventually;
using audio::AudioDeviceStatus;
using hotkeys::HotkeyEvent;
using hud::HudState;

class Watchers : public testing::SimTest {
 protected:
  Watchers() {
    kit::set_clock(clock);
    COACH_MODE = false;
  }
  ~Watchers() override {
    kit::set_clock(nullptr);
    COACH_MODE = false;
  }
  std::future<void> spawn(kit::Task<void> task) {
    return boost::asio::co_spawn(kit::runtime().task_executor(), std::move(task), boost::asio::use_future);
  }
  static bool ended(std::future<void>& f) { return f.wait_for(10s) == std::future_status::ready; }
  std::string daemon_log() {
    const auto path = state_dir() / "logs" / "startup_error.log";
    return std::filesystem::exists(path) ? testing::read_file(path) : std::string();
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
};

TEST_F(Watchers, MicLevelsGoToTheIndicatorAsTheFloatsBitsAndAreOtherwiseDropped) {
  auto& messages = *desktop->messages;
  const auto accepting = messages.create_message_window(nullptr);
  const auto refusing = messages.create_message_window(nullptr);
  messages.set_refusing(refusing, true);
  for (hud::IndicatorHandle indicator : {hud::IndicatorHandle(accepting), hud::IndicatorHandle(refusing),
                                         hud::IndicatorHandle()}) {
    auto levels = kit::Channel<float>::unbounded();
    levels->offer(0.5f);
    levels->offer(0.0123f);
    levels->close();
    auto done = spawn(forward_mic_level(indicator, levels));
    ASSERT_TRUE(ended(done)) << "a failed post or a missing window never stops the task";
    EXPECT_TRUE(levels->finished());
  }
  using platform::sim::PostedMessage;
  EXPECT_EQ(messages.posted(accepting),
            (std::vector<PostedMessage>{{1026, 0x3F000000, 0}, {1026, std::bit_cast<std::uint32_t>(0.0123f), 0}}));
  EXPECT_EQ(messages.failed_posts(), 2u) << "only the refusing window was posted to and failed";
}

TEST_F(Watchers, TheAudioCheckLooksOnceAfterFourSecondsAndTheMicrophoneWins) {
  struct Case {
    const char* name;
    AudioDeviceStatus capture;
    AudioDeviceStatus playback;
    std::string line;  // in the daemon log, or empty for none
    std::optional<HudState> shown;
  };
  const std::vector<Case> cases = {
      {"both missing", AudioDeviceStatus::failed("Element not found."), AudioDeviceStatus::failed("gone"),
       "ERROR microphone unavailable at startup: Element not found.",
       HudState::error("No microphone detected — plug one in and Tamrivo will pick it up automatically.")},
      {"speaker missing", AudioDeviceStatus::running(), AudioDeviceStatus::failed("Element not found."),
       "ERROR audio output unavailable at startup: Element not found.",
       HudState::notice("No audio output device — Tamrivo can hear you but you won't hear replies.")},
      {"still starting", AudioDeviceStatus::starting(), AudioDeviceStatus::running(), "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state_dir());
    testing::IndicatorWindow indicator(*desktop);
    auto capture = audio::DeviceStatusWatch::make(AudioDeviceStatus::starting());
    auto playback = audio::DeviceStatusWatch::make(AudioDeviceStatus::starting());
    auto done = spawn(check_audio_devices(indicator.handle(), capture, playback));
    ASSERT_TRUE(eventually([&] { return clock->has_sleeper(4000ms); }));
    clock->advance(2000ms);
    capture->send(c.capture);  // what the threads report before the check counts
    playback->send(c.playback);
    clock->advance(1999ms);
    EXPECT_TRUE(clock->has_sleeper(1ms));
    EXPECT_TRUE(indicator.states().empty());
    clock->advance(1ms);
    ASSERT_TRUE(ended(done)) << "one look only";

    const auto log = daemon_log();
    EXPECT_EQ(log.find("unavailable at startup") == std::string::npos, c.line.empty()) << log;
    if (!c.line.empty()) {
      EXPECT_NE(log.find("] " + c.line + "\n"), std::string::npos) << log;
      EXPECT_EQ(log.find("unavailable at startup"), log.rfind("unavailable at startup")) << "one line only";
    }
    EXPECT_EQ(indicator.states(), c.shown ? std::vector<HudState>{*c.shown} : std::vector<HudState>{});
  }
}

TEST_F(Watchers, TheIndicatorGoesIdle700msAfterASignalAnd400msLaterForEachSignalFoundPending) {
  struct Case {
    const char* name;
    std::vector<int> signals;  // ms after the start
    std::vector<int> idle_at;
  };
  const std::vector<Case> cases = {
      {"one signal", {0}, {700}},
      {"a second 100 ms later", {0, 100}, {1100}},
      {"three before the first wait ends", {0, 10, 20}, {1500}},
      {"one during a later wait", {0, 100, 900}, {1500}},
      {"two bursts", {0, 2000}, {700, 2700}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::IndicatorWindow indicator(*desktop);
    auto signals = realtime_cog::IdleSignal::unbounded();
    auto done = spawn(hud_idle_debounce(indicator.handle(), signals));
    // Time moves a millisecond at a time; after each step the task is given the time to act on it.
    std::vector<int> idle_at;
    std::size_t next = 0;
    for (int t = 0; t <= c.idle_at.back() + 500; ++t) {
      if (t > 0) {
        const bool sleeping = clock->sleepers() == 1;
        const auto shown = indicator.states().size();
        clock->advance(1ms);
        if (sleeping) {
          ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1 || indicator.states().size() > shown; }));
        }
        if (indicator.states().size() > shown) idle_at.push_back(t);
      }
      for (; next < c.signals.size() && c.signals[next] == t; ++next) {
        const bool sleeping = clock->sleepers() == 1;
        signals->offer(true);
        if (!sleeping) {
          ASSERT_TRUE(eventually([&] { return clock->sleepers() == 1; }));
        }
      }
    }
    EXPECT_EQ(idle_at, c.idle_at);
    EXPECT_EQ(indicator.states(), std::vector<HudState>(c.idle_at.size(), HudState::idle()));
    signals->close();
    ASSERT_TRUE(ended(done));
  }
}

TEST_F(Watchers, CoachToggleSwitchesCoachingAndTellsTheUserAndTheModel) {
  const std::string on =
      "[COACH!] Continuous coaching is now ON. Look at the screen and coach the BEST next move right NOW — locate "
      "the board once, read the move list, call the engine with the board, draw ONE arrow and say ONE short "
      "sentence. From now on you will be nudged automatically whenever the screen changes; re-coach each time.";
  const std::string off =
      "[COACH!] Continuous coaching is now OFF. Call draw_clear {all:true} to remove any arrows, tell the user "
      "'coaching off' in three words or fewer, and stop.";
  testing::IndicatorWindow indicator(*desktop);
  auto events = hotkeys::HotkeyChannel::unbounded();
  auto system_events = kit::Channel<realtime_cog::SystemEventText>::unbounded();
  auto done = spawn(toggle_coaching(indicator.handle(), events, system_events));

  for (auto e : {HotkeyEvent::PttDown, HotkeyEvent::PttUp, HotkeyEvent::Cancel, HotkeyEvent::CoachToggle})
    events->offer(e);
  ASSERT_TRUE(eventually([&] { return indicator.states().size() == 1 && system_events->size() == 1; }));
  EXPECT_TRUE(COACH_MODE.load());
  EXPECT_EQ(indicator.states().back(), HudState::notice("Coaching on — I'll keep suggesting moves"));
  EXPECT_EQ(system_events->try_recv(), on);

  events->offer(HotkeyEvent::CoachToggle);
  ASSERT_TRUE(eventually([&] { return indicator.states().size() == 2 && system_events->size() == 1; }));
  EXPECT_FALSE(COACH_MODE.load());
  EXPECT_EQ(indicator.states().back(), HudState::notice("Coaching off"));
  EXPECT_EQ(system_events->try_recv(), off);

  system_events->close();  // the session driver has gone: the text is dropped, the toggle goes on
  events->offer(HotkeyEvent::CoachToggle);
  events->close();
  ASSERT_TRUE(ended(done));
  EXPECT_TRUE(COACH_MODE.load());
  EXPECT_EQ(indicator.states().size(), 3u);
  EXPECT_TRUE(system_events->finished());
}

// The start of a window thread, with the indicator's lines: the thread's one report decides what is logged and
// whether the daemon gets a window.
class WindowThreadStart : public ::testing::Test {
 protected:
  std::optional<std::uint64_t> start(std::move_only_function<void(hud::StartReport)> body) {
    auto started = boost::asio::co_spawn(kit::runtime().task_executor(),
                                         start_window_thread("ostrel-test-win", std::move(body), lines),
                                         boost::asio::use_future);
    EXPECT_EQ(started.wait_for(10s), std::future_status::ready);
    return started.get();
  }
  const WindowThreadLines lines{"ostrel::hud", "HUD ready (hwnd={})",
                                "HUD startup failed; cognition will run without overlay",
                                "HUD thread aborted before reporting status: {}", "spawn hud thread"};
  log::Capture logs;
};

TEST_F(WindowThreadStart, TheReportDecidesTheWindowAndTheLine) {
  struct Case {
    const char* name;
    std::move_only_function<void(hud::StartReport)> body;
    std::optional<std::uint64_t> window;
    std::string line;
  };
  Case cases[] = {
      {"ready", [](hud::StartReport r) { r.send(0x5A17u); }, 0x5A17u, "INFO ostrel::hud: HUD ready (hwnd=0x5a17)"},
      {"failed", [](hud::StartReport r) { r.send(std::unexpected("Access is denied. (0x80070005)")); }, std::nullopt,
       "WARN ostrel::hud: HUD startup failed; cognition will run without overlay"},
      {"ended without a report", [](hud::StartReport) {}, std::nullopt,
       "WARN ostrel::hud: HUD thread aborted before reporting status: receiving on a closed channel"},
      {"panicked before reporting", [](hud::StartReport) { kit::panic("window class table corrupt"); }, std::nullopt,
       "WARN ostrel::hud: HUD thread aborted before reporting status: receiving on a closed channel"},
      {"threw before reporting", [](hud::StartReport) { throw std::runtime_error("bad_alloc-ish"); }, std::nullopt,
       "WARN ostrel::hud: HUD thread aborted before reporting status: receiving on a closed channel"},
  };
  std::mutex mu;
  std::vector<std::string> panics;
  auto previous = kit::take_hook();
  kit::set_hook([&](const kit::PanicInfo& info) {
    std::lock_guard lock(mu);
    panics.push_back(info.payload);
  });
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs.clear();
    EXPECT_EQ(start(std::move(c.body)), c.window);
    EXPECT_EQ(logs.lines(), std::vector<std::string>{c.line});
  }
  kit::set_hook(previous);
  std::lock_guard lock(mu);
  EXPECT_EQ(panics, (std::vector<std::string>{"window class table corrupt", "bad_alloc-ish"}))
      << "a thread that dies is reported once, as every internal error";
}

// The start waits for the report, not for the thread: a window thread runs its loop for the life of the process.
TEST_F(WindowThreadStart, TheThreadRunsOnAfterItsReportUnderItsName) {
  std::promise<void> release;
  std::promise<std::string> name;
  std::shared_future<void> released = release.get_future().share();
  auto ended = std::make_shared<std::promise<void>>();
  auto thread_ended = ended->get_future();
  EXPECT_EQ(start([&name, released, ended](hud::StartReport r) {
              char buf[16] = {};
              pthread_getname_np(pthread_self(), buf, sizeof buf);
              name.set_value(buf);
              r.send(0x77u);
              released.wait();
              ended->set_value();
            }),
            0x77u);
  EXPECT_EQ(thread_ended.wait_for(0s), std::future_status::timeout) << "still running its loop";
  release.set_value();
  EXPECT_EQ(thread_ended.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(name.get_future().get(), "ostrel-test-win");
}

}  // namespace
}  // namespace ostrel::main
