#include "daemon/hud/chalk_raster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numbers>
#include <tuple>
#include <vector>

#include "platform/platform.hpp"
#include "tests/support/png.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::hud::chalk {
namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr std::uint32_t kGuard = 0xDEADBEEF;
constexpr std::size_t kGuardWords = 4096;

// Forwards to the stand-in and keeps every font request, so tests see which heights labels ask for.
class FontLog : public platform::Overlay {
 public:
  explicit FontLog(std::shared_ptr<platform::Overlay> inner) : inner_(std::move(inner)) {}
  std::vector<platform::FontRequest> requests;

  std::expected<platform::SurfaceId, std::uint32_t> create_surface(std::int32_t w, std::int32_t h) override {
    return inner_->create_surface(w, h);
  }
  std::expected<void, std::uint32_t> replace_bitmap(platform::SurfaceId s, std::int32_t w, std::int32_t h) override {
    return inner_->replace_bitmap(s, w, h);
  }
  std::uint32_t* pixels(platform::SurfaceId s) override { return inner_->pixels(s); }
  void release_surface(platform::SurfaceId s) override { inner_->release_surface(s); }
  std::expected<platform::FontId, std::uint32_t> create_font(const platform::FontRequest& r) override {
    requests.push_back(r);
    return inner_->create_font(r);
  }
  platform::FontId select_font(platform::SurfaceId s, platform::FontId f) override { return inner_->select_font(s, f); }
  void delete_font(platform::FontId f) override { inner_->delete_font(f); }
  void set_transparent_background(platform::SurfaceId s) override { inner_->set_transparent_background(s); }
  void set_text_color(platform::SurfaceId s, std::uint32_t c) override { inner_->set_text_color(s, c); }
  std::int32_t set_character_extra(platform::SurfaceId s, std::int32_t e) override {
    return inner_->set_character_extra(s, e);
  }
  std::int32_t draw_text(platform::SurfaceId s, std::u16string_view t, platform::Rect& r, std::uint32_t f) override {
    return inner_->draw_text(s, t, r, f);
  }
  bool present(std::uint64_t hwnd, platform::SurfaceId s, const platform::Presentation& how) override {
    return inner_->present(hwnd, s, how);
  }

 private:
  std::shared_ptr<platform::Overlay> inner_;
};

class ChalkRaster : public testing::SimTest {
 protected:
  ~ChalkRaster() override {
    if (surface_) desktop->overlay->release_surface(surface_);
  }

  // A transparent canvas on a stand-in surface (so labels can draw), its pixels in a buffer of its own that
  // sentinel words fence in on both sides.
  ChalkCanvas canvas(std::int32_t w, std::int32_t h) {
    if (surface_) desktop->overlay->release_surface(surface_);
    auto id = desktop->overlay->create_surface(w, h);
    EXPECT_TRUE(id.has_value());
    surface_ = *id;
    std::uint32_t* on_surface = desktop->overlay->pixels(surface_);
    std::fill(on_surface, on_surface + static_cast<std::size_t>(w) * h, 0u);
    return {on_surface, surface_, w, h};
  }
  ChalkCanvas fenced(std::int32_t w, std::int32_t h) {
    fence_.assign(static_cast<std::size_t>(w) * h + 2 * kGuardWords, kGuard);
    std::fill(fence_.begin() + kGuardWords, fence_.end() - kGuardWords, 0u);
    return {fence_.data() + kGuardWords, 0, w, h};
  }
  bool fence_intact() const {
    for (std::size_t i = 0; i < kGuardWords; ++i)
      if (fence_[i] != kGuard || fence_[fence_.size() - 1 - i] != kGuard) return false;
    return true;
  }
  static std::uint32_t at(ChalkCanvas c, std::int32_t x, std::int32_t y) {
    return c.pixels[static_cast<std::size_t>(y) * c.width + x];
  }
  static std::vector<std::uint32_t> copy(ChalkCanvas c) {
    return {c.pixels, c.pixels + static_cast<std::size_t>(c.width) * c.height};
  }
  static std::size_t painted(ChalkCanvas c) {
    std::size_t n = 0;
    for (std::uint32_t p : copy(c)) n += p != 0;
    return n;
  }
  static void expect_premultiplied(ChalkCanvas c) {
    std::size_t bad = 0;
    for (std::uint32_t p : copy(c)) {
      const std::uint32_t a = p >> 24;
      if (((p >> 16) & 0xFF) > a || ((p >> 8) & 0xFF) > a || (p & 0xFF) > a) ++bad;
    }
    EXPECT_EQ(bad, 0u) << "pixels whose colour exceeds their alpha";
  }
  std::shared_ptr<FontLog> log_fonts() {
    auto log = std::make_shared<FontLog>(desktop->overlay);
    platform::current()->overlay = log;
    return log;
  }

