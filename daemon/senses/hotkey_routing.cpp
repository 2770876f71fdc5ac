#include "daemon/senses/hotkey_routing.hpp"

#include <chrono>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/kit/timeout.hpp"
#include "daemon/main.hpp"

namespace ostrel::main {

namespace {

constexpr auto kStatusLimit = std::chrono::seconds(3);
constexpr const char* kHookFailed =
    "Keyboard hook failed — push-to-talk is unavailable. Another Tamrivo instance or a conflicting app may be "
    "running; try closing it or restarting your PC.";

// Every awaited call below is bound to a local first, and no co_await stands in a loop condition: g++ 12
// destroys by-value arguments and lambda captures of a call inside the co_await expression twice, and
// miscompiles a co_await in a loop condition.

// The daemon log and the fatal report write files (and may show a box): never on a runtime worker.
kit::Task<void> write_daemon_log(std::string line) {
  auto write = [line = std::move(line)] { append_startup_log(line); };
  auto writing = kit::blocking(std::move(write));
  co_await std::move(writing);
}

// Every routing task holds the only receiving end of its channel: closing it on the way out, however the task
// ends, tells the sender that nobody listens any more.
struct CloseEventsOnExit {
  std::shared_ptr<hotkeys::HotkeyChannel> channel;
  ~CloseEventsOnExit() { channel->close(); }
};

// Hands each event of a fan-out channel to `react` until the channel closes.
template <class React>
kit::Task<void> each_event(std::shared_ptr<hotkeys::HotkeyChannel> events, React react) {
  CloseEventsOnExit closing{events};
  for (;;) {
    auto event = co_await events->recv();
    if (!event) break;
    react(*event);
  }
}

}  // namespace

kit::Task<void> watch_hotkey_status(hud::IndicatorHandle indicator, kit::Oneshot<hotkeys::HotkeyStatus> status) {
  auto waiting = kit::with_timeout(status.recv(), std::chrono::duration_cast<std::chrono::milliseconds>(kStatusLimit));
  auto got = co_await std::move(waiting);
  // Late, or the hotkey thread went away without a report.
  if (!got || !*got) {
    auto writing = write_daemon_log("WARN hotkey status not reported within 3s");
    co_await std::move(writing);
    co_return;
  }
  const hotkeys::HotkeyStatus& report = **got;
  if (!report.hook_installed) {
    auto reporting = kit::blocking([] { report_fatal("hotkeys", kHookFailed); });
    co_await std::move(reporting);
    co_return;
  }
  if (report.unavailable.empty()) co_return;
  const auto labels = fmt::format("{}", fmt::join(report.unavailable, ", "));
  auto writing = write_daemon_log(fmt::format("WARN hotkeys unavailable: {}", labels));
  co_await std::move(writing);
  hud::direct2d::post_state(indicator, hud::HudState::notice(fmt::format("Some shortcuts are unavailable: {}", labels)));
}

kit::Task<void> fan_out_hotkeys(std::shared_ptr<hotkeys::HotkeyChannel> hotkey_events,
                                std::array<std::shared_ptr<hotkeys::HotkeyChannel>, 5> consumers) {
  struct Release {
    std::shared_ptr<hotkeys::HotkeyChannel>& input;
    std::array<std::shared_ptr<hotkeys::HotkeyChannel>, 5>& outputs;
    ~Release() {
      input->close();
      for (auto& c : outputs) c->close();  // ends the consumers in turn
    }
  } release{hotkey_events, consumers};
  for (;;) {
    auto event = co_await hotkey_events->recv();
    if (!event) break;
    // Unbounded: never waits. A consumer that has gone is skipped.
    for (auto& c : consumers) c->offer(*event);
  }
}

kit::Task<void> hotkeys_to_hud(hud::IndicatorHandle indicator, std::shared_ptr<hotkeys::HotkeyChannel> events) {
  return each_event(std::move(events), [indicator](hotkeys::HotkeyEvent e) {
    if (e == hotkeys::HotkeyEvent::PttDown) {
      hud::direct2d::post_state(indicator, hud::HudState::listening());
    } else if (e == hotkeys::HotkeyEvent::Cancel || e == hotkeys::HotkeyEvent::Reset ||
               e == hotkeys::HotkeyEvent::PttChord) {
      hud::direct2d::post_state(indicator, hud::HudState::idle());
    }
  });
}

kit::Task<void> toggle_sidecar(std::shared_ptr<hotkeys::HotkeyChannel> events,
                               std::shared_ptr<hud::SidecarHandle> panel) {
  return each_event(std::move(events), [panel = std::move(panel)](hotkeys::HotkeyEvent e) {
    if (e == hotkeys::HotkeyEvent::SidecarToggle) hud::sidecar::post(panel, {hud::SidecarCommand::Toggle{}});
  });
}

kit::Task<void> forward_reset(std::shared_ptr<hotkeys::HotkeyChannel> events,
                              std::shared_ptr<kit::Channel<bool>> reset_requests) {
  // The side panel's reset button holds another sender: `reset_requests` stays open when this ends.
  return each_event(std::move(events), [reset_requests = std::move(reset_requests)](hotkeys::HotkeyEvent e) {
    if (e == hotkeys::HotkeyEvent::Reset) reset_requests->offer(true);
  });
}

}  // namespace ostrel::main
