#include "daemon/hud/direct2d.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <mutex>
#include <optional>

#include "core/kit/per_thread.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"

namespace ostrel::hud::direct2d {

kit::OnceSlot<IndicatorHandle>& HUD_WINDOW = *new kit::OnceSlot<IndicatorHandle>();

void post_state(const IndicatorHandle& indicator, HudState state) {
  if (indicator) overlay::post_boxed(*indicator, std::move(state));
}

namespace backend {

namespace {

struct SharedIndicator {
  std::mutex mu;
  IndicatorState state;
};

// Used by the window thread until the process ends: never destroyed.
SharedIndicator& shared_indicator() {
  static auto* shared = new SharedIndicator();
  return *shared;
}

// The indicator thread's surface; the thread keeps it, fonts included, until the process ends.
thread_local std::optional<OverlaySurface>& indicator_surface =
    kit::per_thread<std::optional<OverlaySurface>, struct IndicatorSurfaceTag>();

struct BarLook {
  overlay::Rgb color;
  float amplitude;
  float speed;
};

// Only Listening is ever shown; the others keep their look for a fuller indicator.
BarLook bar_look(HudState::Kind state, float peak) {
  using K = HudState::Kind;
  switch (state) {
    case K::Idle: return {{100, 100, 100}, 0.0f, 0.0f};
    case K::Listening: return {{90, 170, 255}, std::min(peak * 4.0f + 0.18f, 1.0f), 0.34f};
    case K::Heard: return {{90, 170, 255}, 0.55f, 0.24f};
    case K::Thinking: return {{180, 150, 255}, 0.5f, 0.2f};
    case K::Acting: return {{140, 215, 170}, 0.6f, 0.24f};
    case K::Speaking: return {{90, 200, 255}, 0.85f, 0.4f};
    case K::Error: return {{255, 95, 100}, 0.3f, 0.12f};
    case K::Notice: return {{255, 180, 70}, 0.65f, 0.28f};
  }
  return {{100, 100, 100}, 0.0f, 0.0f};
}

std::shared_ptr<spdlog::logger> hud_log() { return log::get("ostrel::hud"); }

void boot_failed(StartReport& report, std::uint32_t code) {
  std::string error = overlay::error_text(code);
  hud_log()->error("HUD boot failed: {}", error);
  report.send(std::unexpected(std::move(error)));
}

void apply_state(std::uint64_t hwnd, HudState next) {
  auto windowing = platform::windowing();
  auto& shared = shared_indicator();
  bool listening = false;
  {
    std::lock_guard lock(shared.mu);
    shared.state.state = std::move(next);
    listening = shared.state.state.kind == HudState::Kind::Listening;
    if (listening) shared.state.frame = 0;
  }
  // The timer, show and hide calls cannot fail in a way the indicator could mend.
  if (listening) {
    if (windowing) {
      (void)windowing->set_timer(hwnd, kAnimationTimer, kAnimationPeriodMs);
      (void)windowing->show_no_activate(hwnd);
    }
    paint(hwnd);
  } else if (windowing) {
    (void)windowing->kill_timer(hwnd, kAnimationTimer);
    (void)windowing->hide(hwnd);
  }
}

}  // namespace

platform::Rect placement(const platform::Rect& work_area) {
  const std::int32_t x = work_area.right <= 0 ? 100 : work_area.right - 140;
  const std::int32_t y = work_area.bottom <= 0 ? 100 : work_area.bottom - 42;
  return {x, y, x + kWidth, y + kHeight};
}

void fill_rounded_rect(std::uint32_t* pixels, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                       std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t opacity) {
  overlay::fill_rounded_rect({pixels, kWidth, kHeight}, {x0, y0, x1, y1}, 1, {r, g, b}, opacity);
}

void paint_frame(std::uint32_t* pixels, HudState::Kind state, std::uint32_t frame, float peak) {
  std::fill_n(pixels, kWidth * kHeight, 0u);
  const BarLook look = bar_look(state, peak);
  const float t = static_cast<float>(frame) * look.speed;
  for (std::int32_t i = 0; i < 16; ++i) {
    const std::int32_t cx = 24 + 5 * i;
    const float a = t + 0.55f * static_cast<float>(i);
    const float e = std::pow(0.5f + 0.5f * std::sin(a), 1.4f);
    const float g = std::pow(0.5f + 0.5f * std::sin(1.7f * a + 1.3f), 1.4f);
    const float v = std::clamp(0.65f * e + 0.35f * g, 0.0f, 1.0f);
    const float h = v * 12.0f * look.amplitude;
    const std::int32_t length = std::clamp(static_cast<std::int32_t>(h) + 2, 2, 14);
    const std::int32_t half = length / 2;
    fill_rounded_rect(pixels, cx - 2, 12 - half, cx, 12 + half, 0, 0, 0, 110);
    fill_rounded_rect(pixels, cx - 3, 11 - half, cx - 1, 11 + half, look.color.r, look.color.g, look.color.b, 235);
  }
}

void paint(std::uint64_t hwnd) {
  HudState::Kind state;
  std::uint32_t frame;
  float peak;
  {
    auto& shared = shared_indicator();
    std::lock_guard lock(shared.mu);
    state = shared.state.state.kind;
    frame = shared.state.frame;
    peak = shared.state.peak;
  }
  if (!indicator_surface || !indicator_surface->pixels) return;
  paint_frame(indicator_surface->pixels, state, frame, peak);
  overlay::present(hwnd, *indicator_surface);
}

std::intptr_t window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam) {
  auto& shared = shared_indicator();
  switch (message) {
    case platform::kWmCommand:
      if (auto next = overlay::take_boxed<HudState>(lparam)) apply_state(hwnd, std::move(*next));
      return 0;
    case kWmLevel: {
      float level = std::bit_cast<float>(static_cast<std::uint32_t>(wparam & 0xFFFFFFFFu));
      if (!std::isnan(level)) level = std::clamp(level, 0.0f, 1.0f);
      // Only raises the peak: the next tick shows it. A NaN is never greater.
      std::lock_guard lock(shared.mu);
      if (level > shared.state.peak) shared.state.peak = level;
      return 0;
    }
    case platform::kWmTimer: {
      {
        std::lock_guard lock(shared.mu);
        ++shared.state.frame;
        shared.state.peak *= 0.92f;
      }
      paint(hwnd);
      return 0;
    }
    case platform::kWmDestroy:
      overlay::drop_pending<HudState>(hwnd);
      return 0;
    default: {
      auto windowing = platform::windowing();
      return windowing ? windowing->default_window_proc(hwnd, message, wparam, lparam) : 0;
    }
  }
}

void thread_main(StartReport report) {
  const platform::Rect place = placement(overlay::work_area());
  auto hwnd = overlay::create_window({
      .class_name = kClassName,
      .title = "Ostrel",
      .ex_style = platform::kWsExTransparent,
      .procedure = &window_proc,
      .x = place.left,
      .y = place.top,
      .width = kWidth,
      .height = kHeight,
  });
  if (!hwnd) return boot_failed(report, hwnd.error());
  auto surface = overlay::make_surface(kWidth, kHeight);
  if (!surface) return boot_failed(report, surface.error());
  // Nothing draws text on the strip; a font the system refuses is not missed.
  if (auto overlay = platform::overlay()) {
    for (auto [size, weight] : {std::pair{12, 600}, std::pair{10, 400}})
      if (auto font = overlay->create_font({"Segoe UI Variable", size, weight, false})) surface->fonts.push_back(*font);
  }
  indicator_surface = std::move(*surface);
  report.send(*hwnd);
  overlay::run_message_loop(*hwnd);
}

IndicatorState indicator_state() {
  auto& shared = shared_indicator();
  std::lock_guard lock(shared.mu);
  return shared.state;
}

void reset_state_for_tests() {
  auto& shared = shared_indicator();
  std::lock_guard lock(shared.mu);
  shared.state = IndicatorState{};
}

}  // namespace backend
}  // namespace ostrel::hud::direct2d
