#include "daemon/tools/desktop/cursor.hpp"

#include <cmath>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/desktop/window_lookup.hpp"

namespace ostrel::actuator::cursor {
namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using platform::ScreenPoint;

constexpr const char* kVerifyNote = "cursor.* drives a foreign-process pointer; no observable post-state";

std::shared_ptr<spdlog::logger> cursor_log() { return log::get("ostrel::actuator::cursor"); }

void pause16() { kit::clock()->sleep_thread(std::chrono::milliseconds(motor::kStepMs)); }

std::int32_t saturate(double v) {
  const double r = std::round(v);
  if (std::isnan(r)) return 0;
  if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

motor::MotorResult move_to(ScreenPoint p) {
  const auto rec = motor::absolute_move(p.x, p.y);
  return motor::send_input({&rec, 1});
}

// Five tests of the flag 16 ms apart, and the first step 80 ms after the press.
motor::MotorResult hold(const motor::CancelFlag& cancel) {
  for (int i = 0; i < 5; ++i) {
    if (cancel && cancel->load()) return std::unexpected(motor::MotorError::cancelled());
    pause16();
  }
  return {};
}

motor::MotorResult segment(ScreenPoint a, ScreenPoint b, const motor::CancelFlag& cancel) {
  const float dx = static_cast<float>(b.x) - static_cast<float>(a.x);
  const float dy = static_cast<float>(b.y) - static_cast<float>(a.y);
  const std::uint32_t n = segment_steps(std::sqrt(dx * dx + dy * dy));
  for (std::uint32_t i = 1; i <= n; ++i) {
    if (auto y = motor::check_yield(cancel); !y) return y;
    const double t = static_cast<double>(i) / n;
    const ScreenPoint p{saturate(a.x + t * (static_cast<double>(b.x) - a.x)), saturate(a.y + t * (static_cast<double>(b.y) - a.y))};
    if (auto sent = move_to(p); !sent) return sent;
    motor::set_last_position(p.x, p.y);
    pause16();
  }
  return {};
}

// On every way out after the lock: nothing armed, nothing held.
motor::MotorResult finish(motor::MotorResult result) {
  motor::disarm_yield();
  motor::release_held_buttons();
  return result;
}

motor::MotorResult press(MouseButton button, ScreenPoint at) {
  const auto rec = motor::button_record(motor::press_flag(button));
  if (auto sent = motor::send_input({&rec, 1}); !sent) return sent;
  motor::mark_held(button);
  motor::set_last_position(at.x, at.y);
  return {};
}

motor::MotorResult release(MouseButton button) {
  if (auto sent = motor::send_button(button); !sent) return sent;
  motor::mark_released(button);
  return {};
}

std::string point_text(std::optional<ScreenPoint> p) {
  return p ? fmt::format("Some(({}, {}))", p->x, p->y) : std::string("None");
}

// Runs a blocking motion; the motor's errors are External, a failed job Internal.
template <class F>
kit::Task<std::expected<void, ToolError>> run_motion(F f) {
  std::optional<motor::MotorResult> result;
  try {
    result = co_await kit::blocking(std::move(f));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(ToolError::internal(fmt::format("motor join: {}", e.what())));
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::internal(fmt::format("motor join: {}", e.what())));
  }
  if (!*result) co_return std::unexpected(ToolError::external(result->error().text));
  co_return std::expected<void, ToolError>{};
}

class CursorTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::Verification> verify(const Json&, tools::ToolContext&, const ToolOutput&) override {
    co_return tools::Verification::not_checked(kVerifyNote);
  }
};

// Both or neither of two integer parameters; a non-integer counts as absent.
std::expected<std::optional<ScreenPoint>, ToolError> point_pair(const Json& params, const char* kx, const char* ky,
                                                               const char* error) {
  const auto x = integer_arg(params, kx), y = integer_arg(params, ky);
  if (x.has_value() != y.has_value()) return std::unexpected(ToolError::bad_params(error));
  if (!x) return std::optional<ScreenPoint>{};
  if (auto on = check_point_on_screen(*x, *y); !on) return std::unexpected(on.error());
  return std::optional<ScreenPoint>(ScreenPoint{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)});
}

