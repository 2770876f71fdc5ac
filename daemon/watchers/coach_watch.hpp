#pragma once
// Continuous coaching: while COACH_MODE is on, a 24 x 24 grey thumbnail of the window in front is taken every
// 1.2 s; once the picture has changed and settled (or, on a still screen, every 22 s or so) one "[COACH] " nudge
// goes to system_events so the model re-coaches.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"

namespace ostrel::coach_watch {

inline constexpr int kSide = 24;
inline constexpr std::size_t kCells = kSide * kSide;
inline constexpr std::int64_t kTickMs = 1200;
inline constexpr int kCellThreshold = 29;         // grey levels; 28 does not count
inline constexpr std::int64_t kQuietMs = 5000;    // after a nudge
inline constexpr std::size_t kMovingCells = 4;    // against the previous picture: still moving
inline constexpr std::size_t kChangedCells = 4;   // against the baseline: more than this is a change
inline constexpr std::int64_t kHeartbeatMs = 22'000;

// One grey value per cell, row by row from the top left.
using Thumbnail = std::array<std::uint8_t, kCells>;

extern const std::string_view NUDGE;

// (77 R + 150 G + 29 B) >> 8 per pixel of a top-down 24 x 24 buffer of blue, green, red and a spare byte.
Thumbnail thumbnail_from_pixels(std::span<const std::uint8_t> bgrx);
// Cells whose grey values differ by kCellThreshold or more.
std::size_t differing_cells(const Thumbnail& a, const Thumbnail& b);

// What the watcher keeps between ticks; `last_nudge_ms` is monotonic.
struct WatchState {
  std::optional<Thumbnail> baseline;
  std::optional<Thumbnail> previous;
  std::int64_t last_nudge_ms = 0;
  bool quiet = false;
};

enum class Outcome {
  Off,        // coaching off: both pictures forgotten
  Baseline,   // first picture after coaching came on
  Retaken,    // first tick after the quiet period: the picture is taken afresh
  Quiet,      // within the quiet period after a nudge
  Moving,     // the picture is still moving
  Unchanged,  // nothing to report yet
  Changed,    // nudge: the picture changed and settled
  Heartbeat,  // nudge: a still screen for kHeartbeatMs
};
struct Step {
  Outcome outcome = Outcome::Unchanged;
  std::size_t change_cells = 0;
  bool nudge() const { return outcome == Outcome::Changed || outcome == Outcome::Heartbeat; }
};

// Coaching switched off: forget both pictures and the quiet flag (the last nudge time stays).
Step coaching_off(WatchState& s);
// One tick with a fresh thumbnail at monotonic time `now_ms`.
Step tick(WatchState& s, const Thumbnail& thumb, std::int64_t now_ms);

// Blocking: the thumbnail of the foreground window (or the first large enough visible top-level window), or
// the text of the step that failed.
std::expected<Thumbnail, std::string> capture_thumbnail();

// The watcher task: ticks on the process clock for the life of the process.
kit::Task<void> run(std::shared_ptr<kit::Channel<std::string>> system_events);

}  // namespace ostrel::coach_watch