  platform::SurfaceId surface_ = 0;
  std::vector<std::uint32_t> fence_;
};

ChalkMark mark_of(ChalkShape::Value shape, Rgba color = kWhite, float width = 1.0f) {
  ChalkMark m;
  m.beat = 1;
  m.shape.value = std::move(shape);
  m.color = color;
  m.width = width;
  m.font_px = 15;
  return m;
}

// A graph's box and data range; no series, labels or grid.
ChalkShape::Graph graph_in(float x, float y, float w, float h, float x_min, float x_max, float y_min, float y_max) {
  ChalkShape::Graph g;
  g.x = x;
  g.y = y;
  g.width = w;
  g.height = h;
  g.x_min = x_min;
  g.x_max = x_max;
  g.y_min = y_min;
  g.y_max = y_max;
  return g;
}

// Premultiplying truncates, and source-over keeps what the source leaves uncovered.
TEST_F(ChalkRaster, TranslucentFillsComposite) {
  auto c = fenced(8, 8);
  const std::vector<ChalkPoint> square{{0, 0}, {8, 0}, {8, 8}, {0, 8}};
  fill_polygon(c, square, {255, 0, 0, 128});
  EXPECT_EQ(at(c, 3, 3), 0x80800000u);
  fill_polygon(c, square, {255, 0, 0, 128});
  EXPECT_EQ(at(c, 3, 3), 0xBFBF0000u);  // 128 + 128 × 127 ÷ 255 = 191
  fill_polygon(c, square, {0, 0, 255, 255});
  EXPECT_EQ(at(c, 3, 3), 0xFF0000FFu);  // opaque replaces
  fill_polygon(c, square, {0, 255, 0, 0});
  EXPECT_EQ(at(c, 3, 3), 0xFF0000FFu);  // alpha 0 draws nothing

  // Every opacity over every grey: source + destination × (255 − α) ÷ 255, truncated, on all four channels.
  std::size_t wrong = 0;
  for (std::uint32_t a = 1; a < 255; ++a) {
    auto row = fenced(256, 1);
    for (std::uint32_t d = 0; d < 256; ++d) row.pixels[d] = d * 0x01010101u;
    fill_polygon(row, std::vector<ChalkPoint>{{0, 0}, {256, 0}, {256, 1}, {0, 1}},
                 {255, 255, 255, static_cast<std::uint8_t>(a)});
    for (std::uint32_t d = 0; d < 256; ++d) wrong += at(row, d, 0) != (a + d * (255 - a) / 255) * 0x01010101u;
  }
  EXPECT_EQ(wrong, 0u);
}

// Rows are sampled at their centres and spans run between the rounded crossings.
TEST_F(ChalkRaster, PolygonFillCoversRoundedSpans) {
  auto c = fenced(8, 6);
  fill_polygon(c, std::vector<ChalkPoint>{{1.5f, 1}, {4.5f, 1}, {4.5f, 3}, {1.5f, 3}}, kWhite);
  for (std::int32_t y = 0; y < 6; ++y)
    for (std::int32_t x = 0; x < 8; ++x) {
      const bool inside = y >= 1 && y <= 2 && x >= 2 && x <= 4;
      EXPECT_EQ(at(c, x, y), inside ? 0xFFFFFFFFu : 0u) << x << "," << y;
    }
}

