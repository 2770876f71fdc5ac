#pragma once
// The five tools that drive the user's real pointer: move, click, drag, draw and scroll, with the on-screen
// check and the target-application guard they share. Their input goes through the motor.
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kit/async.hpp"
#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"
#include "platform/input.hpp"
#include "daemon/senses/motor.hpp"

namespace ostrel::actuator::cursor {

using MouseButton = motor::MouseButton;

// Instant, or a visible glide of duration_ms.
struct MotionStyle {
  std::optional<std::uint32_t> smooth_ms;
  std::string printed() const;
};

// "Left", "Right", "Middle".
const char* printed(MouseButton b);
// `button`: "right" and "middle" select those; anything else is the left button.
MouseButton button_arg(const tools::Json& params);
// A JSON integer that fits 64 bits signed; none for anything else.
std::optional<std::int64_t> integer_arg(const tools::Json& params, const char* key);
// The point must lie on the virtual screen (edges inclusive), checked on the values as given.
std::expected<void, tools::ToolError> check_point_on_screen(std::int64_t x, std::int64_t y);
// Stricter: the point must lie on a monitor, not only inside the rectangle around them all (monitors of
// different sizes leave gaps in it that no click reaches); refused with the same text.
std::expected<void, tools::ToolError> check_point_on_a_monitor(std::int64_t x, std::int64_t y);
// The target-application guard: none to go on, or the refusal that is the tool's whole answer.
kit::Task<std::optional<tools::ToolOutput>> ensure_target_window(const char* verb,
                                                                 std::optional<platform::ScreenPoint> point,
                                                                 const tools::Json& params);

// Blocking tasks, run on the blocking pool.
motor::MotorResult scroll_wheel(std::int32_t dx, std::int32_t dy);
motor::MotorResult drag_motion(std::optional<platform::ScreenPoint> start, platform::ScreenPoint to, MouseButton button,
                               const motor::CancelFlag& cancel);
motor::MotorResult draw_stroke(std::span<const platform::ScreenPoint> points, MouseButton button,
                               const motor::CancelFlag& cancel);
// Steps of one drag or stroke segment of Euclidean length d: ceil(d / 8), 2 to 48.
std::uint32_t segment_steps(float d);

// Declares the five tools and registers them: move, click, drag, draw, scroll.
void register_tools(tools::ToolRegistry& registry);

}  // namespace ostrel::actuator::cursor
