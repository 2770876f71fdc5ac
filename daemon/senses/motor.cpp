#include "daemon/senses/motor.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <vector>

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/kit/thread.hpp"
#include "platform/platform.hpp"

namespace ostrel::motor {

std::mutex& MOTION_LOCK = *new std::mutex;

namespace {

// Process-wide state that the yield thread reads until exit: never destroyed.
struct State {
  std::mutex yield_mu;
  CancelFlag armed;
  std::mutex position_mu;
  std::optional<platform::ScreenPoint> last;
  std::mutex held_mu;
  std::uint8_t held = 0;
  // The hook is started once per installed desktop (the process has one; tests install a fresh one each).
  std::mutex start_mu;
  std::weak_ptr<platform::Platform> started_for;
  bool started = false;
  std::shared_ptr<platform::Messages> hook_messages;
  std::uint32_t hook_thread = 0;
};

State& state() {
  static auto& s = *new State;
  return s;
}

std::uint8_t held_bit(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return 1;
    case MouseButton::Right: return 2;
    default: return 4;
  }
}

platform::ScreenPoint cursor_or_origin() {
  auto input = platform::input();
  if (!input) return {};
  return input->cursor_pos().value_or(platform::ScreenPoint{});
}

// The facility the hook thread hooked through; the thread keeps it alive while it runs.
thread_local platform::Input* t_hook_input = nullptr;

void pause(std::uint32_t ms) { kit::clock()->sleep_thread(std::chrono::milliseconds(ms)); }

// Nearest integer, halves away from zero, saturating; NaN gives 0.
std::int32_t to_pixel(float v) {
  if (std::isnan(v)) return 0;
  const double r = std::round(static_cast<double>(v));
  if (r <= std::numeric_limits<std::int32_t>::min()) return std::numeric_limits<std::int32_t>::min();
  if (r >= std::numeric_limits<std::int32_t>::max()) return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(r);
}

}  // namespace

MotorError MotorError::cancelled() { return {MotorErrorKind::Cancelled, "cursor motion cancelled / yielded"}; }

MotorError MotorError::injection_failed(std::uint32_t injected, std::uint32_t requested) {
  return {MotorErrorKind::InjectionFailed,
          fmt::format("SendInput injected {}/{} events (blocked — elevated window in foreground?)", injected, requested)};
}

std::int32_t normalise(std::int32_t v, std::int32_t origin, std::int32_t extent) {
  const std::int64_t d = static_cast<std::int64_t>(extent) - 1 < 2 ? 1 : static_cast<std::int64_t>(extent) - 1;
  const std::int64_t n = ((static_cast<std::int64_t>(v) - origin) * 65535 + d / 2) / d;
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(n, 0, 65535));
}

platform::MouseInput absolute_move(std::int32_t x, std::int32_t y) {
  auto windows = platform::windowing();
  const auto vs = windows ? windows->virtual_screen() : platform::VirtualScreen{};
  return {normalise(x, vs.x, vs.width), normalise(y, vs.y, vs.height), 0,
          platform::kMouseMove | platform::kMouseVirtualDesk | platform::kMouseAbsolute, 0, SYNTHETIC_INPUT_MARKER};
}

platform::MouseInput button_record(std::uint32_t flags) { return {0, 0, 0, flags, 0, SYNTHETIC_INPUT_MARKER}; }

std::uint32_t press_flag(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return platform::kMouseLeftDown;
    case MouseButton::Right: return platform::kMouseRightDown;
    default: return platform::kMouseMiddleDown;
  }
}

std::uint32_t release_flag(MouseButton b) {
  switch (b) {
    case MouseButton::Left: return platform::kMouseLeftUp;
    case MouseButton::Right: return platform::kMouseRightUp;
    default: return platform::kMouseMiddleUp;
  }
}

MotorResult send_input(std::span<const platform::MouseInput> records) {
  const auto requested = static_cast<std::uint32_t>(records.size());
  auto input = platform::input();
  const std::uint32_t injected = input ? input->send_input(records) : 0;
  if (injected != requested) return std::unexpected(MotorError::injection_failed(injected, requested));
  return {};
}