TEST_F(ChalkRaster, SelfIntersectingPolygonLeavesTheDoubleRegionEmpty) {
  auto c = fenced(100, 100);
  std::vector<ChalkPoint> star;
  for (int k = 0; k < 5; ++k) {
    const float angle = -std::numbers::pi_v<float> / 2 + 2 * std::numbers::pi_v<float> * ((k * 2) % 5) / 5;
    star.push_back({50 + 40 * std::cos(angle), 50 + 40 * std::sin(angle)});
  }
  fill_polygon(c, star, kWhite);
  EXPECT_EQ(at(c, 50, 20), 0xFFFFFFFFu);  // inside the top point
  EXPECT_EQ(at(c, 49, 49), 0u);           // the centre pentagon is covered twice
  EXPECT_EQ(at(c, 5, 5), 0u);
}

struct SegmentCase {
  const char* name;
  ChalkPoint p0, p1;
  std::uint8_t alpha;
  float width;
  std::vector<std::tuple<std::int32_t, std::int32_t, std::uint32_t>> pixels;
};

TEST_F(ChalkRaster, SegmentPixels) {
  const std::vector<SegmentCase> cases{
      {"one pixel wide, no halo",
       {2, 5.5f},
       {12, 5.5f},
       255,
       1.0f,
       {{7, 5, 0xFFFFFFFF}, {7, 4, 0}, {7, 6, 0}, {1, 5, 0x7F7F7F7F}, {13, 5, 0}}},
      {"below one pixel draws one pixel",
       {2, 5.5f},
       {12, 5.5f},
       255,
       0.2f,
       {{7, 5, 0xFFFFFFFF}, {7, 4, 0}, {7, 6, 0}, {1, 5, 0x7F7F7F7F}}},
      {"three pixels, dark halo",
       {2, 10.5f},
       {12, 10.5f},
       255,
       3.0f,
       {{7, 10, 0xFFFFFFFF}, {7, 11, 0xFFFFFFFF}, {7, 12, 0x96000000}, {7, 14, 0}}},
      {"three pixels at alpha 199, no halo",
       {2, 10.5f},
       {12, 10.5f},
       199,
       3.0f,
       {{7, 10, 0xC7C7C7C7}, {7, 12, 0}, {7, 13, 0}}},
      {"coincident ends make a round dot",
       {10.5f, 10.5f},
       {10.5f, 10.5f},
       255,
       2.0f,
       {{10, 10, 0xFFFFFFFF}, {11, 10, 0x7F7F7F7F}, {10, 9, 0x7F7F7F7F}, {11, 11, 0x15151515}, {12, 10, 0}}},
  };
  for (const auto& tc : cases) {
    auto c = fenced(20, 20);
    stroke_segment(c, tc.p0, tc.p1, {255, 255, 255, tc.alpha}, tc.width);
    for (const auto& [x, y, want] : tc.pixels) EXPECT_EQ(at(c, x, y), want) << tc.name << " at " << x << "," << y;
  }
  // The halo reaches 1.1 pixels past the stroke: a faint black row beyond the full one.
  auto c = fenced(20, 20);
  stroke_segment(c, {2, 10.5f}, {12, 10.5f}, kWhite, 3.0f);
  EXPECT_GT(at(c, 7, 13) >> 24, 0u);
  EXPECT_EQ(at(c, 7, 13) & 0x00FFFFFF, 0u);
}