std::expected<ScreenPoint, ToolError> required_point(const Json& params, const char* tool, const char* kx, const char* ky) {
  const auto x = integer_arg(params, kx);
  if (!x) return std::unexpected(ToolError::bad_params(fmt::format("{} requires integer {}", tool, kx)));
  const auto y = integer_arg(params, ky);
  if (!y) return std::unexpected(ToolError::bad_params(fmt::format("{} requires integer {}", tool, ky)));
  if (auto on = check_point_on_screen(*x, *y); !on) return std::unexpected(on.error());
  return ScreenPoint{static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)};
}

class MoveTool : public CursorTool {
 public:
  using CursorTool::CursorTool;
  boost::asio::awaitable<tools::ToolResult> call(const Json& params, tools::ToolContext& ctx) override {
    log::get("ostrel::actuator")->debug("cursor.move");
    auto to = required_point(params, "cursor.move", "x", "y");
    if (!to) co_return std::unexpected(to.error());
    MotionStyle style;
    if (auto ms = integer_arg(params, "smooth_ms"); ms && *ms >= 1)
      style.smooth_ms = static_cast<std::uint32_t>(std::min<std::int64_t>(*ms, 5000));
    cursor_log()->info("cursor.move -> ({},{}) style={}", to->x, to->y, style.printed());
    auto cancel = ctx.cancel;
    // Named: g++ 12 mishandles class-type temporaries inside a co_await expression.
    auto job = [p = *to, style, cancel] {
      return motor::glide_to(p.x, p.y, style.smooth_ms.has_value(), style.smooth_ms.value_or(0), cancel);
    };
    auto done = co_await run_motion(std::move(job));
    if (!done) co_return std::unexpected(done.error());
    co_return ToolOutput::success(fmt::format("Moved cursor to ({}, {}).", to->x, to->y),
                                  Json{{"real_cursor_moved", true}, {"x", to->x}, {"y", to->y}});
  }
};

class ClickTool : public CursorTool {
 public:
  using CursorTool::CursorTool;
  boost::asio::awaitable<tools::ToolResult> call(const Json& params, tools::ToolContext& ctx) override {
    log::get("ostrel::actuator")->debug("cursor.click");
    auto at = point_pair(params, "x", "y", "cursor.click: provide both x and y, or neither");
    if (!at) co_return std::unexpected(at.error());
    const auto button = button_arg(params);
    const auto count_arg = integer_arg(params, "count");
    const std::uint32_t count = count_arg && *count_arg >= 2 ? 2 : 1;
    cursor_log()->info("cursor.click at={} button={} count={}", point_text(*at), printed(button), count);
    if (auto refusal = co_await ensure_target_window("click", *at, params)) co_return std::move(*refusal);
    auto cancel = ctx.cancel;
    auto job = [p = *at, button, count, cancel] { return motor::click(p, button, count, cancel); };
    auto done = co_await run_motion(std::move(job));
    if (!done) co_return std::unexpected(done.error());
    Json data = {{"button", printed(button)}, {"count", count}, {"real_cursor_moved", at->has_value()},
                 {"x", *at ? Json((*at)->x) : Json(nullptr)}, {"y", *at ? Json((*at)->y) : Json(nullptr)}};
    co_return ToolOutput::success(*at ? fmt::format("Clicked at ({}, {}).", (*at)->x, (*at)->y)
                                      : std::string("Clicked at current cursor position."),
                                  std::move(data));
  }
};

