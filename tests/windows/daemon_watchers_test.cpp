// The daemon's watcher tasks: the microphone level, the one start-up device check, the idle debounce and the
// coaching toggle, with their texts and timings on a manual clock.
#include <gtest/gtest.h>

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
#include "core/kit/runtime.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/overlay_windows.hpp"
#include "tests/support/sim_fixture.hpp"
#include "windows/daemon_watchers.hpp"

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

}  // namespace
}  // namespace ostrel::main