TEST_F(ChalkRaster, ClosedPolylineOfTwoPointsIsOneSegment) {
  const std::vector<ChalkPoint> two{{3, 4}, {15, 9}};
  const Rgba half{255, 255, 255, 128};
  auto c = fenced(20, 20);
  stroke_polyline(c, two, half, 2, true, 1);
  const auto closed = copy(c);
  c = fenced(20, 20);
  stroke_polyline(c, two, half, 2, false, 1);
  EXPECT_EQ(copy(c), closed);
  EXPECT_GT(painted(c), 0u);
}

TEST_F(ChalkRaster, PartialProgressWalksTheLength) {
  const std::vector<ChalkPoint> square{{10.5f, 10.5f}, {110.5f, 10.5f}, {110.5f, 110.5f}, {10.5f, 110.5f}};
  auto c = fenced(130, 130);
  stroke_polyline(c, square, kWhite, 1, true, 0.5f);
  EXPECT_EQ(at(c, 60, 10), 0xFFFFFFFFu);   // first side
  EXPECT_EQ(at(c, 110, 60), 0xFFFFFFFFu);  // second side
  EXPECT_EQ(at(c, 60, 110), 0u);
  EXPECT_EQ(at(c, 10, 60), 0u);

  // Progress 0 touches down at the start only; a polyline too short to walk draws nothing.
  c = fenced(130, 130);
  stroke_polyline(c, square, kWhite, 1, false, 0);
  EXPECT_EQ(at(c, 10, 10), 0xFFFFFFFFu);
  EXPECT_EQ(painted(c), 1u);
  c = fenced(130, 130);
  stroke_polyline(c, std::vector<ChalkPoint>{{5, 5}, {5, 5}}, kWhite, 1, false, 0.5f);
  stroke_polyline(c, std::vector<ChalkPoint>{{5, 5}}, kWhite, 1, false, 1);
  EXPECT_EQ(painted(c), 0u);
  // Not a number is no progress.
  stroke_polyline(c, square, kWhite, 1, false, std::numeric_limits<float>::quiet_NaN());
  EXPECT_EQ(painted(c), 1u);
}

TEST_F(ChalkRaster, EllipseFillsThenOutlinesWithinItsBand) {
  auto c = fenced(120, 120);
  draw_ellipse(c, {50, 50}, {20, 20}, kWhite, 2, Rgba{0, 0, 255, 255});
  EXPECT_EQ(at(c, 50, 50), 0xFF0000FFu);  // fill
  EXPECT_EQ(at(c, 69, 50), 0xFFFFFFFFu);  // outline over the fill
  EXPECT_EQ(at(c, 75, 50), 0u);
  expect_premultiplied(c);

  // However wide the stroke, nothing beyond P = 1.8.
  c = fenced(120, 120);
  draw_ellipse(c, {50, 50}, {20, 20}, kWhite, 40, std::nullopt);
  EXPECT_EQ(at(c, 75, 50), 0xFFFFFFFFu);
  EXPECT_EQ(at(c, 80, 50), 0u);
  EXPECT_EQ(at(c, 50, 50), 0u);  // inside P < 0.55

  // Degenerate radii count as 1.
  c = fenced(20, 20);
  draw_ellipse(c, {10.5f, 10.5f}, {0, -5}, kWhite, 1, std::nullopt);
  EXPECT_GT(painted(c), 0u);
  EXPECT_EQ(at(c, 0, 0), 0u);
}

