#include "daemon/hud/chalk_raster.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "core/kit/per_thread.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace ostrel::hud::chalk {
// Helpers under a name of their own: the library compiles in batches, where file-local names may meet.
namespace raster {
namespace {

constexpr Rgba kBlack{0, 0, 0, 255};
constexpr Rgba kChip{22, 22, 27, 205};
constexpr Rgba kGrid{120, 116, 110, 110};
constexpr Rgba kAxis{230, 226, 218, 255};

// Float to pixel index: saturates at the 32-bit range; not a number gives 0.
std::int32_t to_index(double v) {
  if (std::isnan(v)) return 0;
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
    return std::numeric_limits<std::int32_t>::min();
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
    return std::numeric_limits<std::int32_t>::max();
  return static_cast<std::int32_t>(v);
}
std::int32_t floor_index(float v) { return to_index(std::floor(static_cast<double>(v))); }
std::int32_t ceil_index(float v) { return to_index(std::ceil(static_cast<double>(v))); }
// Nearest integer, halves away from zero.
std::int32_t round_index(float v) { return to_index(std::round(static_cast<double>(v))); }

// 0..1; not a number counts as no coverage.
float clamp01(float c) {
  if (!(c > 0.0f)) return 0.0f;
  return c < 1.0f ? c : 1.0f;
}

// Coverage times the colour's alpha, clamped and truncated.
std::uint32_t opacity(float coverage, std::uint8_t alpha) {
  const float a = coverage * static_cast<float>(alpha);
  if (!(a > 0.0f)) return 0;
  return a >= 255.0f ? 255u : static_cast<std::uint32_t>(a);
}

// Exact truncating division by 255 for every product of two bytes.
inline std::uint32_t div255(std::uint32_t v) { return (v * 0x8081u) >> 23; }

inline std::uint32_t premultiplied(Rgba c, std::uint32_t alpha) {
  return (alpha << 24) | (div255(c.r * alpha) << 16) | (div255(c.g * alpha) << 8) | div255(c.b * alpha);
}

// Premultiplied source over destination, `keep` = 255 − the source's alpha.
inline std::uint32_t over(std::uint32_t src, std::uint32_t d, std::uint32_t keep) {
  return ((((src >> 24) & 0xFF) + div255((d >> 24) * keep)) << 24) |
         ((((src >> 16) & 0xFF) + div255(((d >> 16) & 0xFF) * keep)) << 16) |
         ((((src >> 8) & 0xFF) + div255(((d >> 8) & 0xFF) * keep)) << 8) | ((src & 0xFF) + div255((d & 0xFF) * keep));
}

// One in-canvas pixel painted with the colour at an opacity; 255 replaces, 0 leaves it.
inline void blend(std::uint32_t& px, Rgba c, std::uint32_t alpha) {
  if (alpha == 0) return;
  const std::uint32_t src = premultiplied(c, alpha);
  px = alpha == 255 ? src : over(src, px, 255 - alpha);
}

std::uint32_t& pixel(ChalkCanvas canvas, std::int32_t x, std::int32_t y) {
  return canvas
      .pixels[static_cast<std::size_t>(y) * static_cast<std::size_t>(canvas.width) + static_cast<std::size_t>(x)];
}

bool usable(ChalkCanvas canvas) { return canvas.pixels != nullptr && canvas.width > 0 && canvas.height > 0; }

// The visited rows or columns [lo, hi], cut to [0, size − 1]; empty when lo > hi afterwards.
struct Span {
  std::int32_t lo;
  std::int32_t hi;
};
Span cut(std::int32_t lo, std::int32_t hi, std::int32_t size) { return {std::max(lo, 0), std::min(hi, size - 1)}; }

ChalkPoint minus(ChalkPoint a, ChalkPoint b) { return {a.x - b.x, a.y - b.y}; }
ChalkPoint plus(ChalkPoint a, ChalkPoint b) { return {a.x + b.x, a.y + b.y}; }
ChalkPoint times(ChalkPoint a, float k) { return {a.x * k, a.y * k}; }
float length(ChalkPoint v) { return std::hypot(v.x, v.y); }

// The fonts of the overlay thread, per text height. Kept for the thread's life; a new platform (a fresh stand-in
// desktop in tests) starts a new cache, as the old handles mean nothing to it.
struct FontCache {
  std::weak_ptr<platform::Overlay> owner;
  std::vector<std::pair<std::int32_t, platform::FontId>> fonts;
};
thread_local FontCache& t_fonts = kit::per_thread<FontCache, struct ChalkFontsTag>();

std::optional<platform::FontId> font_of_height(const std::shared_ptr<platform::Overlay>& gdi, std::int32_t height) {
  if (t_fonts.owner.lock() != gdi) t_fonts = FontCache{gdi, {}};
  for (const auto& [h, font] : t_fonts.fonts)
    if (h == height) return font;
  auto font = gdi->create_font(platform::FontRequest{
      .face = "Segoe UI", .pixel_size = height, .weight = 500, .italic = false, .cell_height = true});
  if (!font) return std::nullopt;  // not cached: the next label tries again
  t_fonts.fonts.emplace_back(height, *font);
  return *font;
}

void stroke_whole(ChalkCanvas canvas, std::span<const ChalkPoint> points, Rgba color, float width, bool closed) {
  for (std::size_t k = 1; k < points.size(); ++k) stroke_segment(canvas, points[k - 1], points[k], color, width);
  if (closed && points.size() > 2) stroke_segment(canvas, points.back(), points.front(), color, width);
}

void draw_graph(ChalkCanvas canvas, const ChalkShape::Graph& g, const ChalkMark& mark, float ox, float oy) {
  const float left = g.x - ox;
  const float top = g.y - oy;
  const float right = left + g.width;
  const float bottom = top + g.height;
  const float xr = std::fabs(g.x_max - g.x_min) < 1e-6f ? 1.0f : g.x_max - g.x_min;
  const float yr = std::fabs(g.y_max - g.y_min) < 1e-6f ? 1.0f : g.y_max - g.y_min;

  if (g.grid) {
    for (int i = 0; i <= 5; ++i) {
      const float t = static_cast<float>(i) / 5.0f;
      const float gx = left + t * g.width;
      const float gy = top + t * g.height;
      stroke_segment(canvas, {gx, top}, {gx, bottom}, kGrid, 1.0f);
      stroke_segment(canvas, {left, gy}, {right, gy}, kGrid, 1.0f);
    }
  }

  const float y_axis = g.y_min <= 0.0f && 0.0f <= g.y_max ? bottom - (0.0f - g.y_min) / yr * g.height : bottom;
  const float x_axis = g.x_min <= 0.0f && 0.0f <= g.x_max ? left + (0.0f - g.x_min) / xr * g.width : left;
  stroke_segment(canvas, {left, y_axis}, {right, y_axis}, kAxis, 2.0f);
  stroke_segment(canvas, {x_axis, top}, {x_axis, bottom}, kAxis, 2.0f);

  auto place = [&](ChalkPoint d) {
    return ChalkPoint{left + (d.x - g.x_min) / xr * g.width, bottom - (d.y - g.y_min) / yr * g.height};
  };
  for (const GraphSeries& s : g.series) {
    if (s.points.empty()) continue;
    const Rgba color = s.color.value_or(mark.color);
    if (s.dots && s.points.size() <= 16) {
      for (ChalkPoint d : s.points) draw_ellipse(canvas, place(d), {2.2f, 2.2f}, color, 1.0f, color);
    } else {
      const float w = std::fmax(mark.width, 1.6f);
      for (std::size_t k = 1; k < s.points.size(); ++k)
        stroke_segment(canvas, place(s.points[k - 1]), place(s.points[k]), color, w);
    }
  }

  const std::int32_t font = std::min(mark.font_px, 18);
  if (g.x_label) draw_label(canvas, right - 8.0f, y_axis + 6.0f, *g.x_label, kAxis, font, false);
  if (g.y_label) draw_label(canvas, x_axis + 6.0f, top - 2.0f, *g.y_label, kAxis, font, false);
}

}  // namespace
}  // namespace raster