class DragTool : public CursorTool {
 public:
  using CursorTool::CursorTool;
  boost::asio::awaitable<tools::ToolResult> call(const Json& params, tools::ToolContext& ctx) override {
    log::get("ostrel::actuator")->debug("cursor.drag");
    auto to = required_point(params, "cursor.drag", "to_x", "to_y");
    if (!to) co_return std::unexpected(to.error());
    auto from = point_pair(params, "from_x", "from_y", "cursor.drag: provide both from_x and from_y, or neither");
    if (!from) co_return std::unexpected(from.error());
    const auto button = button_arg(params);
    cursor_log()->info("cursor.drag {} -> ({},{}) button={}", point_text(*from), to->x, to->y, printed(button));
    if (auto refusal = co_await ensure_target_window("drag", *from, params)) co_return std::move(*refusal);
    auto cancel = ctx.cancel;
    auto job = [s = *from, t = *to, button, cancel] { return drag_motion(s, t, button, cancel); };
    auto done = co_await run_motion(std::move(job));
    if (!done) co_return std::unexpected(done.error());
    Json data = {{"button", printed(button)},
                 {"from", *from ? Json{{"x", (*from)->x}, {"y", (*from)->y}} : Json(nullptr)},
                 {"real_cursor_moved", true},
                 {"to", {{"x", to->x}, {"y", to->y}}}};
    co_return ToolOutput::success(fmt::format("Dragged to ({}, {}).", to->x, to->y), std::move(data));
  }
};

class DrawTool : public CursorTool {
 public:
  using CursorTool::CursorTool;
  boost::asio::awaitable<tools::ToolResult> call(const Json& params, tools::ToolContext& ctx) override {
    log::get("ostrel::actuator")->debug("cursor.draw");
    auto it = params.is_object() ? params.find("path") : Json::const_iterator{};
    if (!params.is_object() || it == params.end() || !it->is_array())
      co_return std::unexpected(ToolError::bad_params("cursor.draw requires path: array of [x,y]"));
    if (it->size() < 2) co_return std::unexpected(ToolError::bad_params("cursor.draw: path needs at least 2 points"));
    if (it->size() > 256) co_return std::unexpected(ToolError::bad_params(fmt::format("cursor.draw: path capped at {} points", 256)));
    std::vector<ScreenPoint> points;
    points.reserve(it->size());
    for (std::size_t i = 0; i < it->size(); ++i) {
      const Json& e = (*it)[i];
      if (!e.is_array()) co_return std::unexpected(ToolError::bad_params(fmt::format("cursor.draw: path[{}] must be [x,y]", i)));
      Json pair = {{"x", e.size() > 0 ? e[0] : Json(nullptr)}, {"y", e.size() > 1 ? e[1] : Json(nullptr)}};
      const auto x = integer_arg(pair, "x");
      if (!x) co_return std::unexpected(ToolError::bad_params(fmt::format("cursor.draw: path[{}] x missing", i)));
      const auto y = integer_arg(pair, "y");
      if (!y) co_return std::unexpected(ToolError::bad_params(fmt::format("cursor.draw: path[{}] y missing", i)));
      if (auto on = check_point_on_screen(*x, *y); !on) co_return std::unexpected(on.error());
      points.push_back({static_cast<std::int32_t>(*x), static_cast<std::int32_t>(*y)});
    }
    const auto button = button_arg(params);
    cursor_log()->info("cursor.draw {} points button={}", points.size(), printed(button));
    if (auto refusal = co_await ensure_target_window("draw", points.front(), params)) co_return std::move(*refusal);
    auto cancel = ctx.cancel;
    const std::size_t n = points.size();
    auto job = [pts = std::move(points), button, cancel] { return draw_stroke(pts, button, cancel); };
    auto done = co_await run_motion(std::move(job));
    if (!done) co_return std::unexpected(done.error());
    co_return ToolOutput::success(fmt::format("Drew a {}-point stroke.", n),
                                  Json{{"button", printed(button)}, {"points", n}, {"real_cursor_moved", true}});
  }
};