TEST_F(ChalkRaster, MarksByShape) {
  struct Case {
    const char* name;
    ChalkMark mark;
    float progress;
    std::vector<std::tuple<std::int32_t, std::int32_t, bool>> drawn;
  };
  ChalkMark filled_rect = mark_of(ChalkShape::Rect{1020.5f, 1020.5f, 40, 30});
  filled_rect.fill = Rgba{0, 128, 255, 255};
  std::vector<Case> cases{
      {"line", mark_of(ChalkShape::Line{{1010.5f, 1010.5f}, {1040.5f, 1010.5f}}), 1, {{25, 10, true}, {25, 12, false}}},
      {"line half drawn",
       mark_of(ChalkShape::Line{{1010.5f, 1010.5f}, {1040.5f, 1010.5f}}),
       0.5f,
       {{20, 10, true}, {35, 10, false}}},
      {"underline is at least 3 wide",
       mark_of(ChalkShape::Underline{{1010.5f, 1010.5f}, {1040.5f, 1010.5f}}),
       1,
       {{25, 9, true}, {25, 11, true}}},
      {"arrow head at the end",
       mark_of(ChalkShape::Arrow{{1010.5f, 1050.5f}, {1080.5f, 1050.5f}}, kWhite, 2),
       1,
       {{72, 47, true}}},
      {"no arrow head while drawing",
       mark_of(ChalkShape::Arrow{{1010.5f, 1050.5f}, {1080.5f, 1050.5f}}, kWhite, 2),
       0.99f,
       {{72, 47, false}, {60, 50, true}}},
      {"rect filled when complete", filled_rect, 1, {{40, 35, true}, {20, 35, true}}},
      {"rect unfilled while drawing", filled_rect, 0.99f, {{40, 35, false}, {40, 20, true}}},
      {"ellipse sweeps clockwise from the right",
       mark_of(ChalkShape::Ellipse{{1050.5f, 1050.5f}, {30, 30}}),
       0.25f,
       {{80, 50, true}, {71, 71, true}, {71, 29, false}, {20, 50, false}}},
      {"right angle draws the two outer sides",
       mark_of(ChalkShape::RightAngle{{1020.5f, 1020.5f}, {50, 0}, {0, 7}, 10}),
       1,
       {{30, 25, true}, {25, 30, true}, {20, 20, false}}},
  };
  for (auto& tc : cases) {
    // Screen coordinates are relative to the overlay's origin, here at (1000, 1000).
    auto c = fenced(120, 120);
    rasterize(c, tc.mark, tc.progress, 1000, 1000);
    for (const auto& [x, y, want] : tc.drawn) EXPECT_EQ(at(c, x, y) != 0, want) << tc.name << " at " << x << "," << y;
    EXPECT_TRUE(fence_intact()) << tc.name;
  }
}

TEST_F(ChalkRaster, NothingOutsideTheCanvas) {
  const float inf = std::numeric_limits<float>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  ChalkShape::Graph graph = graph_in(-500, -500, 100, 100, 0, 1, 0, 1);
  graph.series = {{{{0, 0}, {1, 1}}, false, std::nullopt}};
  graph.x_label = "x";
  graph.y_label = "y";
  graph.grid = true;
  ChalkMark filled = mark_of(ChalkShape::Polyline{{{-50, 5}, {-10, 5}, {-30, 30}}, true});
  filled.fill = kWhite;
  const std::vector<ChalkMark> marks{
      mark_of(ChalkShape::Line{{-100, -100}, {-40, -3}}, kWhite, 4),
      mark_of(ChalkShape::Line{{40.6f, 5}, {90, 15}}, kWhite, 1),  // just right of the last column
      mark_of(ChalkShape::Line{{5, 30.6f}, {15, 90}}, kWhite, 1),  // just below the last row
      mark_of(ChalkShape::Line{{-1e30f, -1e30f}, {-1e30f, -1e30f}}, kWhite, 1e30f),
      mark_of(ChalkShape::Line{{inf, nan}, {-inf, inf}}, kWhite, nan),
      mark_of(ChalkShape::Ellipse{{-100, 10}, {20, 20}}, kWhite, 3),
      mark_of(ChalkShape::Ellipse{{nan, nan}, {inf, nan}}, kWhite, 3),
      mark_of(ChalkShape::Rect{2000, -30, 10, 10}, kWhite, 3),
      mark_of(ChalkShape::Arrow{{-200, -200}, {-60, -60}}, kWhite, 3),
      filled,
      mark_of(ChalkShape::Polyline{{{nan, 1}, {1, nan}, {inf, 3}}, true}),
      mark_of(ChalkShape::Label{"far away", {-1e9f, -1e9f}, true}),
      mark_of(ChalkShape::Label{"far away", {1e9f, 1e9f}, true}),
      mark_of(ChalkShape::Graph{graph}),
  };
  for (std::size_t i = 0; i < marks.size(); ++i) {
    auto c = fenced(40, 30);
    rasterize(c, marks[i], 1, 0, 0);
    rasterize(c, marks[i], 0.5f, 0, 0);
    EXPECT_EQ(painted(c), 0u) << "mark " << i;
    EXPECT_TRUE(fence_intact()) << "mark " << i;
  }
  auto c = fenced(40, 30);
  rasterize(c, marks[0], 1, -100, -100);  // the same line, seen from further up and left
  EXPECT_GT(painted(c), 0u);
  EXPECT_TRUE(fence_intact());
  // A polygon far wider than the canvas fills it edge to edge and no further.
  fill_polygon(c, std::vector<ChalkPoint>{{-1e9f, -1e9f}, {1e9f, -1e9f}, {1e9f, 1e9f}, {-1e9f, 1e9f}}, kWhite);
  EXPECT_EQ(painted(c), 40u * 30u);
  EXPECT_TRUE(fence_intact());
}

