#include "daemon/watchers/coach_watch.hpp"

#include <atomic>
#include <cstdlib>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "daemon/tools/screen/screen_capture.hpp"

namespace ostrel::main {
extern std::atomic<bool> COACH_MODE;
}

namespace ostrel::coach_watch {

const std::string_view NUDGE =
    "[COACH] The screen just changed \u2014 the user (or the opponent) likely moved. Re-coach: read the current "
    "move list (reuse the board rectangle you already located), and if the position is NEW, show the best move "
    "with one arrow and one short sentence. If the position is UNCHANGED from your last suggestion, do NOTHING "
    "\u2014 no words, no tools.";

Thumbnail thumbnail_from_pixels(std::span<const std::uint8_t> bgrx) {
  Thumbnail t{};
  for (std::size_t i = 0; i < kCells && i * 4 + 2 < bgrx.size(); ++i) {
    const unsigned b = bgrx[i * 4], g = bgrx[i * 4 + 1], r = bgrx[i * 4 + 2];
    t[i] = static_cast<std::uint8_t>((77 * r + 150 * g + 29 * b) >> 8);
  }
  return t;
}

std::size_t differing_cells(const Thumbnail& a, const Thumbnail& b) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < kCells; ++i) n += std::abs(int(a[i]) - int(b[i])) >= kCellThreshold;
  return n;
}

Step coaching_off(WatchState& s) {
  s.baseline.reset();
  s.previous.reset();
  s.quiet = false;
  return {Outcome::Off, 0};
}

Step tick(WatchState& s, const Thumbnail& thumb, std::int64_t now_ms) {
  if (!s.baseline || !s.previous) {
    s.baseline = thumb;
    s.previous = thumb;
    s.last_nudge_ms = now_ms;
    return {Outcome::Baseline, 0};
  }
  // A time before the last nudge cannot be measured: it counts as quiet and never as a heartbeat.
  const bool measurable = now_ms >= s.last_nudge_ms;
  const std::int64_t elapsed = measurable ? now_ms - s.last_nudge_ms : 0;
  const bool inside_quiet = !measurable || elapsed < kQuietMs;
  if (!inside_quiet && s.quiet) {
    // Whatever happened during the quiet period (the reaction to the last nudge) is not reported again.
    s.baseline = thumb;
    s.previous = thumb;
    s.quiet = false;
    return {Outcome::Retaken, 0};
  }
  s.quiet = inside_quiet;
  const std::size_t change = differing_cells(*s.baseline, thumb);
  const std::size_t motion = differing_cells(*s.previous, thumb);
  s.previous = thumb;
  if (inside_quiet) return {Outcome::Quiet, change};
  if (motion >= kMovingCells) return {Outcome::Moving, change};
  if (change > kChangedCells) {
    s.baseline = thumb;
    s.last_nudge_ms = now_ms;
    return {Outcome::Changed, change};
  }
  if (elapsed >= kHeartbeatMs) {
    s.baseline = thumb;
    s.last_nudge_ms = now_ms;
    return {Outcome::Heartbeat, change};
  }
  return {Outcome::Unchanged, change};
}

std::expected<Thumbnail, std::string> capture_thumbnail() {
  auto rect = actuator::screen_capture::foreground_rect();
  if (!rect) return std::unexpected(rect.error());
  auto pixels = actuator::screen_capture::scaled_area(*rect, kSide, kSide);
  if (!pixels) return std::unexpected(pixels.error());
  return thumbnail_from_pixels(*pixels);
}

kit::Task<void> run(std::shared_ptr<kit::Channel<std::string>> system_events) {
  auto log = log::get("ostrel::coach");
  auto clk = kit::clock();
  WatchState state;
  state.last_nudge_ms = clk->steady_ms();
  std::int64_t next = clk->steady_ms();
  for (;;) {
    if (const auto wait = next - clk->steady_ms(); wait > 0) co_await clk->sleep(std::chrono::milliseconds(wait));
    if (!main::COACH_MODE.load()) {
      coaching_off(state);
    } else {
      // A failed capture drops the tick silently; the next one tries again.
      auto thumb = co_await kit::blocking([] { return capture_thumbnail(); });
      if (thumb) {
        const auto step = tick(state, *thumb, clk->steady_ms());
        if (step.outcome == Outcome::Changed)
          log->info("screen settled after change ({} cells) \u2192 re-coach nudge", step.change_cells);
        else if (step.outcome == Outcome::Heartbeat)
          log->debug("heartbeat re-coach (no detected change)");
        // Without a reader the nudge is dropped; the state moves on as if it had been sent.
        if (step.nudge()) system_events->offer(std::string(NUDGE));
      }
    }
    // Ticks missed while this one ran late are skipped, not made up.
    next += kTickMs;
    const auto now = clk->steady_ms();
    if (next <= now) next += ((now - next) / kTickMs + 1) * kTickMs;
  }
}

}  // namespace ostrel::coach_watch
