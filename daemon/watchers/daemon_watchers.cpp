#include "daemon/watchers/daemon_watchers.hpp"

#include <bit>
#include <chrono>
#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/kit/panic.hpp"
#include "core/kit/thread.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"
#include "daemon/main.hpp"

namespace ostrel::main {

namespace {

using namespace std::chrono_literals;

constexpr auto kAudioCheckDelay = 4s;
constexpr auto kIdleFirstWait = 700ms;
constexpr auto kIdleExtension = 400ms;
// The indicator's level message: wParam carries the float's bits.
constexpr std::uint32_t kWmMicLevel = platform::kWmUser + 2;

constexpr const char* kNoMicrophone =
    "No microphone detected — plug one in and Tamrivo will pick it up automatically.";
constexpr const char* kNoOutput = "No audio output device — Tamrivo can hear you but you won't hear replies.";
constexpr const char* kCoachingOn = "Coaching on — I'll keep suggesting moves";
constexpr const char* kCoachingOff = "Coaching off";
constexpr const char* kCoachTag = "[COACH!] ";
constexpr const char* kCoachOnInstruction =
    "Continuous coaching is now ON. Look at the screen and coach the BEST next move right NOW — locate the board "
    "once, read the move list, call the engine with the board, draw ONE arrow and say ONE short sentence. From now "
    "on you will be nudged automatically whenever the screen changes; re-coach each time.";
constexpr const char* kCoachOffInstruction =
    "Continuous coaching is now OFF. Call draw_clear {all:true} to remove any arrows, tell the user 'coaching off' "
    "in three words or fewer, and stop.";

}  // namespace

std::atomic<bool> COACH_MODE{false};

kit::Task<void> forward_mic_level(hud::IndicatorHandle indicator, std::shared_ptr<kit::Channel<float>> levels) {
  // Each wait is a statement of its own: GCC 12 miscompiles a co_await inside a loop condition.
  for (;;) {
    auto level = co_await levels->recv();
    if (!level) co_return;
    if (!indicator) continue;
    if (auto messages = platform::messages())
      (void)messages->post(*indicator, kWmMicLevel, std::bit_cast<std::uint32_t>(*level), 0);
  }
}

kit::Task<void> check_audio_devices(hud::IndicatorHandle indicator, std::shared_ptr<audio::DeviceStatusWatch> capture,
                                    std::shared_ptr<audio::DeviceStatusWatch> playback) {
  using Kind = audio::AudioDeviceStatus::Kind;
  co_await kit::clock()->sleep(kAudioCheckDelay);
  // The microphone wins: the speaker is not looked at when the microphone is missing.
  if (auto mic = capture->latest(); mic.kind == Kind::Failed) {
    append_startup_log(fmt::format("ERROR microphone unavailable at startup: {}", mic.message));
    hud::direct2d::post_state(indicator, hud::HudState::error(kNoMicrophone));
    co_return;
  }
  if (auto speaker = playback->latest(); speaker.kind == Kind::Failed) {
    append_startup_log(fmt::format("ERROR audio output unavailable at startup: {}", speaker.message));
    hud::direct2d::post_state(indicator, hud::HudState::notice(kNoOutput));
  }
}

kit::Task<void> hud_idle_debounce(hud::IndicatorHandle indicator, std::shared_ptr<realtime_cog::IdleSignal> signals) {
  for (;;) {
    auto first = co_await signals->recv();
    if (!first) co_return;
    co_await kit::clock()->sleep(kIdleFirstWait);
    for (;;) {
      if (!signals->try_recv()) break;
      co_await kit::clock()->sleep(kIdleExtension);
    }
    hud::direct2d::post_state(indicator, hud::HudState::idle());
  }
}

kit::Task<void> toggle_coaching(hud::IndicatorHandle indicator, std::shared_ptr<hotkeys::HotkeyChannel> events,
                                std::shared_ptr<kit::Channel<realtime_cog::SystemEventText>> system_events) {
  for (;;) {
    auto event = co_await events->recv();
    if (!event) co_return;
    if (*event != hotkeys::HotkeyEvent::CoachToggle) continue;
    const bool on = !COACH_MODE.load();  // this task is the only writer
    COACH_MODE.store(on);
    hud::direct2d::post_state(indicator, hud::HudState::notice(on ? kCoachingOn : kCoachingOff));
    // Dropped when the session driver has gone.
    (void)system_events->offer(std::string(kCoachTag) + (on ? kCoachOnInstruction : kCoachOffInstruction));
  }
}

kit::Task<std::optional<std::uint64_t>> start_window_thread(std::string name,
                                                           std::move_only_function<void(hud::StartReport)> body,
                                                           WindowThreadLines lines) {
  hud::StartReport report;
  auto reports = report.channel();
  auto thread_body = [body = std::move(body), report = std::move(report), name]() mutable {
    // The sending end goes with the thread, however it ends.
    struct CloseOnEnd {
      decltype(std::declval<hud::StartReport&>().channel()) channel;
      ~CloseOnEnd() { channel->close(); }
    } close_on_end{report.channel()};
    try {
      body(std::move(report));
    } catch (const kit::Panic&) {
      // reported where it was raised
    } catch (const std::exception& e) {
      kit::report_panic({e.what(), "<thread " + name + ">"});
    } catch (...) {
      kit::report_panic({"<non-string panic payload>", "<thread " + name + ">"});
    }
  };
  if (auto started = kit::spawn_detached(name, std::move(thread_body)); !started)
    kit::panic(fmt::format("{}: {}", lines.spawn, started.error().chain()));

  auto outcome = co_await reports->recv();
  auto logger = log::get(lines.target);
  if (!outcome) {
    logger->warn(fmt::runtime(lines.aborted), "receiving on a closed channel");
    co_return std::nullopt;
  }
  if (!*outcome) {
    logger->warn(fmt::runtime(lines.failed));
    co_return std::nullopt;
  }
  logger->info(fmt::runtime(lines.ready), fmt::format("{:#x}", **outcome));
  co_return **outcome;
}

}  // namespace ostrel::main