struct GraphAxisCase {
  const char* name;
  float x_min, x_max;
  std::int32_t axis_column;
};

TEST_F(ChalkRaster, GraphAxesGridAndSeries) {
  // Box (20, 20) to (120, 100); y range −1 … 1 puts the horizontal axis at y 60.
  auto graph = [](float x_min, float x_max) { return graph_in(20, 20, 100, 80, x_min, x_max, -1, 1); };
  const std::uint32_t axis = 0xFFE6E2DA;
  for (const GraphAxisCase& tc : std::vector<GraphAxisCase>{{"negative range: left edge", -10, -5, 20},
                                                            {"zero inside", -5, 5, 70},
                                                            {"positive range: left edge", 3, 9, 20}}) {
    auto c = fenced(140, 120);
    rasterize(c, mark_of(graph(tc.x_min, tc.x_max)), 1, 0, 0);
    EXPECT_EQ(at(c, tc.axis_column, 40), axis) << tc.name;
    EXPECT_EQ(at(c, 45, 60), axis) << tc.name;
    EXPECT_EQ(at(c, 45, 40), 0u) << tc.name;
  }

  // An empty x range counts as 1: x 0.5 lands halfway across the box.
  auto g = graph(0, 0);
  g.series.push_back({{{0.5f, 0.5f}}, true, Rgba{255, 0, 0, 255}});
  auto c = fenced(140, 120);
  rasterize(c, mark_of(g), 1, 0, 0);
  EXPECT_EQ(at(c, 70, 40), 0xFFFF0000u);

  // The grid: six faint lines each way, the box's edges among them.
  g = graph(0, 1);
  g.grid = true;
  c = fenced(140, 120);
  rasterize(c, mark_of(g), 1, 0, 0);
  EXPECT_EQ(at(c, 40, 30), 0x37191917u);  // straddles the line at x 40: coverage 0.5 of alpha 110
  EXPECT_EQ(at(c, 119, 30), 0x37191917u);
  EXPECT_EQ(at(c, 30, 30), 0u);
}

TEST_F(ChalkRaster, DottedSeriesOfMoreThanSixteenPointsIsALine) {
  for (std::size_t count : {16u, 17u}) {
    ChalkShape::Graph g = graph_in(20, 20, 100, 80, 0, 8, -1, 1);
    GraphSeries s{{}, true, std::nullopt};
    for (std::size_t k = 0; k < count; ++k) s.points.push_back({static_cast<float>(k), 0.5f});
    g.series.push_back(s);
    g.series.push_back({{}, true, std::nullopt});  // empty series are skipped
    auto c = fenced(140, 120);
    rasterize(c, mark_of(g, {0, 255, 0, 255}), 1, 0, 0);
    // Between the first two points (x 20 and 32.5 on row 40); the points run on past the box.
    EXPECT_EQ(at(c, 26, 40) != 0, count == 17) << count << " points";
    if (count == 16) {
      EXPECT_EQ(at(c, 32, 40), 0xFF00FF00u);  // a dot in the mark's colour
    }
  }
}