void stroke_segment(ChalkCanvas canvas, ChalkPoint p0, ChalkPoint p1, Rgba color, float width) {
  if (!raster::usable(canvas)) return;
  const float half = std::fmax(width * 0.5f, 0.5f);
  const bool halo = color.a >= 200 && width >= 2.2f;
  const float outer = halo ? half + 1.1f : half;
  const float margin = outer + 1.5f;
  const raster::Span rows = raster::cut(raster::floor_index(std::fmin(p0.y, p1.y) - margin),
                                        raster::ceil_index(std::fmax(p0.y, p1.y) + margin), canvas.height);
  const raster::Span cols = raster::cut(raster::floor_index(std::fmin(p0.x, p1.x) - margin),
                                        raster::ceil_index(std::fmax(p0.x, p1.x) + margin), canvas.width);
  const ChalkPoint dir = raster::minus(p1, p0);
  const float len2 = dir.x * dir.x + dir.y * dir.y;
  const bool dot = !(len2 >= 1e-6f);
  // Beyond this distance neither the halo nor the stroke covers anything.
  const float reach = outer + 0.5f;
  const float reach2 = reach * reach;
  const float inv_len2 = dot ? 0.0f : 1.0f / len2;
  // A slanted segment covers, in each row, only the columns within reach of its line.
  const float len = std::sqrt(len2);
  const bool slanted = !dot && std::fabs(dir.y) > 1e-3f * len;
  const float row_half_span = slanted ? reach * len / std::fabs(dir.y) + 1.0f : 0.0f;
  const float x_per_y = slanted ? dir.x / dir.y : 0.0f;
  for (std::int32_t j = rows.lo; j <= rows.hi; ++j) {
    const float py = static_cast<float>(j) + 0.5f;
    std::uint32_t* row = &raster::pixel(canvas, 0, j);
    std::int32_t from = cols.lo;
    std::int32_t to = cols.hi;
    if (slanted) {
      const float xc = p0.x + (py - p0.y) * x_per_y;
      from = std::max(from, raster::floor_index(xc - row_half_span));
      to = std::min(to, raster::ceil_index(xc + row_half_span));
    }
    for (std::int32_t i = from; i <= to; ++i) {
      const float px = static_cast<float>(i) + 0.5f;
      float dx = px - p0.x;
      float dy = py - p0.y;
      if (!dot) {
        const float t = std::clamp((dx * dir.x + dy * dir.y) * inv_len2, 0.0f, 1.0f);
        dx -= t * dir.x;
        dy -= t * dir.y;
      }
      const float d2 = dx * dx + dy * dy;
      if (!(d2 < reach2)) continue;
      const float d = std::sqrt(d2);
      if (halo) {
        const float c = raster::clamp01(outer + 0.5f - d);
        if (c > 0.0f) raster::blend(row[i], raster::kBlack, raster::opacity(c, 150));
      }
      const float c = raster::clamp01(half + 0.5f - d);
      if (c > 0.0f) raster::blend(row[i], color, raster::opacity(c, color.a));
    }
  }
}

