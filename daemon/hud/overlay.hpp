#pragma once
// What every overlay window shares: a window of its own thread that stays out of the way and out of screen
// captures, a software surface with premultiplied alpha, the compositing and rounded-rectangle rules of the
// indicator and the side panel, boxed commands posted to the window's thread, and presentation.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/kit/channel.hpp"
#include "platform/messages.hpp"
#include "platform/overlay.hpp"
#include "platform/windowing.hpp"

namespace ostrel::hud {

// The thread's one start report: the window's handle, or the system's error text.
using StartReport = kit::Oneshot<std::expected<std::uint64_t, std::string>>;

// The software drawing surface of an overlay window, owned by the window's thread.
struct OverlaySurface {
  platform::SurfaceId id = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint32_t* pixels = nullptr;          // width × height words 0xAARRGGBB, premultiplied
  std::vector<platform::FontId> fonts;      // the window's fonts, in its own order
  std::span<std::uint32_t> span() const { return {pixels, static_cast<std::size_t>(width) * height}; }
};

namespace overlay {

struct Rgb {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  bool operator==(const Rgb&) const = default;
};

// Pixels with their surface's size, for the painting rules below.
struct Canvas {
  std::uint32_t* pixels = nullptr;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Source-over of a shape with coverage c (0..1), colour and opacity onto one pixel; outside the canvas: nothing.
void composite(Canvas canvas, std::int32_t x, std::int32_t y, float coverage, Rgb color, std::uint8_t opacity);
// The distance from (x, y) to the nearest point of the rectangle's inner rectangle for the corner radius.
float inner_distance(const platform::Rect& rect, std::int32_t radius, std::int32_t x, std::int32_t y);
// The radius clamped to half the width and half the height, each rounded down.
std::int32_t clamp_radius(const platform::Rect& rect, std::int32_t radius);
// The rounded-rectangle coverage and the compositing rule over every pixel of the rectangle.
void fill_rounded_rect(Canvas canvas, const platform::Rect& rect, std::int32_t radius, Rgb color,
                       std::uint8_t opacity);
// After a GDI text draw: every pixel of the rectangle, clipped to the canvas, gets alpha 255.
void repair_alpha(Canvas canvas, const platform::Rect& rect);

// One overlay window's look, for the start steps every overlay thread shares.
struct WindowSpec {
  std::string class_name;
  std::string title;
  std::uint32_t ex_style = 0;  // besides no-activate, layered, tool window and top-most
  platform::WindowProc procedure;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// Window resources, class, hidden window, capture exclusion (a failure of the last is ignored): the window, or
// the system's error code.
std::expected<std::uint64_t, std::uint32_t> create_window(const WindowSpec& spec);
// A memory device context with a w × h DIB section: the surface, or the system's error code.
std::expected<OverlaySurface, std::uint32_t> make_surface(std::int32_t width, std::int32_t height);
// The system's message for the error code, as failures are logged and reported.
std::string error_text(std::uint32_t code);
// Gets, translates and dispatches messages for as long as getting returns a message, then destroys the window.
void run_message_loop(std::uint64_t hwnd);
// UpdateLayeredWindow at the window's place, constant alpha 255; a failure is ignored.
void present(std::uint64_t hwnd, const OverlaySurface& surface);
// The primary work area's right and bottom edges (0 when it cannot be read).
platform::Rect work_area();

// A posted command's box is filed under a ticket, and the ticket travels as WM_USER+1's lParam: a box whose
// message the system flushes with its window (posted while the window was being destroyed) is still found and
// freed when the window thread ends.
namespace boxes {
using Box = std::unique_ptr<void, void (*)(void*)>;
// Files the box for the window; the ticket is never 0 and never used again.
std::uintptr_t file(std::uint64_t hwnd, Box box);
// The box filed under the ticket, taken out of the file; null when there is none.
Box claim(std::uintptr_t ticket);
}  // namespace boxes

// Moves the command into a filed box posted as WM_USER+1; when the post fails the box is freed. Never waits.
template <class Command>
void post_boxed(std::uint64_t hwnd, Command command);
// WM_USER+1's lParam: the command taken out of its box (the box freed); none for a null or unknown lParam.
template <class Command>
std::optional<Command> take_boxed(std::intptr_t lparam) {
  auto box = boxes::claim(static_cast<std::uintptr_t>(lparam));
  if (!box) return std::nullopt;
  return std::move(*static_cast<Command*>(box.get()));
}

bool post_raw(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::uintptr_t lparam);

// For WM_DESTROY: frees the boxes of commands still queued for the window, which the system would flush unread
// (a command posted after the loop's quit message).
std::vector<std::uintptr_t> take_pending_commands(std::uint64_t hwnd);
template <class Command>
void drop_pending(std::uint64_t hwnd) {
  for (auto lparam : take_pending_commands(hwnd)) (void)take_boxed<Command>(static_cast<std::intptr_t>(lparam));
}
// Frees every box still filed for the window; run_message_loop does so once the window is gone.
void drop_filed(std::uint64_t hwnd);

// The command filed in a box for the window: the ticket to post as WM_USER+1's lParam.
template <class Command>
std::uintptr_t file_boxed(std::uint64_t hwnd, Command command) {
  return boxes::file(hwnd,
                     boxes::Box(new Command(std::move(command)), [](void* p) { delete static_cast<Command*>(p); }));
}

template <class Command>
void post_boxed(std::uint64_t hwnd, Command command) {
  const auto ticket = file_boxed(hwnd, std::move(command));
  if (!post_raw(hwnd, platform::kWmCommand, 0, ticket)) (void)boxes::claim(ticket);
}

}  // namespace overlay
}  // namespace ostrel::hud