TEST_F(ChalkRaster, LabelFontsAreClampedAndCached) {
  auto fonts = log_fonts();
  auto c = canvas(200, 100);
  draw_label(c, 5, 5, "forty", kWhite, 40, false);
  draw_label(c, 5, 40, "five", kWhite, 5, false);
  draw_label(c, 5, 70, "again", kWhite, 30, true);
  draw_label(c, 5, 70, "", kWhite, 13, true);  // empty: nothing, not even a font
  ChalkShape::Graph g = graph_in(50, 10, 100, 60, 0, 1, 0, 1);
  g.x_label = "t";
  ChalkMark graph = mark_of(g);
  graph.font_px = 40;
  rasterize(c, graph, 1, 0, 0);
  ASSERT_EQ(fonts->requests.size(), 3u);
  EXPECT_EQ(fonts->requests[0].pixel_size, 22);
  EXPECT_EQ(fonts->requests[1].pixel_size, 11);
  EXPECT_EQ(fonts->requests[2].pixel_size, 18);  // axis labels are held to 18
  for (const auto& r : fonts->requests) {
    EXPECT_EQ(r.face, "Segoe UI");
    EXPECT_EQ(r.weight, 500);
    EXPECT_TRUE(r.cell_height);
  }
}

TEST_F(ChalkRaster, LabelTextIsOpaqueAndTheChipTranslucent) {
  auto c = canvas(200, 60);
  draw_label(c, 10.5f, 10.4f, "Hello", {250, 200, 40, 90}, 16, false);  // the colour's alpha is not used
  std::size_t opaque = 0;
  for (std::uint32_t p : copy(c)) {
    EXPECT_TRUE(p == 0 || (p >> 24) == 255) << std::hex << p;
    opaque += (p >> 24) == 255;
  }
  EXPECT_GT(opaque, 20u);
  EXPECT_EQ(at(c, 11, 10), 0u);  // no background

  c = canvas(200, 60);
  draw_label(c, 10, 10, "Hello", kWhite, 16, true);
  const std::uint32_t chip = 0xCD111115;  // (22, 22, 27) at alpha 205, premultiplied
  EXPECT_EQ(at(c, 10, 10), chip);         // the chip's corner, where no text reaches
  EXPECT_EQ(at(c, 9, 10), 0u);
  std::size_t text = 0;
  for (std::uint32_t p : copy(c)) text += (p >> 24) == 255;
  EXPECT_GT(text, 20u);
  expect_premultiplied(c);

  // Far off the canvas in either direction: nothing.
  c = canvas(200, 60);
  draw_label(c, -1e9f, -1e9f, "Hello", kWhite, 16, true);
  draw_label(c, 1e9f, 1e9f, "Hello", kWhite, 16, true);
  draw_label(c, -300, 5, "Hello", kWhite, 16, true);
  EXPECT_EQ(painted(c), 0u);

  // A canvas without a device context has no text.
  auto bare = fenced(50, 50);
  draw_label(bare, 0, 0, "x", kWhite, 15, true);
  EXPECT_EQ(painted(bare), 0u);
}

