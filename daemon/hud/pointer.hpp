#pragma once
// Pointer sprites: an arrow with an optional label that flies to a screen point, stays parked there with a slow
// bob until dismissed, then fades out. Each sprite has a layered window and a thread of its own; this module
// starts them, keeps the registry of live ones with their cancel flags, and draws their picture.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/windowing.hpp"
#include "daemon/hud/hud.hpp"
#include "daemon/hud/overlay.hpp"

namespace ostrel::hud::pointer {

using Rgb = overlay::Rgb;
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

struct SpriteStyle {
  std::uint32_t size_px = 28;  // the cell around the tip is size_px + 24; the arrow itself never scales
  Rgb fill{26, 24, 20};
  Rgb outline{244, 239, 230};
  bool operator==(const SpriteStyle&) const = default;
};

struct Point {
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const Point&) const = default;
};

// Everything a sprite thread is given; the thread owns it.
struct SpriteRequest {
  std::optional<std::uint64_t> session_id;
  std::string label;
  Point from;
  Point to;
  std::uint64_t dwell_ms = 0;  // only written to the start line
  CancelFlag cancel;           // with a flag the sprite parks until it is set
  SpriteStyle style;
};

// SPRITES: live sprites by id with their cancel flags. An entry lives from spawn until its thread ends.
class SpriteRegistry {
 public:
  // Replaces an entry with the same id.
  void add(std::uint64_t id, CancelFlag flag);
  // Sets the sprite's flag; false when the id is not registered.
  bool set(std::uint64_t id);
  // Sets every flag; the number of entries.
  std::size_t set_all();
  void remove(std::uint64_t id);
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::map<std::uint64_t, CancelFlag> entries_;
};
extern SpriteRegistry& SPRITES;

// SPRITE_THREADS: the finished flags of the detached sprite threads started since they were last pruned.
class SpriteThreads {
 public:
  using Finished = std::shared_ptr<std::atomic<bool>>;
  // Drops the flags of threads that have ended; the number still running.
  std::size_t prune();
  void add(Finished finished);

 private:
  std::mutex mu_;
  std::vector<Finished> running_;
};
extern SpriteThreads& SPRITE_THREADS;

// Starts one sprite and returns its id at once, before its window exists.
std::uint64_t spawn_sprite(std::int32_t from_x, std::int32_t from_y, std::int32_t to_x, std::int32_t to_y,
                           std::string label, SpriteStyle style);
// "#RRGGBB": blanks around it and extra leading '#' are allowed, the six digits in either case.
std::optional<Rgb> parse_color(std::string_view text);
// Asks the sprite to fade out; false when the id is not registered.
bool dismiss(std::uint64_t id);
// dismiss_all (daemon/hud/hud.hpp) asks every sprite to fade out and counts those still registered.
// dismiss_all, then waits at most 5 s (on the program's clock) for every sprite thread to end.
void dismiss_all_and_wait();

// --- canvas ---

struct SpriteLayout {
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::int32_t hotspot_x = 0;
  std::int32_t hotspot_y = 0;
  std::int32_t chip_left = 0;
  std::int32_t chip_top = 0;
  std::int32_t chip_width = 0;
  std::int32_t chip_height = 0;
  bool operator==(const SpriteLayout&) const = default;

  // With a label the virtual screen decides which side the label goes.
  static SpriteLayout for_sprite(std::size_t label_chars, std::uint32_t size_px, Point to);
  static SpriteLayout for_sprite(std::size_t label_chars, std::uint32_t size_px, Point to,
                                 const platform::VirtualScreen& screen);
};

struct PointF {
  float x = 0;
  float y = 0;
};
// The arrow relative to its tip, x right and y down.
inline constexpr std::size_t kArrowVertices = 7;
extern const PointF kArrow[kArrowVertices];

// The distance from p to the closed polygon's outline.
float outline_distance(PointF p, std::span<const PointF> polygon);
// Characters of a UTF-8 label (code points; a malformed byte counts as one).
std::size_t label_chars(std::string_view label);
// Arrow, shadow and chip written into the surface's pixels, then the label's text drawn through its context.
void draw_canvas(const OverlaySurface& surface, const SpriteLayout& layout, const SpriteStyle& style,
                 std::string_view label);

// --- animation ---

inline constexpr std::int64_t kFrameMs = 16;
inline constexpr int kFadeInFrames = 12;
inline constexpr int kFlightFrames = 26;
inline constexpr int kOvershootFrames = 11;
inline constexpr int kFadeOutFrames = 18;

struct SpriteFrame {
  Point at;  // where the tip goes
  std::uint8_t alpha = 255;
  bool operator==(const SpriteFrame&) const = default;
};
// Frame k (1-based) of each phase.
SpriteFrame fade_in_frame(Point from, int k);
SpriteFrame flight_frame(Point from, Point to, int k);
SpriteFrame overshoot_frame(Point from, Point to, int k);
// t: seconds since the park began.
SpriteFrame park_frame(Point to, double t);
SpriteFrame fade_out_frame(Point to, int k);

// The body of every sprite thread: returns once the sprite has been retired or failed to start.
void sprite_thread(SpriteRequest request);
std::intptr_t window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam);

}  // namespace ostrel::hud::pointer
