#include "daemon/senses/ptt.hpp"

#include <cmath>
#include <optional>
#include <vector>

#include "core/kit/clock.hpp"
#include "core/log.hpp"

namespace ostrel::ptt {

namespace {

auto gate_logger() { return log::get("ostrel::ptt"); }

// The gate owns its four channel ends: whichever way it leaves, it says so and closes them, which tells the
// capture thread, the driver and the level forwarder.
struct GateExit {
  std::shared_ptr<hotkeys::HotkeyChannel> hotkey_events;
  std::shared_ptr<kit::Channel<hud::AudioFrame>> capture_frames;
  std::shared_ptr<kit::Channel<hud::UtteranceEvent>> utterances;
  std::shared_ptr<kit::Channel<float>> levels;
  ~GateExit() {
    gate_logger()->debug("gating task exited");
    hotkey_events->close();
    capture_frames->close();
    utterances->close();
    if (levels) levels->close();
  }
};

}  // namespace

float mic_level(const hud::AudioFrame& frame) {
  if (frame.samples.empty()) return 0.0f;
  double sum = 0.0;
  for (std::int16_t s : frame.samples) sum += static_cast<double>(s) * static_cast<double>(s);
  return static_cast<float>(std::sqrt(sum / static_cast<double>(frame.samples.size())) * (1.0 / 32768.0));
}

kit::Task<void> run_gate(std::shared_ptr<hotkeys::HotkeyChannel> hotkey_events,
                         std::shared_ptr<kit::Channel<hud::AudioFrame>> capture_frames,
                         std::shared_ptr<kit::Channel<hud::UtteranceEvent>> utterances,
                         std::shared_ptr<kit::Channel<float>> levels,
                         std::shared_ptr<std::atomic<bool>> listening) {
  GateExit exit{hotkey_events, capture_frames, utterances, levels};
  bool capturing = false;
  // The first frames of a hold wait here until kChordWindowMs have passed since the press, so that a hold that
  // turns out to be a chord (AltGr typing a character) sends nothing at all.
  std::vector<hud::AudioFrame> held;
  std::int64_t pressed_at = 0;
  bool streaming = false;
  auto send = [&](hud::UtteranceEvent e) { return utterances->send(std::move(e)); };
  auto set_capturing = [&](bool on) {
    capturing = on;
    if (listening) listening->store(on, std::memory_order_relaxed);
  };
  // Every awaited call is bound to a local first: g++ 12 destroys a by-value argument of a coroutine call twice
  // when the call stands inside the co_await expression.
  auto release_held = [&]() -> kit::Task<bool> {
    for (auto& frame : held) {
      auto sending = send({hud::UtteranceEvent::Frame{std::move(frame)}});
      if (!co_await std::move(sending)) co_return false;
    }
    held.clear();
    streaming = true;
    co_return true;
  };
  for (;;) {
    auto ready = kit::wait_readable(hotkey_events.get(), capture_frames.get());
    co_await std::move(ready);
    // Key events first: a frame still waiting when the key changes is judged by the key's new state.
    if (auto event = hotkey_events->try_recv()) {
      // SidecarToggle, Reset and CoachToggle are not the gate's.
      std::optional<hud::UtteranceEvent> closing;
      if (*event == hotkeys::HotkeyEvent::PttDown) {
        pressed_at = kit::clock()->steady_ms();
        set_capturing(true);
        streaming = false;
        held.clear();
        gate_logger()->debug("PTT down — capturing");
      } else if (*event == hotkeys::HotkeyEvent::PttUp && capturing) {
        set_capturing(false);
        auto releasing = release_held();
        if (!co_await std::move(releasing)) co_return;
        closing = hud::UtteranceEvent{hud::UtteranceEvent::End{}};
      } else if (*event == hotkeys::HotkeyEvent::PttChord && capturing) {
        set_capturing(false);
        held.clear();
        gate_logger()->debug("PTT chord — turn dropped");
        // What went out already is taken back; otherwise the service has heard nothing of this hold.
        if (streaming) closing = hud::UtteranceEvent{hud::UtteranceEvent::Cancel{}};
      } else if (*event == hotkeys::HotkeyEvent::Cancel) {
        if (capturing) {
          auto releasing = release_held();
          if (!co_await std::move(releasing)) co_return;
        }
        set_capturing(false);
        closing = hud::UtteranceEvent{hud::UtteranceEvent::Cancel{}};
      }
      if (closing) {
        auto sending = send(std::move(*closing));
        if (!co_await std::move(sending)) co_return;
        if (*event == hotkeys::HotkeyEvent::PttUp) gate_logger()->debug("PTT up — final");
      }
      continue;
    }
    if (hotkey_events->finished()) co_return;
    if (auto frame = capture_frames->try_recv()) {
      if (!capturing) continue;
      if (levels) levels->offer(mic_level(*frame));
      if (!streaming) {
        held.push_back(std::move(*frame));
        if (kit::clock()->steady_ms() - pressed_at < kChordWindowMs) continue;
        auto releasing = release_held();
        if (!co_await std::move(releasing)) co_return;
        continue;
      }
      auto sending = send({hud::UtteranceEvent::Frame{std::move(*frame)}});
      if (!co_await std::move(sending)) co_return;
      continue;
    }
    if (capture_frames->finished()) co_return;
  }
}

}  // namespace ostrel::ptt