void stroke_polyline(ChalkCanvas canvas, std::span<const ChalkPoint> points, Rgba color, float width, bool closed,
                     float progress) {
  if (points.size() < 2) return;
  progress = raster::clamp01(progress);
  if (progress >= 1.0f) {
    raster::stroke_whole(canvas, points, color, width, closed);
    return;
  }
  const std::size_t n = points.size();
  const std::size_t count = closed && n > 2 ? n : n - 1;
  auto segment = [&](std::size_t k) {  // k = 1 … count; the last one closes the shape
    return std::pair{points[k - 1], k < n ? points[k] : points[0]};
  };
  float total = 0.0f;
  for (std::size_t k = 1; k <= count; ++k) {
    const auto [a, b] = segment(k);
    total += raster::length(raster::minus(b, a));
  }
  if (!(total >= 0.001f)) return;
  const float target = progress * total;
  float walked = 0.0f;
  for (std::size_t k = 1; k <= count; ++k) {
    const auto [a, b] = segment(k);
    const float len = raster::length(raster::minus(b, a));
    if (target >= walked + len) {
      stroke_segment(canvas, a, b, color, width);
      walked += len;
      continue;
    }
    const float f = raster::clamp01(std::fmax(target - walked, 0.0f) / std::fmax(len, 0.001f));
    stroke_segment(canvas, a, raster::plus(a, raster::times(raster::minus(b, a), f)), color, width);
    return;
  }
}

