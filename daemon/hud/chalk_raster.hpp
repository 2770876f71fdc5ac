#pragma once
// The drawing overlay's rasterizer: anti-aliased strokes, even-odd fills, ellipses, labels and graphs drawn into
// a premultiplied 0xAARRGGBB buffer. Only label text goes through the platform's GDI text output, into the same
// buffer. Runs on the overlay thread; the font cache is that thread's.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "platform/overlay.hpp"
#include "daemon/hud/chalk_model.hpp"

namespace ostrel::hud::chalk {

// What is drawn into: width × height words 0xAARRGGBB (premultiplied), row 0 at the top, and the surface whose
// device context holds them (for text; 0 when the canvas has no device context, and labels then draw nothing).
struct ChalkCanvas {
  std::uint32_t* pixels = nullptr;
  platform::SurfaceId surface = 0;
  std::int32_t width = 0;
  std::int32_t height = 0;
};

// One mark at a progress (clamped to 0..1), every screen coordinate translated by minus the origin.
void rasterize(ChalkCanvas canvas, const ChalkMark& mark, float progress, float origin_x, float origin_y);

// One anti-aliased segment with circular caps; a dark halo under opaque strokes of width 2.2 and more.
void stroke_segment(ChalkCanvas canvas, ChalkPoint p0, ChalkPoint p1, Rgba color, float width);
// The polyline's segments (the closing one when closed with more than 2 points), drawn on up to the fraction
// `progress` of their total length.
void stroke_polyline(ChalkCanvas canvas, std::span<const ChalkPoint> points, Rgba color, float width, bool closed,
                     float progress);
// Solid fill by the even-odd rule, edges not anti-aliased.
void fill_polygon(ChalkCanvas canvas, std::span<const ChalkPoint> points, Rgba color);
// Anti-aliased outline of the axis-aligned ellipse, filled first when a fill is given.
void draw_ellipse(ChalkCanvas canvas, ChalkPoint center, ChalkPoint radii, Rgba color, float width,
                  std::optional<Rgba> fill);
// One line of text with its box's top-left at (x, y), on a dark chip when asked; font_px is clamped to 11..22.
void draw_label(ChalkCanvas canvas, float x, float y, std::string_view text, Rgba color, std::int32_t font_px,
                bool chip);

}  // namespace ostrel::hud::chalk
