#pragma once
// The status indicator: sixteen level bars near the bottom-right corner of the work area, shown only while the
// user holds the push-to-talk key. `post_state` and `HUD_WINDOW` (declared with the other posting functions in
// hud.hpp) are the public entry; the thread, its window procedure and the painting are the inner `backend`.
#include <cstdint>

#include "platform/messages.hpp"
#include "platform/windowing.hpp"
#include "daemon/hud/hud.hpp"
#include "daemon/hud/overlay.hpp"

namespace ostrel::hud::direct2d {

inline constexpr const char* kClassName = "OstrelHudClass";
inline constexpr std::int32_t kWidth = 120;
inline constexpr std::int32_t kHeight = 22;
// The microphone level: wParam holds the 32-bit float's bits, lParam 0.
inline constexpr std::uint32_t kWmLevel = platform::kWmUser + 2;
inline constexpr std::uint64_t kAnimationTimer = 1;
inline constexpr std::uint32_t kAnimationPeriodMs = 16;

namespace backend {

// What the window procedure and the painting share; one process-wide record behind a mutex.
struct IndicatorState {
  HudState state;
  std::uint32_t frame = 0;  // animation ticks since the last Listening, wrapping
  float peak = 0.0f;        // microphone peak, 0..1
};

// The body of `ostrel-hud`: the window, its surface and fonts, one start report, then the message loop.
void thread_main(StartReport report);
std::intptr_t window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam);
// Draws one frame from the shared state and presents it; nothing on a thread without the surface.
void paint(std::uint64_t hwnd);
// Part of the rounded-rectangle rule with corner radius 1 on the 120 × 22 surface.
void fill_rounded_rect(std::uint32_t* pixels, std::int32_t x0, std::int32_t y0, std::int32_t x1, std::int32_t y1,
                       std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t opacity);
// One frame of the strip for the state, tick and peak into a 120 × 22 buffer; allocates nothing.
void paint_frame(std::uint32_t* pixels, HudState::Kind state, std::uint32_t frame, float peak);
// The window's rectangle for the primary work area: 20 pixels in from its right and bottom edges.
platform::Rect placement(const platform::Rect& work_area);

// A copy of the shared state.
IndicatorState indicator_state();
// Tests only: each test starts from the state of a fresh process.
void reset_state_for_tests();

}  // namespace backend

using backend::fill_rounded_rect;
using backend::paint;
using backend::thread_main;
using backend::window_proc;

}  // namespace ostrel::hud::direct2d