void fill_polygon(ChalkCanvas canvas, std::span<const ChalkPoint> points, Rgba color) {
  if (points.size() < 3 || color.a == 0 || !raster::usable(canvas)) return;
  float min_y = std::numeric_limits<float>::infinity();
  float max_y = -std::numeric_limits<float>::infinity();
  for (ChalkPoint p : points) {
    min_y = std::fmin(min_y, p.y);
    max_y = std::fmax(max_y, p.y);
  }
  if (!(min_y <= max_y)) return;  // every y not a number
  const raster::Span rows = raster::cut(raster::floor_index(min_y), raster::ceil_index(max_y), canvas.height);
  const std::uint32_t source = raster::premultiplied(color, color.a);
  const std::uint32_t keep = 255u - color.a;
  std::vector<float> crossings;
  crossings.reserve(points.size());
  for (std::int32_t m = rows.lo; m <= rows.hi; ++m) {
    const float y = static_cast<float>(m) + 0.5f;
    crossings.clear();
    for (std::size_t k = 0; k < points.size(); ++k) {
      const ChalkPoint pk = points[k];
      const ChalkPoint prev = points[k == 0 ? points.size() - 1 : k - 1];
      if ((pk.y <= y && y < prev.y) || (prev.y <= y && y < pk.y)) {
        const float x = pk.x + (y - pk.y) / (prev.y - pk.y) * (prev.x - pk.x);
        // A crossing that is not a number would break the sort; it counts as the far right.
        crossings.push_back(std::isnan(x) ? std::numeric_limits<float>::infinity() : x);
      }
    }
    std::sort(crossings.begin(), crossings.end());
    for (std::size_t k = 0; k + 1 < crossings.size(); k += 2) {
      const std::int32_t from = std::max(raster::round_index(std::fmax(crossings[k], 0.0f)), 0);
      const std::int32_t to =
          std::min(raster::round_index(std::fmin(crossings[k + 1], static_cast<float>(canvas.width))), canvas.width);
      std::uint32_t* row = &raster::pixel(canvas, 0, m);
      if (color.a == 255) {
        std::fill(row + from, row + std::max(from, to), source);
      } else {
        for (std::int32_t i = from; i < to; ++i) row[i] = raster::over(source, row[i], keep);
      }
    }
  }
}

void draw_ellipse(ChalkCanvas canvas, ChalkPoint center, ChalkPoint radii, Rgba color, float width,
                  std::optional<Rgba> fill) {
  if (!raster::usable(canvas)) return;
  const float rx = std::fmax(radii.x, 1.0f);
  const float ry = std::fmax(radii.y, 1.0f);
  const float half = std::fmax(width * 0.5f, 0.5f);
  const float rmin = std::fmin(rx, ry);
  const raster::Span rows = raster::cut(raster::floor_index(center.y - ry - half - 1.0f),
                                        raster::ceil_index(center.y + ry + half + 1.0f), canvas.height);
  const raster::Span cols = raster::cut(raster::floor_index(center.x - rx - half - 1.0f),
                                        raster::ceil_index(center.x + rx + half + 1.0f), canvas.width);
  // Where |q| reaches half + 0.5 neither the outline nor the fill's edge covers anything; as bounds on P (with a
  // little to spare) they spare the square root almost everywhere.
  const float lim = (half + 0.5f) / rmin;
  const float p_in = lim < 1.0f ? (1.0f - lim) * (1.0f - lim) * 0.999f : -1.0f;
  const float p_out = std::fmin((1.0f + lim) * (1.0f + lim) * 1.001f, 1.8f);
  for (std::int32_t j = rows.lo; j <= rows.hi; ++j) {
    const float ny = (static_cast<float>(j) + 0.5f - center.y) / ry;
    // Nothing is drawn beyond p_out: only the columns inside that ring, with a pixel and a half to spare.
    if (ny * ny > p_out + 0.01f) continue;
    const float reach = std::sqrt(std::fmax(p_out - ny * ny, 0.0f)) * rx + 1.5f;
    const std::int32_t from = std::max(cols.lo, raster::floor_index(center.x - reach));
    const std::int32_t to = std::min(cols.hi, raster::ceil_index(center.x + reach));
    for (std::int32_t i = from; i <= to; ++i) {
      const float nx = (static_cast<float>(i) + 0.5f - center.x) / rx;
      const float p = nx * nx + ny * ny;
      const bool band = 0.55f <= p && p <= 1.8f && p > p_in && p <= p_out;
      if (!band && !(fill && p <= 1.0f)) continue;
      std::uint32_t& px = raster::pixel(canvas, i, j);
      const float q = band ? (std::sqrt(p) - 1.0f) * rmin : 0.0f;
      if (fill) {
        if (p <= 1.0f && fill->a != 0) raster::blend(px, *fill, fill->a);
        if (band) {
          const float e = raster::clamp01(0.5f - q);
          if (e > 0.0f && e < 1.0f) raster::blend(px, *fill, raster::opacity(e, fill->a));
        }
      }
      if (band) {
        const float c = raster::clamp01(half + 0.5f - std::fabs(q));
        if (c > 0.0f) raster::blend(px, color, raster::opacity(c, color.a));
      }
    }
  }
}

