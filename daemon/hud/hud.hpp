#pragma once
// What the daemon's tasks hand to the overlay windows and the audio threads: the indicator's states, the side
// panel's commands, audio frames and push-to-talk items. Posting never waits and never fails its caller.
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/kit/channel.hpp"
#include "core/kit/slot.hpp"

namespace ostrel::hud {

// 16-bit mono samples at 24000 Hz.
struct AudioFrame {
  std::vector<std::int16_t> samples;
  // Reply audio only: the speaker drops everything sent before it, queued or already in the device's buffer.
  bool flush = false;
  // Microphone frames: when the first sample was recorded, in steady milliseconds of the process clock (the
  // clock the push-to-talk key's times are read on); none when not known.
  std::optional<std::int64_t> recorded_at_ms{};
  bool operator==(const AudioFrame&) const = default;
};

inline constexpr std::int64_t kSamplesPerMs = 24;

// The items of `utterances`: a frame while the push-to-talk key is held, its release, or Ctrl+Shift+F9.
struct UtteranceEvent {
  struct Frame {
    AudioFrame frame;
  };
  struct End {};
  // `chord`: a push-to-talk chord took back what the press sent; no stop of the answer or of a running call.
  struct Cancel {
    bool chord = false;
  };
  std::variant<Frame, End, Cancel> value;
};

// The indicator's state: a number 0 to 7 and, for Heard, Acting, Speaking, Error and Notice, a text.
struct HudState {
  enum class Kind : std::uint8_t { Idle = 0, Listening = 1, Heard = 2, Thinking = 3, Acting = 4, Speaking = 5,
                                   Error = 6, Notice = 7 };
  Kind kind = Kind::Idle;
  std::string text;

  static HudState idle() { return {Kind::Idle, {}}; }
  static HudState listening() { return {Kind::Listening, {}}; }
  static HudState heard(std::string t) { return {Kind::Heard, std::move(t)}; }
  static HudState thinking() { return {Kind::Thinking, {}}; }
  static HudState acting(std::string t) { return {Kind::Acting, std::move(t)}; }
  static HudState speaking() { return {Kind::Speaking, {}}; }
  static HudState error(std::string t) { return {Kind::Error, std::move(t)}; }
  static HudState notice(std::string t) { return {Kind::Notice, std::move(t)}; }
  std::uint8_t number() const { return static_cast<std::uint8_t>(kind); }
  bool operator==(const HudState&) const = default;
};

enum class StepStatus : std::uint8_t { Pending = 0, Done = 1, Blocked = 2 };

// The side panel's commands, numbered by their index.
struct SidecarCommand {
  struct SetGoal { std::string goal; bool operator==(const SetGoal&) const = default; };
  struct AppendTurn { std::string user; std::string reply; bool operator==(const AppendTurn&) const = default; };
  struct SetStep {
    std::string text;
    StepStatus status = StepStatus::Pending;
    bool operator==(const SetStep&) const = default;
  };
  struct Ask { std::string question; bool operator==(const Ask&) const = default; };
  struct SetPlan {
    std::vector<std::string> items;
    std::uint64_t current = 0;
    bool operator==(const SetPlan&) const = default;
  };
  struct SetCurrent { std::uint64_t index = 0; bool operator==(const SetCurrent&) const = default; };
  struct Hide { bool operator==(const Hide&) const = default; };
  struct Show { bool operator==(const Show&) const = default; };
  struct Toggle { bool operator==(const Toggle&) const = default; };
  struct Reset { bool operator==(const Reset&) const = default; };
  std::variant<SetGoal, AppendTurn, SetStep, Ask, SetPlan, SetCurrent, Hide, Show, Toggle, Reset> value;
  std::size_t index() const { return value.index(); }
  bool operator==(const SidecarCommand&) const = default;
};

// The indicator's window, when it started.
using IndicatorHandle = std::optional<std::uint64_t>;

// The side panel's window: empty while the panel has not started or failed to start.
struct SidecarHandle {
  mutable std::mutex mu;
  std::optional<std::uint64_t> window;
};

namespace direct2d {
// HUD_WINDOW: the indicator's handle as the daemon start found it (holding none without a window); filled once.
extern kit::OnceSlot<IndicatorHandle>& HUD_WINDOW;
// Posts the state to the indicator window; dropped without a window.
void post_state(const IndicatorHandle& indicator, HudState state);
}  // namespace direct2d

namespace sidecar {
// SIDECAR_WINDOW: the process-wide side-panel handle, filled by the daemon start; never null.
std::shared_ptr<SidecarHandle> window_slot();
// RESET_SENDER: where the panel's reset button asks the session driver for a fresh session; filled once.
extern kit::OnceSlot<kit::Channel<bool>>& RESET_SENDER;
// Posts the command to the side panel; dropped without a window. A null handle is a panel that never started.
void post(const std::shared_ptr<SidecarHandle>& panel, SidecarCommand command);
}  // namespace sidecar

namespace chalk {
// Removes every mark of the drawing overlay.
void clear_all();
}  // namespace chalk

namespace pointer {
// Asks every pointer sprite to fade out; the number of live sprites (daemon/hud/pointer.hpp has the rest).
std::size_t dismiss_all();
}  // namespace pointer

}  // namespace ostrel::hud