class ScrollTool : public CursorTool {
 public:
  using CursorTool::CursorTool;
  boost::asio::awaitable<tools::ToolResult> call(const Json& params, tools::ToolContext&) override {
    log::get("ostrel::actuator")->debug("cursor.scroll");
    auto notches = [&](const char* key) {
      return static_cast<std::int32_t>(std::clamp<std::int64_t>(integer_arg(params, key).value_or(0), -100, 100));
    };
    const std::int32_t dx = notches("dx"), dy = notches("dy");
    if (dx == 0 && dy == 0) co_return std::unexpected(ToolError::bad_params("cursor.scroll: provide a non-zero dx or dy"));
    cursor_log()->info("cursor.scroll dx={} dy={}", dx, dy);
    auto job = [dx, dy] { return scroll_wheel(dx, dy); };
    auto done = co_await run_motion(std::move(job));
    if (!done) co_return std::unexpected(done.error());
    co_return ToolOutput::success(fmt::format("Scrolled (dx={}, dy={}).", dx, dy), Json{{"dx", dx}, {"dy", dy}});
  }
};

Json object_schema(Json properties, Json required) {
  return Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}
Json typed(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }
Json button_prop(const char* description) {
  return Json{{"type", "string"}, {"enum", Json::array({"left", "right", "middle"})}, {"description", description}};
}

}  // namespace

std::string MotionStyle::printed() const {
  return smooth_ms ? fmt::format("Smooth {{ duration_ms: {} }}", *smooth_ms) : std::string("Instant");
}

const char* printed(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return "Left";
    case MouseButton::Right: return "Right";
    default: return "Middle";
  }
}

MouseButton button_arg(const Json& params) {
  if (!params.is_object()) return MouseButton::Left;
  auto it = params.find("button");
  if (it == params.end() || !it->is_string()) return MouseButton::Left;
  if (*it == "right") return MouseButton::Right;
  if (*it == "middle") return MouseButton::Middle;
  return MouseButton::Left;
}

std::optional<std::int64_t> integer_arg(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto v = it->get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(v);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  return std::nullopt;
}

namespace {
ToolError off_screen(std::int64_t x, std::int64_t y, const platform::VirtualScreen& vs) {
  const std::int64_t left = vs.x, top = vs.y, right = left + vs.width - 1, bottom = top + vs.height - 1;
  return ToolError::bad_params(
      fmt::format("({},{}) outside virtual-screen bounds [{},{}]..[{},{}]", x, y, left, top, right, bottom));
}
}  // namespace

std::expected<void, ToolError> check_point_on_screen(std::int64_t x, std::int64_t y) {
  const auto vs = platform::windowing()->virtual_screen();
  const std::int64_t left = vs.x, top = vs.y, right = left + vs.width - 1, bottom = top + vs.height - 1;
  if (x < left || x > right || y < top || y > bottom) return std::unexpected(off_screen(x, y, vs));
  return {};
}

std::expected<void, ToolError> check_point_on_a_monitor(std::int64_t x, std::int64_t y) {
  if (auto on = check_point_on_screen(x, y); !on) return on;
  auto windows = platform::windowing();
  const auto monitors = windows->monitor_rects();
  if (!monitors || monitors->empty()) return {};  // nothing finer to go by than the virtual screen
  for (const auto& m : *monitors)
    if (x >= m.left && x < m.right && y >= m.top && y < m.bottom) return {};
  return std::unexpected(off_screen(x, y, windows->virtual_screen()));
}