void draw_label(ChalkCanvas canvas, float x, float y, std::string_view text, Rgba color, std::int32_t font_px,
                bool chip) {
  if (text.empty() || !raster::usable(canvas) || canvas.surface == 0) return;
  const std::int32_t f = std::clamp(font_px, 11, 22);
  const std::int32_t pad = std::max(f / 4, 4);
  const std::int64_t left = raster::round_index(x);
  const std::int64_t top = raster::round_index(y);

  auto gdi = platform::overlay();
  if (!gdi) return;
  const auto font = raster::font_of_height(gdi, f);
  if (!font) return;
  const platform::FontId previous = gdi->select_font(canvas.surface, *font);
  const std::u16string wide = text::to_utf16(text);
  platform::Rect extent{0, 0, 0, 0};
  gdi->draw_text(canvas.surface, wide, extent, platform::kDtCalcRect | platform::kDtSingleLine | platform::kDtNoPrefix);
  const std::int64_t tw = std::max<std::int64_t>(extent.width(), 1);
  const std::int64_t th = std::max<std::int64_t>(extent.height(), f);
  const std::int64_t right = left + 2 * pad + tw;
  const std::int64_t bottom = top + 2 * pad + th;
  // Entirely off the canvas: nothing to draw, and the box's edges may not fit the system's 32-bit rectangle.
  if (right < 0 || bottom < 0 || left >= canvas.width || top >= canvas.height) {
    gdi->select_font(canvas.surface, previous);
    return;
  }

  if (chip) {
    const std::array<ChalkPoint, 4> box{{{static_cast<float>(left), static_cast<float>(top)},
                                         {static_cast<float>(right), static_cast<float>(top)},
                                         {static_cast<float>(right), static_cast<float>(bottom)},
                                         {static_cast<float>(left), static_cast<float>(bottom)}}};
    fill_polygon(canvas, box, raster::kChip);
  }
  gdi->set_transparent_background(canvas.surface);
  gdi->set_text_color(canvas.surface, platform::colorref(color.r, color.g, color.b));
  platform::Rect where{static_cast<std::int32_t>(left + pad), static_cast<std::int32_t>(top + pad),
                       static_cast<std::int32_t>(right), static_cast<std::int32_t>(bottom)};
  gdi->draw_text(canvas.surface, wide, where, platform::kDtSingleLine | platform::kDtNoClip | platform::kDtNoPrefix);
  gdi->select_font(canvas.surface, previous);

  // The text's pixels came back with alpha 0; black ones stay transparent.
  const std::int64_t row_lo = std::max<std::int64_t>(top + pad - 1, 0);
  const std::int64_t row_hi = std::min<std::int64_t>(bottom + 1, canvas.height);
  const std::int64_t col_lo = std::max<std::int64_t>(left + pad - 1, 0);
  const std::int64_t col_hi = std::min<std::int64_t>(right + 1, canvas.width);
  for (std::int64_t j = row_lo; j < row_hi; ++j)
    for (std::int64_t i = col_lo; i < col_hi; ++i) {
      std::uint32_t& px = raster::pixel(canvas, static_cast<std::int32_t>(i), static_cast<std::int32_t>(j));
      if ((px >> 24) == 0 && (px & 0x00FF'FFFF) != 0) px |= 0xFF00'0000;
    }
}

void rasterize(ChalkCanvas canvas, const ChalkMark& mark, float progress, float origin_x, float origin_y) {
  progress = raster::clamp01(progress);
  const ChalkPoint origin{origin_x, origin_y};
  auto at = [&](ChalkPoint p) { return raster::minus(p, origin); };
  const Rgba c = mark.color;
  const float w = mark.width;

  std::visit(
      [&]<class Shape>(const Shape& s) {
        if constexpr (std::is_same_v<Shape, ChalkShape::Line>) {
          const std::array<ChalkPoint, 2> pts{at(s.from), at(s.to)};
          stroke_polyline(canvas, pts, c, w, false, progress);
        } else if constexpr (std::is_same_v<Shape, ChalkShape::Underline>) {
          const std::array<ChalkPoint, 2> pts{at(s.from), at(s.to)};
          stroke_polyline(canvas, pts, c, std::fmax(w, 3.0f), false, progress);
        } else if constexpr (std::is_same_v<Shape, ChalkShape::Arrow>) {
          const ChalkPoint tail = at(s.tail);
          const ChalkPoint tip = at(s.tip);
          const std::array<ChalkPoint, 2> pts{tail, tip};
          stroke_polyline(canvas, pts, c, w, false, progress);
          if (progress >= 1.0f) {
            const float head = std::fmax(3.5f * w, 11.0f);
            const ChalkPoint d = raster::minus(tip, tail);
            const ChalkPoint u = raster::times(d, 1.0f / std::fmax(raster::length(d), 1.0f));
            const ChalkPoint n{-u.y, u.x};
            const ChalkPoint base = raster::minus(tip, raster::times(u, head));
            const std::array<ChalkPoint, 3> tri{tip, raster::plus(base, raster::times(n, head / 2)),
                                                raster::minus(base, raster::times(n, head / 2))};
            fill_polygon(canvas, tri, c);
          }
        } else if constexpr (std::is_same_v<Shape, ChalkShape::Rect>) {
          const ChalkPoint o = at({s.x, s.y});
          const std::array<ChalkPoint, 4> corners{
              {o, {o.x + s.width, o.y}, {o.x + s.width, o.y + s.height}, {o.x, o.y + s.height}}};
          if (progress >= 1.0f && mark.fill) fill_polygon(canvas, corners, *mark.fill);
          stroke_polyline(canvas, corners, c, w, true, progress);
        } else if constexpr (std::is_same_v<Shape, ChalkShape::Ellipse>) {
          const ChalkPoint centre = at(s.center);
          if (progress >= 1.0f) {
            draw_ellipse(canvas, centre, s.radii, c, w, mark.fill);
          } else {
            std::array<ChalkPoint, 49> pts;
            for (std::size_t k = 0; k < pts.size(); ++k) {
              const float angle = 2.0f * std::numbers::pi_v<float> * static_cast<float>(k) / 48.0f;
              pts[k] = {centre.x + s.radii.x * std::cos(angle), centre.y + s.radii.y * std::sin(angle)};
            }
            stroke_polyline(canvas, pts, c, w, false, progress);
          }
        } else if constexpr (std::is_same_v<Shape, ChalkShape::Polyline>) {
          std::vector<ChalkPoint> pts;
          pts.reserve(s.points.size());
          for (ChalkPoint p : s.points) pts.push_back(at(p));
          if (progress >= 1.0f && s.closed && mark.fill) fill_polygon(canvas, pts, *mark.fill);
          stroke_polyline(canvas, pts, c, w, s.closed, progress);
        } else if constexpr (std::is_same_v<Shape, ChalkShape::Label>) {
          const ChalkPoint p = at(s.position);
          draw_label(canvas, p.x, p.y, s.text, c, mark.font_px, s.chip);
        } else if constexpr (std::is_same_v<Shape, ChalkShape::RightAngle>) {
          auto unit = [](ChalkPoint v) {
            const float len = raster::length(v);
            return len < 1e-4f ? ChalkPoint{} : raster::times(v, 1.0f / len);
          };
          const ChalkPoint v = at(s.vertex);
          const ChalkPoint u1 = unit(s.leg1);
          const ChalkPoint u2 = unit(s.leg2);
          const std::array<ChalkPoint, 3> pts{raster::plus(v, raster::times(u1, s.size)),
                                              raster::plus(v, raster::times(raster::plus(u1, u2), s.size)),
                                              raster::plus(v, raster::times(u2, s.size))};
          stroke_polyline(canvas, pts, c, std::fmax(w, 2.0f), false, progress);
        } else {
          static_assert(std::is_same_v<Shape, ChalkShape::Graph>);
          raster::draw_graph(canvas, s, mark, origin_x, origin_y);
        }
      },
      mark.shape.value);
}

}  // namespace ostrel::hud::chalk
