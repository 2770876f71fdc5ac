// The coach watcher's decision, tick by tick, at each of its thresholds.
#include "windows/coach_watch.hpp"

#include <gtest/gtest.h>

namespace ostrel::coach_watch {
namespace {

Thumbnail flat(std::uint8_t v) {
  Thumbnail t;
  t.fill(v);
  return t;
}
// `base` with its first `n` cells raised by `delta`.
Thumbnail bumped(Thumbnail base, std::size_t n, int delta) {
  for (std::size_t i = 0; i < n; ++i) base[i] = static_cast<std::uint8_t>(base[i] + delta);
  return base;
}
std::uint64_t fnv1a(std::string_view s) {
  std::uint64_t h = 14695981039346656037ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

TEST(CoachNudge, IsFixed) {
  ASSERT_TRUE(NUDGE.starts_with("[COACH] "));
  EXPECT_EQ(NUDGE.size(), 8u + 331u);
  EXPECT_EQ(fnv1a(NUDGE), 0x261337a726560803ull);
}

TEST(CoachThumbnail, GreyFormulaAndCellThreshold) {
  std::vector<std::uint8_t> px(kCells * 4, 0);
  // blue, green, red, spare
  px[0] = 255, px[1] = 255, px[2] = 255, px[3] = 9;
  px[4] = 0, px[5] = 0, px[6] = 200;
  px[8] = 100, px[9] = 50, px[10] = 25;
  const auto t = thumbnail_from_pixels(px);
  EXPECT_EQ(t[0], (77 * 255 + 150 * 255 + 29 * 255) >> 8);
  EXPECT_EQ(t[1], (77 * 200) >> 8);
  EXPECT_EQ(t[2], (77 * 25 + 150 * 50 + 29 * 100) >> 8);
  EXPECT_EQ(t[3], 0);
  const auto base = flat(100);
  EXPECT_EQ(differing_cells(base, bumped(base, kCells, 28)), 0u);
  EXPECT_EQ(differing_cells(base, bumped(base, kCells, 29)), kCells);
  EXPECT_EQ(differing_cells(base, bumped(base, 7, -29)), 7u);
}

TEST(CoachTick, EveryThreshold) {
  const auto base = flat(100);
  struct Case {
    const char* name;
    WatchState before;
    Thumbnail thumb;
    std::int64_t now;
    Outcome outcome;
    bool baseline_taken;  // the baseline is now `thumb`
    std::int64_t last_nudge_after;
    bool quiet_after;
  };
  auto settled = [&](std::optional<Thumbnail> previous = std::nullopt, std::int64_t last = 0, bool quiet = false) {
    return WatchState{base, previous.value_or(base), last, quiet};
  };
  const Thumbnail four = bumped(base, 4, 29), five = bumped(base, 5, 29);
  const Case cases[] = {
      {"first picture", WatchState{std::nullopt, std::nullopt, 0, false}, five, 700, Outcome::Baseline, true, 700,
       false},
      {"baseline without a previous picture", WatchState{base, std::nullopt, 0, false}, five, 700, Outcome::Baseline,
       true, 700, false},
      {"every cell 28 levels off", settled(), bumped(base, kCells, 28), 6000, Outcome::Unchanged, false, 0, false},
      {"4 changed cells, settled", settled(four), four, 6000, Outcome::Unchanged, false, 0, false},
      {"5 changed cells, settled", settled(five), five, 6000, Outcome::Changed, true, 6000, false},
      {"5 changed cells, 3 of them moved last tick", settled(bumped(base, 2, 29)), five, 6000, Outcome::Changed, true,
       6000, false},
      {"5 changed cells, 4 still moving", settled(bumped(base, 1, 29)), bumped(base, 5, 29), 6000, Outcome::Moving,
       false, 0, false},
      {"every cell 29 levels off at once", settled(), bumped(base, kCells, 29), 6000, Outcome::Moving, false, 0,
       false},
      {"change inside the quiet period", settled(five, 1000), five, 5999, Outcome::Quiet, false, 1000, true},
      {"first tick after the quiet period", settled(five, 1000, true), five, 6000, Outcome::Retaken, true, 1000,
       false},
      {"quiet period over without the flag", settled(five, 1000, false), five, 6000, Outcome::Changed, true, 6000,
       false},
      {"still screen, 21999 ms", settled(), base, 21'999, Outcome::Unchanged, false, 0, false},
      {"still screen, 22000 ms: heartbeat", settled(), base, 22'000, Outcome::Heartbeat, true, 22'000, false},
      {"4 changed cells at the heartbeat", settled(four), four, 22'000, Outcome::Heartbeat, true, 22'000, false},
      {"moving screen past the heartbeat", settled(four), base, 60'000, Outcome::Moving, false, 0, false},
      {"a time before the last nudge", settled(five, 9000), five, 8000, Outcome::Quiet, false, 9000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WatchState s = c.before;
    const auto step = tick(s, c.thumb, c.now);
    EXPECT_EQ(step.outcome, c.outcome);
    EXPECT_EQ(step.nudge(), c.outcome == Outcome::Changed || c.outcome == Outcome::Heartbeat);
    ASSERT_TRUE(s.baseline && s.previous);
    EXPECT_EQ(*s.previous, c.thumb) << "every successful tick keeps its picture";
    if (c.baseline_taken) {
      EXPECT_EQ(*s.baseline, c.thumb);
    } else {
      EXPECT_EQ(s.baseline, c.before.baseline);
    }
    EXPECT_EQ(s.last_nudge_ms, c.last_nudge_after);
    EXPECT_EQ(s.quiet, c.quiet_after);
  }

  // Coaching off forgets the pictures and the quiet flag, not the last nudge time.
  WatchState s = settled(five, 4242, true);
  EXPECT_EQ(coaching_off(s).outcome, Outcome::Off);
  EXPECT_FALSE(s.baseline);
  EXPECT_FALSE(s.previous);
  EXPECT_FALSE(s.quiet);
  EXPECT_EQ(s.last_nudge_ms, 4242);
}

// A move made 3 s after a nudge is absorbed; a steady screen then gets a heartbeat every ~22 s.
TEST(CoachTick, SequenceOnTheTickPeriod) {
  WatchState s;
  const auto board = flat(90), moved = bumped(board, 12, 60), reply = bumped(moved, 30, -60);
  std::vector<std::pair<std::int64_t, Outcome>> nudges;
  auto at = [&](std::int64_t t) { return t * kTickMs; };
  std::int64_t t = 0;
  auto run_until = [&](std::int64_t end, auto picture) {
    for (; t <= end; ++t) {
      const auto step = tick(s, picture(t), at(t));
      if (step.nudge()) nudges.emplace_back(t, step.outcome);
    }
  };
  run_until(9, [&](std::int64_t) { return board; });                              // baseline at tick 0
  run_until(12, [&](std::int64_t i) { return i < 11 ? board : moved; });        // the user moves at tick 11
  run_until(16, [&](std::int64_t i) { return i < 14 ? moved : reply; });         // reply 3.6 s after the nudge
  run_until(60, [&](std::int64_t) { return reply; });
  // tick 12 nudges on the settled move; the reply at tick 14 is inside the quiet period and absorbed at tick 17;
  // then heartbeats 22 s (19 ticks: 22.8 s) after each nudge.
  EXPECT_EQ(nudges, (std::vector<std::pair<std::int64_t, Outcome>>{
                        {12, Outcome::Changed}, {31, Outcome::Heartbeat}, {50, Outcome::Heartbeat}}));
}

}  // namespace
}  // namespace ostrel::coach_watch
