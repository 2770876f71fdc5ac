// The coach watcher's decision, tick by tick, at each of its thresholds; its thumbnails of the stand-in screen;
// and the watcher task on the manual clock.
#include "daemon/watchers/coach_watch.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <future>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>

#include "core/kit/clock.hpp"
#include "core/kit/runtime.hpp"
#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/screen/image_file.hpp"

namespace ostrel::main {
extern std::atomic<bool> COACH_MODE;
}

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

// A chess board in a window in front: 480 x 480, squares of 60 px (three thumbnail cells), dark 40 px pieces in
// the middle of their squares.
class CoachScreen : public testing::SimTest {
 protected:
  using Square = std::pair<int, int>;  // column, row
  static constexpr platform::Rect kBoard{100, 100, 580, 580};

  CoachScreen() {
    kit::set_clock(clock);
    main::COACH_MODE = false;
    desktop->windowing->add_window({7, "Chess", "ChessBoard", kBoard, 700, 1});
    desktop->windowing->switch_foreground(7);
  }
  ~CoachScreen() override {
    main::COACH_MODE = false;
    kit::set_clock(nullptr);
  }

  std::filesystem::path board(const std::string& name, const std::vector<Square>& pieces) {
    actuator::image_file::Rgba img;
    img.width = img.height = 480;
    img.px.resize(480u * 480u * 4u);
    for (int y = 0; y < 480; ++y) {
      for (int x = 0; x < 480; ++x) {
        const int col = x / 60, row = y / 60, ox = x % 60, oy = y % 60;
        std::uint32_t rgb = (col + row) % 2 == 0 ? 0xEEEED2 : 0x769656;
        if (ox >= 10 && ox < 50 && oy >= 10 && oy < 50 && std::ranges::count(pieces, Square{col, row}) > 0)
          rgb = 0x1E1E1E;
        auto* p = &img.px[(static_cast<std::size_t>(y) * 480 + static_cast<std::size_t>(x)) * 4];
        p[0] = static_cast<std::uint8_t>(rgb >> 16), p[1] = static_cast<std::uint8_t>(rgb >> 8);
        p[2] = static_cast<std::uint8_t>(rgb), p[3] = 255;
      }
    }
    const auto file = profile_dir.path() / (name + ".png");
    EXPECT_TRUE(actuator::image_file::save(img, file));
    return file;
  }
  void show(const std::filesystem::path& picture) {
    platform::sim::WindowLook look;
    look.content = picture.string();
    desktop->windowing->set_look(7, look);
  }

  const std::vector<Square> opening{{0, 0}, {3, 7}, {5, 0}, {7, 7}, {4, 6}};
  const std::vector<Square> lifted{{0, 0}, {3, 7}, {5, 0}, {7, 7}};
  const std::vector<Square> moved{{0, 0}, {3, 7}, {5, 0}, {7, 7}, {4, 4}};
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
};

// Thumbnails side by side, each cell 16 px: before, after, and after with the differing cells framed in red.
std::filesystem::path picture_thumbnails(const Thumbnail& before, const Thumbnail& after) {
  constexpr int kZoom = 16, kPanel = kSide * kZoom, kGap = 8, kWidth = 3 * kPanel + 2 * kGap;
  std::vector<std::uint32_t> px(static_cast<std::size_t>(kWidth) * kPanel, 0xFFFFFFFF);
  auto put = [&](int x, int y, std::uint32_t argb) { px[static_cast<std::size_t>(y) * kWidth + static_cast<std::size_t>(x)] = argb; };
  for (int panel = 0; panel < 3; ++panel) {
    const Thumbnail& t = panel == 0 ? before : after;
    for (int cell = 0; cell < static_cast<int>(kCells); ++cell) {
      const int cx = panel * (kPanel + kGap) + cell % kSide * kZoom, cy = cell / kSide * kZoom;
      const std::uint32_t g = t[static_cast<std::size_t>(cell)];
      const bool marked = panel == 2 && std::abs(int(before[static_cast<std::size_t>(cell)]) - int(g)) >= kCellThreshold;
      for (int y = 0; y < kZoom; ++y)
        for (int x = 0; x < kZoom; ++x) {
          const bool edge = x < 2 || y < 2 || x >= kZoom - 2 || y >= kZoom - 2;
          put(cx + x, cy + y, marked && edge ? 0xFFE02020 : 0xFF000000 | g << 16 | g << 8 | g);
        }
    }
  }
  return testing::write_png("coach_thumbnails_before_after_changed", px, kWidth, kPanel);
}

TEST_F(CoachScreen, AMoveChangesTheCellsOfBothSquaresAndIsPictured) {
  show(board("opening", opening));
  const auto before = capture_thumbnail();
  show(board("moved", moved));
  const auto after = capture_thumbnail();
  ASSERT_TRUE(before && after);
  // A piece covers one cell whole and eight in part, on light squares each of them far enough off.
  EXPECT_EQ(differing_cells(*before, *after), 18u);
  EXPECT_EQ(desktop->screen->scaled_copies().back(), (platform::sim::SimScreen::ScaledCopy{100, 100, 480, 480, 24, 24}));
  EXPECT_EQ((*after)[kSide + 1], 0x1E) << "the cell wholly inside the piece on the first square";
  EXPECT_EQ(desktop->screen->copies(), 0) << "the window is never copied at full size";
  EXPECT_FALSE(picture_thumbnails(*before, *after).empty());
}