kit::Task<std::optional<ToolOutput>> ensure_target_window(const char* verb, std::optional<ScreenPoint> point,
                                                          const Json& params) {
  auto it = params.is_object() ? params.find("targetApp") : Json::const_iterator{};
  if (!params.is_object() || it == params.end() || !it->is_string() || it->get_ref<const std::string&>().empty())
    co_return std::nullopt;
  const std::string app = it->get<std::string>();
  std::pair<bool, std::optional<platform::Rect>> measured;
  try {
    auto job = [app] { return focus_and_measure(app); };
    measured = co_await kit::blocking(std::move(job));
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::nullopt;
  } catch (const std::exception&) {
    co_return std::nullopt;  // the guard's own failure never blocks the action
  }
  const auto& [focused, rect] = measured;
  if (!focused)
    co_return ToolOutput::failure(
        {},
        fmt::format("Won't {0}: couldn't bring \"{1}\" to the foreground, so the pointer would act on the wrong window. "
                    "Make sure {1} is open and visible (try app.focus first), then retry.",
                    verb, app),
        Json{{"target_app", app}, {"wrong_window", true}});
  if (point && rect && (point->x < rect->left || point->x > rect->right || point->y < rect->top || point->y > rect->bottom))
    co_return ToolOutput::failure(
        {},
        fmt::format("Won't {0}: ({1},{2}) is outside the \"{3}\" window (it spans x[{4}..{5}] y[{6}..{7}]). Don't guess "
                    "canvas coordinates \u2014 use vision.find to locate the exact spot inside {3}, then retry with those "
                    "coordinates.",
                    verb, point->x, point->y, app, rect->left, rect->right, rect->top, rect->bottom),
        Json{{"point", {point->x, point->y}},
             {"target_app", app},
             {"window_rect", {rect->left, rect->top, rect->right, rect->bottom}},
             {"wrong_window", true}});
  co_return std::nullopt;
}

std::uint32_t segment_steps(float d) {
  const float n = std::ceil(d / 8.0f);
  if (!(n >= 2.0f)) return 2;
  return n >= 48.0f ? 48 : static_cast<std::uint32_t>(n);
}

motor::MotorResult scroll_wheel(std::int32_t dx, std::int32_t dy) {
  std::lock_guard motion(motor::MOTION_LOCK);
  std::vector<platform::MouseInput> batch;
  if (dy != 0) batch.push_back({0, 0, static_cast<std::uint32_t>(dy * 120), platform::kMouseWheel, 0, motor::SYNTHETIC_INPUT_MARKER});
  if (dx != 0) batch.push_back({0, 0, static_cast<std::uint32_t>(dx * 120), platform::kMouseHWheel, 0, motor::SYNTHETIC_INPUT_MARKER});
  return motor::send_input(batch);
}

motor::MotorResult drag_motion(std::optional<ScreenPoint> start, ScreenPoint to, MouseButton button,
                               const motor::CancelFlag& cancel) {
  std::lock_guard motion(motor::MOTION_LOCK);
  ScreenPoint from{};
  if (start) {
    from = *start;
  } else if (auto input = platform::input()) {
    from = input->cursor_pos().value_or(ScreenPoint{});
  }
  motor::arm_yield(cancel);
  if (auto moved = move_to(from); !moved) return finish(moved);
  if (cancel && cancel->load()) return finish(std::unexpected(motor::MotorError::cancelled()));
  if (auto pressed = press(button, from); !pressed) return finish(pressed);
  if (auto held = hold(cancel); !held) return finish(held);
  if (auto seg = segment(from, to, cancel); !seg) return finish(seg);
  if (auto settled = motor::settle(cancel); !settled) return finish(settled);
  return finish(release(button));
}

motor::MotorResult draw_stroke(std::span<const ScreenPoint> points, MouseButton button, const motor::CancelFlag& cancel) {
  if (points.size() < 2) return std::unexpected(motor::MotorError{motor::MotorErrorKind::InvalidInput, "draw needs at least 2 points"});
  std::lock_guard motion(motor::MOTION_LOCK);
  motor::arm_yield(cancel);
  if (auto moved = move_to(points.front()); !moved) return finish(moved);
  if (auto pressed = press(button, points.front()); !pressed) return finish(pressed);
  if (auto held = hold(cancel); !held) return finish(held);
  for (std::size_t i = 1; i < points.size(); ++i)
    if (auto seg = segment(points[i - 1], points[i], cancel); !seg) return finish(seg);
  return finish(release(button));
}