std::uint32_t glide_steps(std::uint32_t duration_ms) {
  std::uint32_t n = duration_ms / kStepMs;
  if (n < 3) n = 2;
  return std::min<std::uint32_t>(n, 120);
}

MotorResult check_yield(const CancelFlag& cancel) {
  if (cancel && cancel->load()) return std::unexpected(MotorError::cancelled());
  const auto last = last_position();
  if (!last) return {};
  const auto now = cursor_or_origin();
  const float dx = static_cast<float>(now.x) - static_cast<float>(last->x);
  const float dy = static_cast<float>(now.y) - static_cast<float>(last->y);
  if (std::sqrt(dx * dx + dy * dy) > kYieldDistance) return std::unexpected(MotorError::cancelled());
  return {};
}

platform::ScreenPoint hold_to_monitors(platform::ScreenPoint p, std::span<const platform::Rect> monitors) {
  std::optional<platform::ScreenPoint> best;
  std::int64_t best_d = 0;
  for (const auto& m : monitors) {
    if (m.right <= m.left || m.bottom <= m.top) continue;
    const platform::ScreenPoint q{std::clamp(p.x, m.left, m.right - 1), std::clamp(p.y, m.top, m.bottom - 1)};
    const std::int64_t dx = std::int64_t{q.x} - p.x, dy = std::int64_t{q.y} - p.y;
    if (!best || dx * dx + dy * dy < best_d) {
      best = q;
      best_d = dx * dx + dy * dy;
    }
  }
  return best.value_or(p);
}

namespace {
// The monitors a glide keeps its steps on; the virtual desktop when they cannot be listed.
std::vector<platform::Rect> glide_area() {
  auto windows = platform::windowing();
  if (!windows) return {};
  if (auto rects = windows->monitor_rects(); rects && !rects->empty()) return std::move(*rects);
  const auto vs = windows->virtual_screen();
  return {platform::Rect{vs.x, vs.y, vs.x + vs.width, vs.y + vs.height}};
}
}  // namespace

MotorResult glide_to(std::int32_t x, std::int32_t y, bool smooth, std::uint32_t duration_ms, const CancelFlag& cancel) {
  std::lock_guard motion(MOTION_LOCK);
  if (!smooth) {
    const auto rec = absolute_move(x, y);
    return send_input({&rec, 1});
  }
  const auto p0 = cursor_or_origin();
  arm_yield(cancel);
  const auto n = glide_steps(duration_ms);
  set_last_position(p0.x, p0.y);

  const float x0 = static_cast<float>(p0.x), y0 = static_cast<float>(p0.y);
  const float x1 = static_cast<float>(x), y1 = static_cast<float>(y);
  const float dx = x1 - x0, dy = y1 - y0;
  const float len = std::max(std::sqrt(dx * dx + dy * dy), 1.0f);
  const float w = std::min(0.18f * len, 80.0f);
  const float cx = (x0 + x1) / 2 - w * dy / len;
  const float cy = (y0 + y1) / 2 + w * dx / len;
  // Near an edge the bow would leave the monitors, where the system holds the pointer at the edge; the yield rule
  // would then take that gap for the user's hand. Each step is held to the monitors before it is sent and recorded.
  const auto area = glide_area();

  auto run = [&]() -> MotorResult {
    for (std::uint32_t i = 1; i <= n; ++i) {
      if (auto y = check_yield(cancel); !y) return y;
      const float t = std::min(static_cast<float>(i) / static_cast<float>(n), 1.0f);
      const float e = 0.5f - 0.5f * std::cos(std::numbers::pi_v<float> * t);
      const float u = 1 - e;
      const auto p = hold_to_monitors({to_pixel(u * u * x0 + 2 * u * e * cx + e * e * x1),
                                       to_pixel(u * u * y0 + 2 * u * e * cy + e * e * y1)},
                                      area);
      const auto rec = absolute_move(p.x, p.y);
      if (auto sent = send_input({&rec, 1}); !sent) return sent;
      set_last_position(p.x, p.y);
      pause(kStepMs);
    }
    const auto rec = absolute_move(x, y);
    if (auto sent = send_input({&rec, 1}); !sent) return sent;
    set_last_position(x, y);
    return {};
  };
  auto result = run();
  disarm_yield();
  return result;
}