TEST_F(CoachScreen, TheWindowChoiceAndEachFailingStepEndTheCapture) {
  show(board("opening", opening));
  // A minimised window in front: the first large enough visible window is watched.
  desktop->windowing->add_window({9, "Clock", "Gadget", {0, 0, 300, 300}, 900, 1});
  desktop->windowing->switch_foreground(9);
  platform::sim::WindowLook minimised;
  minimised.minimized = true;
  desktop->windowing->set_look(9, minimised);
  ASSERT_TRUE(capture_thumbnail());
  EXPECT_EQ(desktop->screen->scaled_copies().back().left, 100);

  for (const char* step : {"GetDC", "CreateCompatibleDC", "CreateCompatibleBitmap", "StretchBlt", "GetDIBits"}) {
    desktop->apply_scene({{"screen", {{"fail", step}}}});
    const auto r = capture_thumbnail();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), platform::sim::SimScreen::failure_text(*platform::sim::SimScreen::step_from_name(step)));
  }
  desktop->apply_scene({{"screen", {{"fail", nullptr}}}});
  desktop->windowing->remove_window(7);
  EXPECT_EQ(capture_thumbnail(), std::unexpected(std::string("no foreground window")));
}

// The watcher task on its own strand, ticking on the manual clock: tick 0 runs at its start, each later one 1.2 s
// after the last. Cancelled at the end, as it never ends by itself.
class WatcherRun {
 public:
  WatcherRun(kit::ManualClock& clock, std::function<void(int)> before) : clock_(clock), before_(std::move(before)) {}
  ~WatcherRun() {
    if (!started_) return;
    boost::asio::post(strand_, [this] { stop_.emit(boost::asio::cancellation_type::terminal); });
    EXPECT_EQ(ended_.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the watcher ends when cancelled";
  }
  // Runs ticks 0 to `last`, calling before(k) ahead of tick k; returns the ticks whose end found a new line on
  // system_events.
  std::vector<int> ticks(int last) {
    std::vector<int> nudged;
    before_(0);
    started_ = true;
    boost::asio::co_spawn(strand_, run(events),
                          boost::asio::bind_cancellation_slot(stop_.slot(), [this](std::exception_ptr) { done_.set_value(); }));
    std::size_t seen = 0;
    for (int k = 0; k <= last; ++k) {
      if (!testing::eventually([&] { return clock_.sleepers() == 1; })) {
        ADD_FAILURE() << "tick " << k << " never ended";
        break;
      }
      if (events->size() > seen) nudged.push_back(k);
      seen = events->size();
      if (k == last) break;
      before_(k + 1);
      clock_.advance(std::chrono::milliseconds(kTickMs));
    }
    return nudged;
  }

  std::shared_ptr<kit::Channel<std::string>> events = kit::Channel<std::string>::unbounded();

 private:
  kit::ManualClock& clock_;
  std::function<void(int)> before_;
  boost::asio::any_io_executor strand_ = kit::runtime().task_executor();
  boost::asio::cancellation_signal stop_;
  std::promise<void> done_;
  std::future<void> ended_ = done_.get_future();
  bool started_ = false;
};

TEST_F(CoachScreen, AWindowThatChangesAndSettlesGetsOneNudge) {
  log::Capture cap;
  const auto start = board("opening", opening), mid = board("lifted", lifted), end = board("moved", moved);
  // Tick 0 takes the baseline, tick 5 re-takes it after the quiet period; the piece is lifted at tick 9, put down
  // at tick 10, and the picture is still at tick 11. The next heartbeat would come at tick 30.
  WatcherRun watcher(*clock, [&](int k) {
    if (k == 0) {
      main::COACH_MODE = true;
      show(start);
    }
    if (k == 9) show(mid);
    if (k == 10) show(end);
  });
  EXPECT_EQ(watcher.ticks(29), std::vector<int>{11});
  ASSERT_EQ(watcher.events->size(), 1u);
  EXPECT_EQ(watcher.events->try_recv(), std::string(NUDGE));
  EXPECT_TRUE(cap.contains("INFO ostrel::coach: screen settled after change (18 cells) \u2192 re-coach nudge"))
      << ::testing::PrintToString(cap.lines());
}

TEST_F(CoachScreen, AStillScreenGetsAHeartbeatAndFailedCapturesAreDropped) {
  struct Case {
    const char* name;
    int coaching_from;  // the tick from which coaching is on
    int failing_until;  // captures fail at StretchBlt before this tick
    int heartbeat;
  };
  const Case cases[] = {
      {"coaching on from the start", 0, 0, 19},
      // Coaching off takes no picture; a failed capture leaves the state as it was, so the baseline waits.
      {"coaching on at tick 2, its first two captures failing", 2, 4, 23},
  };
  show(board("opening", opening));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    main::COACH_MODE = false;
    const auto copies_before = desktop->screen->scaled_copies().size();
    {
      WatcherRun watcher(*clock, [&](int k) {
        if (k == c.coaching_from) main::COACH_MODE = true;
        desktop->apply_scene({{"screen", {{"fail", k < c.failing_until ? nlohmann::json("StretchBlt") : nlohmann::json()}}}});
      });
      EXPECT_EQ(watcher.ticks(c.heartbeat + 1), std::vector<int>{c.heartbeat});
      EXPECT_EQ(watcher.events->try_recv(), std::string(NUDGE));
    }
    EXPECT_EQ(desktop->screen->scaled_copies().size() - copies_before,
              static_cast<std::size_t>(c.heartbeat + 2 - c.coaching_from))
        << "one capture per tick while coaching is on";
  }
}

}  // namespace
}  // namespace ostrel::coach_watch
