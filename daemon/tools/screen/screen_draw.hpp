#pragma once
// Drawing on the transparent overlay: the ten draw.* declarations, the geometry their bodies share, and the
// right-angle marker.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"
#include "daemon/hud/chalk.hpp"

namespace ostrel::actuator::screen_draw {

using hud::chalk::ChalkPoint;
using hud::chalk::Rgba;

// A mark's style as the drawing tools read it.
struct ChalkStyle {
  Rgba color;
  float width = 2;
  std::int32_t font_px = 15;
  bool chip = false;
  bool operator==(const ChalkStyle&) const = default;
};

inline constexpr Rgba kAmber{0xFF, 0xC1, 0x40, 255};

// A colour name of the table or "#rrggbb" (trimmed, any case); amber for anything else.
Rgba parse_color(std::string_view text);
// An [x, y] array (further elements ignored) or an {x, y} object of numbers; nothing otherwise.
std::optional<ChalkPoint> point_param(const tools::Json& params, std::string_view key);
// BadParams "draw: missing number `{key}`" when absent or not a number.
std::expected<float, tools::ToolError> require_number(const tools::Json& params, std::string_view key);
// Every point within the virtual screen grown by 400 pixels on each side; else BadParams naming the first one.
std::expected<void, tools::ToolError> check_on_screen(const std::vector<ChalkPoint>& points);
// The [x, y, ...] elements of an array as points, skipping others, at most 256.
std::vector<ChalkPoint> parse_points(const tools::Json& elements);
// 97 samples of a named curve between x_min and x_max, each y clamped into [y_min, y_max]. Bounds given the
// wrong way round are never used for clamping: no sample is produced.
std::vector<ChalkPoint> sample_curve(std::string_view function, const tools::Json& series, float x_min, float x_max,
                                     float y_min, float y_max);
// A mark's stroke: `color`, `width` clamped to 1..4 (2 when absent), font 15, no chip. For a box or a graph
// `width` is the box's own width, so their stroke is 4 px for any box at least 4 px wide.
ChalkStyle graph_style(const tools::Json& params);
// "Drew {noun} on the screen." with data {"mark_id": "<id>"}.
tools::ToolOutput mark_output(std::uint64_t mark_id, std::string_view noun);

// The bodies of the drawing tools. Every check comes before the first mark is added, so a refused call draws
// nothing; the result's `mark_id` is the figure's id as decimal text.
tools::ToolResult run_line(const tools::Json& params);
tools::ToolResult run_rect(const tools::Json& params);
tools::ToolResult run_circle(const tools::Json& params);
tools::ToolResult run_polygon(const tools::Json& params);
// The tail label, when there is one, takes the id after the arrow's.
tools::ToolResult run_arrow(const tools::Json& params);
// The leader line, when there is one, takes the id before the label's.
tools::ToolResult run_label(const tools::Json& params);
tools::ToolResult run_right_angle(const tools::Json& params);
tools::ToolResult run_graph(const tools::Json& params);
// Everything (pointer sprites too), one mark by id, or the current beat, after which a new beat begins.
tools::ToolResult run_clear(const tools::Json& params);
// Blocking: the image on the clipboard as CF_DIB (BITMAPINFOHEADER, 32 bpp, rows bottom-up); the failing step's
// error text otherwise, with the clipboard closed again.
std::expected<void, std::string> set_clipboard_dib(const hud::chalk::ChalkSnapshot& snapshot);
// Pastes an image of every mark into the target application through the clipboard as CF_DIB.
boost::asio::awaitable<tools::ToolResult> run_stamp(tools::Json params);

// Declares draw.arrow, draw.line, draw.rect, draw.circle, draw.polygon, draw.label, draw.right_angle,
// draw.graph, draw.clear and draw.stamp, in this order.
void register_tools(tools::ToolRegistry& registry);

}  // namespace ostrel::actuator::screen_draw