MotorResult click(std::optional<platform::ScreenPoint> at, MouseButton button, std::uint32_t count,
                  const CancelFlag& cancel) {
  std::lock_guard motion(MOTION_LOCK);
  if (cancel && cancel->load()) return std::unexpected(MotorError::cancelled());
  if (count == 0) count = 1;
  const auto b = static_cast<std::uint8_t>(button) == 0   ? MouseButton::Left
                 : static_cast<std::uint8_t>(button) == 1 ? MouseButton::Right
                                                          : MouseButton::Middle;
  std::vector<platform::MouseInput> records;
  records.reserve(static_cast<std::size_t>(count) * 2 + 1);
  if (at) records.push_back(absolute_move(at->x, at->y));
  for (std::uint32_t i = 0; i < count; ++i) {
    records.push_back(button_record(press_flag(b)));
    records.push_back(button_record(release_flag(b)));
  }
  return send_input(records);
}

MotorResult send_button(MouseButton button) {
  const auto rec = button_record(release_flag(button));
  return send_input({&rec, 1});
}

MotorResult settle(const CancelFlag& cancel) {
  for (std::uint32_t ms : {16u, 16u, 16u, 12u}) {
    if (cancel && cancel->load()) return std::unexpected(MotorError::cancelled());
    pause(ms);
  }
  return {};
}

void arm_yield(CancelFlag cancel) {
  {
    std::lock_guard lock(state().yield_mu);
    state().armed = std::move(cancel);
  }
  start_yield_hook();
}

void disarm_yield() {
  std::lock_guard lock(state().yield_mu);
  state().armed.reset();
}

std::optional<platform::ScreenPoint> last_position() {
  std::lock_guard lock(state().position_mu);
  return state().last;
}

void set_last_position(std::int32_t x, std::int32_t y) {
  std::lock_guard lock(state().position_mu);
  state().last = platform::ScreenPoint{x, y};
}

void mark_held(MouseButton button) {
  std::lock_guard lock(state().held_mu);
  state().held |= held_bit(button);
}

void mark_released(MouseButton button) {
  std::lock_guard lock(state().held_mu);
  state().held &= static_cast<std::uint8_t>(~held_bit(button));
}

void release_held_buttons() {
  std::uint8_t held = 0;
  {
    std::lock_guard lock(state().held_mu);
    held = state().held;
  }
  for (auto b : {MouseButton::Left, MouseButton::Right, MouseButton::Middle}) {
    if ((held & held_bit(b)) == 0) continue;
    (void)send_button(b);  // a failed release is not retried: the bit goes all the same
    mark_released(b);
  }
}

void start_yield_hook() {
  auto& s = state();
  auto current = platform::current();
  std::lock_guard lock(s.start_mu);
  if (s.started && s.started_for.lock() == current) return;
  // A desktop that was replaced (only tests replace it) loses its hook thread with it.
  if (s.hook_messages && s.hook_thread != 0) s.hook_messages->quit_thread(s.hook_thread);
  s.hook_messages.reset();
  s.hook_thread = 0;
  s.started = true;
  s.started_for = current;
  (void)kit::spawn_detached("ostrel-mouse-yield", [] { yield_hook_thread(); });
}

void yield_hook_thread() {
  auto messages = platform::messages();
  auto input = platform::input();
  if (!messages || !input) return;
  {
    auto& s = state();
    std::lock_guard lock(s.start_mu);
    s.hook_messages = messages;
    s.hook_thread = messages->current_thread_id();
  }
  t_hook_input = input.get();
  if (!input->install_mouse_hook(&yield_hook_proc)) return;
  // Only hook calls arrive here; nothing posts a quit on the real desktop, so the hook stays for the process.
  while (messages->get_message()) {
  }
}

std::intptr_t yield_hook_proc(int code, std::uintptr_t message, const platform::MouseEvent* event) {
  if (code == 0 && event) {
    if (!is_own_input(*event)) {
      std::lock_guard lock(state().yield_mu);
      if (state().armed) state().armed->store(true);
    }
  }
  return t_hook_input ? t_hook_input->call_next_mouse_hook(code, message, event) : 0;
}

}  // namespace ostrel::motor
