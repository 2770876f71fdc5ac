#include "daemon/senses/ptt.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <vector>

#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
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

// Keeps the part of a dated frame recorded from `from_ms` until `until_ms` (when given), cut by its samples' times;
// an undated frame is kept whole. False when nothing of a dated frame is left.
bool cut_to(hud::AudioFrame& frame, std::int64_t from_ms, std::optional<std::int64_t> until_ms) {
  if (!frame.recorded_at_ms) return true;
  const std::int64_t begun = *frame.recorded_at_ms;
  const auto n = static_cast<std::int64_t>(frame.samples.size());
  if (n == 0) return begun >= from_ms && (!until_ms || begun < *until_ms);
  auto index_at = [&](std::int64_t ms) { return std::clamp((ms - begun) * hud::kSamplesPerMs, std::int64_t{0}, n); };
  const std::int64_t lo = index_at(from_ms);
  const std::int64_t hi = until_ms ? index_at(*until_ms) : n;
  if (lo >= hi) return false;
  frame.samples.erase(frame.samples.begin() + hi, frame.samples.end());
  frame.samples.erase(frame.samples.begin(), frame.samples.begin() + lo);
  frame.recorded_at_ms = begun + lo / hud::kSamplesPerMs;
  return true;
}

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
                         std::shared_ptr<audio::capture::HeardUntil> heard_until) {
  GateExit exit{hotkey_events, capture_frames, utterances, levels};
  auto clock = kit::clock();
  bool capturing = false;
  // The first frames of a hold wait here until kChordWindowMs have passed since the press, so that a hold that
  // turns out to be a chord (AltGr typing a character) sends nothing at all.
  std::vector<hud::AudioFrame> held;
  std::int64_t pressed_at = 0;
  bool streaming = false;
  // The press's sound by the frames' own times: from shortly before the key went down, never from before the
  // last release.
  std::int64_t sound_from = 0;
  std::int64_t last_release = audio::capture::kNothingHeard;
  // A press whose key went up while the frame holding that moment had not come yet (at most until `deadline`).
  struct Closing {
    std::int64_t from;
    std::int64_t until;
    std::int64_t deadline;
  };
  std::optional<Closing> closing;
  // Whether the device dates its packets (as the last one said): one that does not cannot be waited for by time.
  bool dated = true;
  auto send = [&](hud::UtteranceEvent e) { return utterances->send(std::move(e)); };
  auto set_capturing = [&](bool on) {
    capturing = on;
    if (!heard_until) return;
    if (on) {
      heard_until->store(audio::capture::kKeyHeld, std::memory_order_relaxed);
    } else {
      last_release = clock->steady_ms();
      heard_until->store(last_release, std::memory_order_relaxed);
    }
  };
  auto forward = [&](hud::AudioFrame frame) {
    if (levels) levels->offer(mic_level(frame));
    return send({hud::UtteranceEvent::Frame{std::move(frame)}});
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
  auto end_press = [&]() -> kit::Task<bool> {
    closing.reset();
    auto sending = send({hud::UtteranceEvent::End{}});
    if (!co_await std::move(sending)) co_return false;
    gate_logger()->debug("PTT up — final");
    co_return true;
  };
  for (;;) {
    auto ready = kit::wait_readable(hotkey_events.get(), capture_frames.get());
    if (closing) {
      const auto left = std::max<std::int64_t>(closing->deadline - clock->steady_ms(), 0);
      auto waiting = kit::with_timeout(std::move(ready), std::chrono::milliseconds(left));
      if (!co_await std::move(waiting)) {
        // The rest of the press never came (a device that stopped): what came is the question.
        auto ending = end_press();
        if (!co_await std::move(ending)) co_return;
        continue;
      }
    } else {
      co_await std::move(ready);
    }
    // Key events first: a frame still waiting when the key changes is judged by the key's new state, unless it
    // carries its own time.
    if (auto event = hotkey_events->try_recv()) {
      // SidecarToggle, Reset and CoachToggle are not the gate's.
      std::optional<hud::UtteranceEvent> closing_event;
      if (*event == hotkeys::HotkeyEvent::PttDown) {
        pressed_at = clock->steady_ms();
        sound_from = std::max(pressed_at - audio::capture::kPreRollMs, last_release);
        set_capturing(true);
        streaming = false;
        held.clear();
        gate_logger()->debug("PTT down — capturing");
      } else if (*event == hotkeys::HotkeyEvent::PttUp && capturing) {
        set_capturing(false);
        auto releasing = release_held();
        if (!co_await std::move(releasing)) co_return;
        if (heard_until && dated) {
          closing = Closing{sound_from, last_release, last_release + kReleaseWaitMs};
        } else {
          auto ending = end_press();
          if (!co_await std::move(ending)) co_return;
        }
      } else if (*event == hotkeys::HotkeyEvent::PttChord && capturing) {
        set_capturing(false);
        held.clear();
        gate_logger()->debug("PTT chord — turn dropped");
        // What went out already is taken back; otherwise the service has heard nothing of this hold.
        if (streaming) closing_event = hud::UtteranceEvent{hud::UtteranceEvent::Cancel{true}};
      } else if (*event == hotkeys::HotkeyEvent::Cancel) {
        if (capturing) {
          auto releasing = release_held();
          if (!co_await std::move(releasing)) co_return;
          set_capturing(false);
        }
        closing.reset();
        closing_event = hud::UtteranceEvent{hud::UtteranceEvent::Cancel{}};
      }
      if (closing_event) {
        auto sending = send(std::move(*closing_event));
        if (!co_await std::move(sending)) co_return;
      }
      continue;
    }
    if (hotkey_events->finished()) co_return;
    if (auto frame = capture_frames->try_recv()) {
      dated = frame->recorded_at_ms.has_value();
      if (closing) {
        // The end of the press that went up, up to its moment; a press begun since has its own part below.
        const bool last = !frame->recorded_at_ms || *frame->recorded_at_ms + static_cast<std::int64_t>(
                                                        frame->samples.size()) / hud::kSamplesPerMs >= closing->until;
        hud::AudioFrame part = capturing ? *frame : std::move(*frame);
        if (cut_to(part, closing->from, closing->until)) {
          auto sending = forward(std::move(part));
          if (!co_await std::move(sending)) co_return;
        }
        if (last) {
          auto ending = end_press();
          if (!co_await std::move(ending)) co_return;
        }
      }
      if (!capturing || !cut_to(*frame, sound_from, std::nullopt)) continue;
      if (streaming) {
        auto sending = forward(std::move(*frame));
        if (!co_await std::move(sending)) co_return;
        continue;
      }
      if (levels) levels->offer(mic_level(*frame));
      held.push_back(std::move(*frame));
      if (clock->steady_ms() - pressed_at < kChordWindowMs) continue;
      auto releasing = release_held();
      if (!co_await std::move(releasing)) co_return;
      continue;
    }
    if (capture_frames->finished()) co_return;
  }
}

}  // namespace ostrel::ptt