// Every shape, for a person to look at.
TEST_F(ChalkRaster, Gallery) {
  constexpr std::int32_t kW = 900, kH = 520;
  auto c = canvas(kW, kH);
  for (std::size_t i = 0; i < static_cast<std::size_t>(kW) * kH; ++i) c.pixels[i] = 0xFF12141A;  // dark board
  const Rgba chalk{244, 239, 230, 255}, amber{255, 184, 64, 255}, sky{96, 180, 255, 255}, rose{255, 96, 128, 255};
  auto add = [&](ChalkShape::Value s, Rgba color, float width, std::optional<Rgba> fill = std::nullopt,
                 float progress = 1) {
    ChalkMark m = mark_of(std::move(s), color, width);
    m.fill = fill;
    m.font_px = 15;
    rasterize(c, m, progress, -100, -50);  // the canvas's origin on screen
  };
  // Row 1: strokes of every width, a dot, an underline, arrows.
  add(ChalkShape::Line{{-80, -30}, {40, 10}}, chalk, 1);
  add(ChalkShape::Line{{-80, -10}, {40, 30}}, chalk, 3);
  add(ChalkShape::Line{{-80, 10}, {40, 50}}, Rgba{244, 239, 230, 199}, 3);
  add(ChalkShape::Line{{-80, 30}, {40, 70}}, amber, 6);
  add(ChalkShape::Line{{60, 0}, {60, 0}}, rose, 8);
  add(ChalkShape::Underline{{90, 60}, {220, 60}}, amber, 1);
  add(ChalkShape::Arrow{{250, 60}, {380, -20}}, sky, 3);
  add(ChalkShape::Arrow{{400, 60}, {520, 0}}, sky, 3, std::nullopt, 0.6f);
  // Row 2: fills and halos.
  add(ChalkShape::Rect{-80, 110, 140, 90}, chalk, 2.5f, Rgba{96, 180, 255, 70});
  add(ChalkShape::Rect{80, 110, 140, 90}, amber, 3, Rgba{255, 184, 64, 255}, 0.5f);
  add(ChalkShape::Ellipse{{320, 155}, {70, 45}}, rose, 3, Rgba{255, 96, 128, 90});
  add(ChalkShape::Ellipse{{470, 155}, {45, 45}}, chalk, 2, std::nullopt, 0.7f);
  add(ChalkShape::Polyline{{{540, 110}, {660, 200}, {660, 110}, {540, 200}}, true}, sky, 2, Rgba{96, 180, 255, 120});
  add(ChalkShape::Polyline{{{690, 200}, {720, 120}, {750, 180}, {780, 110}}, false}, amber, 2.5f);
  add(ChalkShape::RightAngle{{-60, 330}, {1, 0}, {0, -1}, 30}, chalk, 2);
  add(ChalkShape::Line{{-60, 330}, {60, 330}}, chalk, 2);
  add(ChalkShape::Line{{-60, 330}, {-60, 230}}, chalk, 2);
  // Row 3: labels with and without chip, and a graph with grid, a line and a dotted series.
  add(ChalkShape::Label{"label on a chip", {80, 240}, true}, chalk, 1);
  add(ChalkShape::Label{"bare label · ünïcode", {80, 290}, false}, amber, 1);
  add(ChalkShape::Label{"tiny", {80, 330}, true}, sky, 1);
  ChalkShape::Graph g = graph_in(340, 240, 420, 200, -3.2f, 3.2f, -1.2f, 1.2f);
  g.x_label = "x";
  g.y_label = "sin x";
  g.grid = true;
  GraphSeries line{{}, false, sky};
  for (int k = 0; k <= 64; ++k) {
    const float x = -3.2f + 6.4f * k / 64;
    line.points.push_back({x, std::sin(x)});
  }
  GraphSeries dots{{}, true, rose};
  for (int k = 0; k <= 12; ++k) {
    const float x = -3 + 0.5f * k;
    dots.points.push_back({x, 0.5f * std::cos(x)});
  }
  g.series = {line, dots};
  add(g, amber, 2);
  expect_premultiplied(c);
  EXPECT_FALSE(testing::write_png("chalk_gallery", {c.pixels, static_cast<std::size_t>(kW) * kH}, kW, kH).empty());
}

}  // namespace
}  // namespace ostrel::hud::chalk