void register_tools(tools::ToolRegistry& registry) {
  const Json target_app = typed(
      "string",
      "Optional app you're acting on (exe stem / alias, e.g. \"mspaint\", \"chrome\"). The tool raises that window to "
      "the foreground first so the pointer can't act on the wrong window (like the terminal). Pass it whenever you "
      "know the destination \u2014 especially when drawing or clicking on a canvas.");
  auto add = [&](std::shared_ptr<tools::Tool> tool) { tools::register_(registry, std::move(tool)); };
  add(std::make_shared<MoveTool>(tools::ToolSpec{
      "cursor.move",
      "Move the REAL mouse cursor to (x,y) in physical screen pixels. Instant by default; pass smooth_ms for a visible "
      "glide. Get coordinates from vision.find. This moves the user's actual pointer \u2014 unlike screen.point.",
      object_schema({{"x", typed("integer", "Target X in physical screen pixels.")},
                     {"y", typed("integer", "Target Y in physical screen pixels.")},
                     {"smooth_ms", typed("integer", "Optional glide duration in ms (visible motion). Omit for instant. Clamped [1, 5000].")}},
                    Json::array({"x", "y"})),
      false}));
  add(std::make_shared<ClickTool>(tools::ToolSpec{
      "cursor.click",
      "Click the REAL mouse cursor. If x,y given, move there first (instant) then click; otherwise click at the "
      "current position. button: left|right|middle (default left). count: 1=single, 2=double. Pair with vision.find "
      "for targeting.",
      object_schema({{"x", typed("integer", "Optional target X (physical pixels).")},
                     {"y", typed("integer", "Optional target Y (physical pixels).")},
                     {"button", button_prop("Mouse button (default left).")},
                     {"count", typed("integer", "Click count: 1 (single) or 2 (double). Default 1.")},
                     {"targetApp", target_app}},
                    Json::array()),
      false}));
  add(std::make_shared<DragTool>(tools::ToolSpec{
      "cursor.drag",
      "Press a button at `from` (or the current cursor position), drag to `to`, and release \u2014 a real drag the "
      "target app registers (file move, slider, selection). Coordinates are physical screen pixels.",
      object_schema({{"from_x", typed("integer", "Optional start X; omit to start at current cursor.")},
                     {"from_y", typed("integer", "Optional start Y.")},
                     {"to_x", typed("integer", "Destination X (physical pixels).")},
                     {"to_y", typed("integer", "Destination Y (physical pixels).")},
                     {"button", button_prop("Button to hold (default left).")},
                     {"targetApp", target_app}},
                    Json::array({"to_x", "to_y"})),
      false}));
  add(std::make_shared<DrawTool>(tools::ToolSpec{
      "cursor.draw",
      "Move the user's REAL mouse to paint a freehand stroke INSIDE an app: press at the first point, glide through "
      "every point with the button held, release. `path` is an array of [x,y] physical-pixel pairs (2..256). This "
      "DRAWS IN THE APP (e.g. painting in MS Paint) and hijacks the physical pointer. To TEACH or annotate ON TOP of "
      "the screen without touching the app, use the `draw_*` overlay tools instead \u2014 never cursor_draw.",
      object_schema({{"path", {{"type", "array"},
                               {"description", "Ordered [x,y] points in physical screen pixels (min 2, max 256)."},
                               {"items", {{"type", "array"}, {"items", {{"type", "integer"}}}}}}},
                     {"button", button_prop("Button to hold (default left).")},
                     {"targetApp", target_app}},
                    Json::array({"path"})),
      false}));
  add(std::make_shared<ScrollTool>(tools::ToolSpec{
      "cursor.scroll",
      "Scroll the mouse wheel at the current cursor position. dy>0 scrolls up, dy<0 down; dx>0 right, dx<0 left. "
      "Units are wheel notches.",
      object_schema({{"dx", typed("integer", "Horizontal notches (right positive). Default 0.")},
                     {"dy", typed("integer", "Vertical notches (up positive). Default 0.")}},
                    Json::array()),
      false}));
}

}  // namespace ostrel::actuator::cursor
