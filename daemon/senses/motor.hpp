#pragma once
// The hands on the user's real pointer: synthetic moves, clicks and button releases through SendInput, one motion
// at a time, giving way as soon as the user touches the mouse. Every operation blocks its thread (the lock,
// the pauses): callers run it on the blocking pool, never on an asynchronous worker.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

#include "platform/input.hpp"

namespace ostrel::motor {

// Written into the extra information of every mouse record the program synthesises, so that the hooks can tell
// the program's own input from the user's.
inline constexpr std::uintptr_t SYNTHETIC_INPUT_MARKER = 0x7A4D0E51;

// Whether a low-level mouse event is the program's own: injected and marked. The same marker on input that was
// not injected, and any other program's injected input, count as the user's.
inline bool is_own_input(const platform::MouseEvent& event) {
  return (event.flags & platform::kMouseEventInjected) != 0 && event.extra_info == SYNTHETIC_INPUT_MARKER;
}

// Serialises all synthetic pointer input: a glide, a click, a drag, a draw or a scroll holds it throughout.
extern std::mutex& MOTION_LOCK;

// A tool call's cancel flag: set by the yield hook when the user takes over, never cleared.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The index of a button; click takes any index but 0 and 1 as middle.
enum class MouseButton : std::uint8_t { Left = 0, Right = 1, Middle = 2 };

enum class MotorErrorKind { Cancelled, InjectionFailed, InvalidInput };

struct MotorError {
  MotorErrorKind kind;
  std::string text;
  static MotorError cancelled();
  static MotorError injection_failed(std::uint32_t injected, std::uint32_t requested);
};

using MotorResult = std::expected<void, MotorError>;

// Pause between glide steps.
inline constexpr std::uint32_t kStepMs = 16;
// How far (pixels) the real pointer may be from where the motor last put it before the motion gives way.
inline constexpr float kYieldDistance = 24.0f;

// Records: an absolute move to (x, y) on the virtual desktop, read afresh; a button transition where the pointer is.
platform::MouseInput absolute_move(std::int32_t x, std::int32_t y);
platform::MouseInput button_record(std::uint32_t flags);
// The button's press and release flags.
std::uint32_t press_flag(MouseButton b);
std::uint32_t release_flag(MouseButton b);

// All records in one SendInput call.
MotorResult send_input(std::span<const platform::MouseInput> records);
MotorResult glide_to(std::int32_t x, std::int32_t y, bool smooth, std::uint32_t duration_ms, const CancelFlag& cancel);
MotorResult click(std::optional<platform::ScreenPoint> at, MouseButton button, std::uint32_t count,
                  const CancelFlag& cancel);
// The release transition of the button.
MotorResult send_button(MouseButton button);
// 60 ms in four tests of the flag.
MotorResult settle(const CancelFlag& cancel);
// The yield rule before a motion step: the flag first, then the distance of the real pointer from LAST_POSITION.
MotorResult check_yield(const CancelFlag& cancel);

void arm_yield(CancelFlag cancel);
void disarm_yield();
std::optional<platform::ScreenPoint> last_position();
void set_last_position(std::int32_t x, std::int32_t y);
void mark_held(MouseButton button);
void mark_released(MouseButton button);
void release_held_buttons();

void start_yield_hook();
void yield_hook_thread();
std::intptr_t yield_hook_proc(int code, std::uintptr_t message, const platform::MouseEvent* event);

// Where a glide step may put the pointer: `p` when a monitor shows it, else the nearest point of the nearest
// monitor (the system would hold the pointer there anyway); `p` itself when there are no monitors.
platform::ScreenPoint hold_to_monitors(platform::ScreenPoint p, std::span<const platform::Rect> monitors);

// The number of steps a smooth glide of `duration_ms` takes.
std::uint32_t glide_steps(std::uint32_t duration_ms);
// The normalised absolute coordinate of `v` on an axis starting at `origin`, `extent` pixels long.
std::int32_t normalise(std::int32_t v, std::int32_t origin, std::int32_t extent);

}  // namespace ostrel::motor
