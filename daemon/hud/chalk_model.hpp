#pragma once
// The values of the drawing overlay that travel between its callers, its front door and its window: colours,
// the nine shapes and the mark that callers fill in. Plain values; coordinates and lengths are physical pixels of
// the virtual screen (negative left of or above the primary monitor).
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::hud::chalk {

// Unpremultiplied; `a` scales every pixel the colour paints.
struct Rgba {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  std::uint8_t a = 0;
  bool operator==(const Rgba&) const = default;
};

// An (x, y) pair: a point, a pair of radii or a direction vector.
struct ChalkPoint {
  float x = 0;
  float y = 0;
  bool operator==(const ChalkPoint&) const = default;
};

// One curve of a graph, in the graph's data coordinates.
struct GraphSeries {
  std::vector<ChalkPoint> points;
  bool dots = false;                 // the points as dots instead of a connected line
  std::optional<Rgba> color;         // none: the mark's colour
  bool operator==(const GraphSeries&) const = default;
};

struct ChalkShape {
  struct Line {
    ChalkPoint from;
    ChalkPoint to;
    bool operator==(const Line&) const = default;
  };
  struct Arrow {
    ChalkPoint tail;
    ChalkPoint tip;
    bool operator==(const Arrow&) const = default;
  };
  struct Rect {
    float x = 0;  // top-left corner
    float y = 0;
    float width = 0;
    float height = 0;
    bool operator==(const Rect&) const = default;
  };
  struct Ellipse {
    ChalkPoint center;
    ChalkPoint radii;
    bool operator==(const Ellipse&) const = default;
  };
  struct Polyline {
    std::vector<ChalkPoint> points;
    bool closed = false;
    bool operator==(const Polyline&) const = default;
  };
  struct Label {
    std::string text;     // UTF-8, one line
    ChalkPoint position;  // top-left of the text's box
    bool chip = false;    // on a dark translucent rectangle
    bool operator==(const Label&) const = default;
  };
  struct RightAngle {
    ChalkPoint vertex;
    ChalkPoint leg1;  // directions of any length
    ChalkPoint leg2;
    float size = 0;
    bool operator==(const RightAngle&) const = default;
  };
  struct Underline {
    ChalkPoint from;
    ChalkPoint to;
    bool operator==(const Underline&) const = default;
  };
  struct Graph {
    std::vector<GraphSeries> series;
    std::optional<std::string> x_label;
    std::optional<std::string> y_label;
    float x = 0;  // the box on screen: top-left and size
    float y = 0;
    float width = 0;
    float height = 0;
    float x_min = 0;  // the data range the box shows
    float x_max = 0;
    float y_min = 0;
    float y_max = 0;
    bool grid = false;
    bool operator==(const Graph&) const = default;
  };
  using Value = std::variant<Line, Arrow, Rect, Ellipse, Polyline, Label, RightAngle, Underline, Graph>;

  Value value;
  bool operator==(const ChalkShape&) const = default;
};

// What a caller hands to the overlay.
struct ChalkMark {
  std::optional<std::uint64_t> beat;  // none: the current beat; every mark that reaches the window has one
  ChalkShape shape;
  Rgba color;                         // stroke, label text, and series without a colour of their own
  float width = 0;                    // stroke width in pixels (a graph's series lines)
  std::int32_t font_px = 0;           // text height of a label and of a graph's axis labels
  std::optional<Rgba> fill;           // rectangle, ellipse, closed polyline
  bool operator==(const ChalkMark&) const = default;
};

}  // namespace ostrel::hud::chalk
