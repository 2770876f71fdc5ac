#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <sstream>

#include <boost/asio/use_future.hpp>

#include "core/kit/clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/overlay_windows.hpp"
#include "tests/support/hotkey_events.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/senses/hotkey_routing.hpp"

namespace ostrel::main {
namespace {

using namespace std::chrono_literals;
using hotkeys::HotkeyChannel;
using testing::eventually;
using hotkeys::HotkeyStatus;
using E = hotkeys::HotkeyEvent;
using Events = std::vector<E>;

const Events kEveryEvent{E::PttDown, E::PttUp, E::Cancel, E::SidecarToggle, E::Reset, E::CoachToggle, E::SidecarToggle,
                         E::PttChord};
const std::vector<std::string> kLabels{"Ctrl+Shift+F9 (cancel)", "Ctrl+Shift+T (sidecar)", "Ctrl+Shift+R (reset)",
                                       "Ctrl+Shift+C (coach)"};
constexpr const char* kHookFailed =
    "Keyboard hook failed — push-to-talk is unavailable. Another Tamrivo instance or a conflicting app may be "
    "running; try closing it or restarting your PC.";


std::shared_ptr<HotkeyChannel> closed_channel_of(const Events& events) {
  auto ch = HotkeyChannel::unbounded();
  for (auto e : events) ch->offer(e);
  ch->close();
  return ch;
}

Events drain(HotkeyChannel& ch) {
  Events out;
  while (auto e = ch.try_recv()) out.push_back(*e);
  return out;
}

class HotkeyRouting : public testing::SimTest {
 protected:
  HotkeyRouting() { kit::set_clock(clock); }
  ~HotkeyRouting() override { kit::set_clock(nullptr); }

  // The daemon log's texts, without their time stamps.
  std::vector<std::string> daemon_log() {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(state_dir() / "logs" / "startup_error.log"));
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find("] ") + 2));
    return lines;
  }
  std::future<void> spawn(kit::Task<void> task) {
    return boost::asio::co_spawn(kit::runtime().task_executor(), std::move(task), boost::asio::use_future);
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  testing::IndicatorWindow indicator{*desktop};
};

