#pragma once
// The drawing overlay's window side: the `ostrel-chalk` thread with its click-through window over the whole
// virtual screen, the marks it keeps, the draw-on animation (one mark at a time, 28 ms ticks of timer 1), the
// presentation and the snapshot image. Everything here belongs to the overlay thread; other threads reach it
// only through posted commands.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "platform/messages.hpp"
#include "platform/overlay.hpp"
#include "platform/windowing.hpp"
#include "daemon/hud/chalk.hpp"

namespace ostrel::hud::chalk {

inline constexpr const char* kClassName = "OstrelChalkOverlay";
inline constexpr const char* kTitle = "OstrelChalk";
inline constexpr std::uint64_t kAnimationTimer = 1;
inline constexpr std::uint32_t kTickMs = 28;
// WM_DISPLAYCHANGE: the monitors changed; the overlay follows the virtual screen.
inline constexpr std::uint32_t kWmDisplayChange = platform::kWmDisplayChange;

// What the overlay thread reports once: its window and its thread's queue, or the system's error text.
struct OverlayStart {
  std::uint64_t hwnd = 0;
  std::uint32_t thread = 0;
};
using StartChannel = OneMessage<std::expected<OverlayStart, std::string>>;

namespace backend {

// A mark as the overlay keeps it.
struct LiveMark {
  ChalkMark mark;  // beat set
  std::uint64_t id = 0;
  std::optional<std::int64_t> started;  // monotonic ms at which its draw-on began
  std::uint32_t duration_ms = 0;
};

// The cached drawing surface: a device context with a 32-bit DIB section. Released when dropped.
class ChalkSurface {
 public:
  ChalkSurface(platform::SurfaceId id, std::uint32_t* pixels, std::int32_t width, std::int32_t height)
      : id_(id), pixels_(pixels), width_(width), height_(height) {}
  ChalkSurface(ChalkSurface&& o) noexcept;
  ChalkSurface& operator=(ChalkSurface&& o) noexcept;
  ChalkSurface(const ChalkSurface&) = delete;
  ChalkSurface& operator=(const ChalkSurface&) = delete;
  ~ChalkSurface();
  platform::SurfaceId id() const { return id_; }
  std::uint32_t* pixels() const { return pixels_; }
  std::int32_t width() const { return width_; }
  std::int32_t height() const { return height_; }

 private:
  void release();
  platform::SurfaceId id_ = 0;
  std::uint32_t* pixels_ = nullptr;
  std::int32_t width_ = 0;
  std::int32_t height_ = 0;
};

// One mark as the last paint drew it.
struct DrawnMark {
  std::uint64_t id = 0;
  float progress = 0.0f;
  bool operator==(const DrawnMark&) const = default;
};

// The draw-on time of a shape; 0 for those shown at once.
std::uint32_t duration_ms(const ChalkShape& shape);
// The virtual screen, 1920 × 1080 for sizes the system does not give.
platform::VirtualScreen read_virtual_screen();

// The body of `ostrel-chalk`: the window, one start report, then the message loop. Every way out reports or
// closes the report channel.
void thread_main(StartChannel::Sender report);
std::intptr_t window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam);
void apply_command(std::uint64_t hwnd, ChalkCommand command);
void refresh(std::uint64_t hwnd);
// Starts the draw-on that is due; whether one is still running.
bool advance_animations();
void paint(std::uint64_t hwnd);
std::expected<ChalkSurface, std::string> create_surface(std::int32_t width, std::int32_t height);
// An image of every mark fully drawn, with a 28-pixel margin; none without marks or a finite extent.
std::optional<ChalkSnapshot> make_snapshot();

// --- the calling thread's overlay state (the overlay thread's own, or a test's that drives the procedure) ---
// Reads the virtual screen into the thread's overlay rectangle.
void init_thread_state();
platform::VirtualScreen overlay_rect();
std::vector<LiveMark> live_marks();
bool is_visible();
bool has_surface();
std::vector<DrawnMark> drawn_in_last_paint();
// Tests only: the calling thread's overlay state as a fresh thread has it.
void reset_thread_state_for_tests();

}  // namespace backend

using backend::thread_main;
using backend::window_proc;

}  // namespace ostrel::hud::chalk