TEST_F(HotkeyRouting, TheStartStatusIsReportedOnce) {
  struct Case {
    const char* name;
    std::optional<HotkeyStatus> status;  // none: the thread went away without a report
    std::vector<std::string> logged;
    std::vector<hud::HudState> shown;
  };
  const std::string joined =
      "Ctrl+Shift+F9 (cancel), Ctrl+Shift+T (sidecar), Ctrl+Shift+R (reset), Ctrl+Shift+C (coach)";
  const std::vector<Case> cases{
      {"no report", std::nullopt, {"WARN hotkey status not reported within 3s"}, {}},
      {"hook failed, a hotkey too: only the fatal report",
       HotkeyStatus{{"Ctrl+Shift+T (sidecar)"}, false},
       {std::string("FATAL [hotkeys] ") + kHookFailed},
       {}},
      {"every hotkey taken", HotkeyStatus{kLabels, true}, {"WARN hotkeys unavailable: " + joined},
       {hud::HudState::notice("Some shortcuts are unavailable: " + joined)}},
      {"one hotkey taken", HotkeyStatus{{"Ctrl+Shift+R (reset)"}, true},
       {"WARN hotkeys unavailable: Ctrl+Shift+R (reset)"},
       {hud::HudState::notice("Some shortcuts are unavailable: Ctrl+Shift+R (reset)")}},
      {"all in place", HotkeyStatus{{}, true}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(state_dir());
    indicator.clear();
    kit::Oneshot<HotkeyStatus> status;
    if (c.status) {
      status.send(*c.status);
    } else {
      status.close();
    }
    kit::run_sync(watch_hotkey_status(indicator.handle(), status));
    EXPECT_EQ(daemon_log(), c.logged);
    EXPECT_EQ(indicator.states(), c.shown);
  }
}

TEST_F(HotkeyRouting, TheStatusIsAwaitedForThreeSeconds) {
  for (bool late : {true, false}) {
    SCOPED_TRACE(late ? "late" : "in time");
    std::filesystem::remove_all(state_dir());
    kit::Oneshot<HotkeyStatus> status;
    auto done = spawn(watch_hotkey_status(indicator.handle(), status));
    ASSERT_TRUE(eventually([&] { return clock->has_sleeper(3s); }));
    clock->advance(2999ms);
    EXPECT_TRUE(clock->has_sleeper(1ms));
    if (late) {
      clock->advance(1ms);
    } else {
      status.send(HotkeyStatus{{"Ctrl+Shift+C (coach)"}, true});
    }
    ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
    done.get();
    EXPECT_EQ(daemon_log(), std::vector<std::string>{late ? "WARN hotkey status not reported within 3s"
                                                          : "WARN hotkeys unavailable: Ctrl+Shift+C (coach)"});
    EXPECT_EQ(clock->sleepers(), 0u);
  }
}

TEST_F(HotkeyRouting, FanOutCopiesEveryEventToEachConsumerStillThere) {
  std::array<std::shared_ptr<HotkeyChannel>, 5> consumers;
  for (auto& c : consumers) c = HotkeyChannel::unbounded();
  consumers[2]->close();  // the side-panel toggle has gone
  kit::run_sync(fan_out_hotkeys(closed_channel_of(kEveryEvent), consumers));
  for (std::size_t i = 0; i < consumers.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(drain(*consumers[i]), i == 2 ? Events{} : kEveryEvent);
    EXPECT_TRUE(consumers[i]->finished());
  }
}

TEST_F(HotkeyRouting, EachConsumerReactsToItsOwnEventsOnly) {
  testing::SidecarWindow panel{*desktop};
  auto resets = kit::Channel<bool>::unbounded();
  kit::run_sync(hotkeys_to_hud(indicator.handle(), closed_channel_of(kEveryEvent)));
  kit::run_sync(toggle_sidecar(closed_channel_of(kEveryEvent), panel.handle()));
  kit::run_sync(forward_reset(closed_channel_of(kEveryEvent), resets));

  EXPECT_EQ(indicator.numbers(), (std::vector<int>{1, 0, 0, 0}));  // PttDown, then Cancel, Reset and a chord
  EXPECT_EQ(panel.commands(), (std::vector<hud::SidecarCommand>(2, {hud::SidecarCommand::Toggle{}})));
  EXPECT_EQ(resets->try_recv(), true);
  EXPECT_FALSE(resets->try_recv().has_value());
  // The side panel's reset button still holds a sender.
  EXPECT_FALSE(resets->is_closed());
}

TEST_F(HotkeyRouting, EventsForAbsentWindowsOrAGoneDriverAreConsumed) {
  auto gone = kit::Channel<bool>::unbounded();
  gone->close();
  kit::run_sync(hotkeys_to_hud(std::nullopt, closed_channel_of(kEveryEvent)));
  kit::run_sync(toggle_sidecar(closed_channel_of(kEveryEvent), std::make_shared<hud::SidecarHandle>()));
  kit::run_sync(toggle_sidecar(closed_channel_of(kEveryEvent), nullptr));
  kit::run_sync(forward_reset(closed_channel_of(kEveryEvent), gone));
  EXPECT_EQ(desktop->messages->failed_posts(), 0u);
  EXPECT_TRUE(indicator.states().empty());
}

TEST_F(HotkeyRouting, ClosingTheHotkeyEventsEndsEveryRoutingTask) {
  testing::SidecarWindow panel{*desktop};
  auto hotkey_events = HotkeyChannel::unbounded();
  std::array<std::shared_ptr<HotkeyChannel>, 5> fan;
  for (auto& c : fan) c = HotkeyChannel::unbounded();
  auto resets = kit::Channel<bool>::unbounded();
  std::vector<std::future<void>> tasks;
  tasks.push_back(spawn(fan_out_hotkeys(hotkey_events, fan)));
  tasks.push_back(spawn(hotkeys_to_hud(indicator.handle(), fan[1])));
  tasks.push_back(spawn(toggle_sidecar(fan[2], panel.handle())));
  tasks.push_back(spawn(forward_reset(fan[3], resets)));

  for (auto e : {E::PttDown, E::SidecarToggle, E::Reset}) hotkey_events->offer(e);
  ASSERT_TRUE(eventually([&] { return resets->size() == 1 && panel.commands().size() == 1 && indicator.numbers().size() == 2; }));
  hotkey_events->close();
  for (auto& t : tasks) ASSERT_EQ(t.wait_for(10s), std::future_status::ready);
  // The gate's and the coaching toggle's copies close too, after what they hold.
  for (auto i : {0, 4}) {
    EXPECT_EQ(drain(*fan[i]), (Events{E::PttDown, E::SidecarToggle, E::Reset}));
    EXPECT_TRUE(fan[i]->finished());
  }
  EXPECT_EQ(indicator.numbers(), (std::vector<int>{1, 0}));
}

}  // namespace
}  // namespace ostrel::main
