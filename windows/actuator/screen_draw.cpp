#include "windows/actuator/screen_draw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "windows/hud/chalk.hpp"

namespace ostrel::actuator::screen_draw {
namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

Rgba rgb(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v), 255};
}

std::optional<float> number_at(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_number()) return std::nullopt;
  return static_cast<float>(it->get<double>());
}

// Truncation toward zero, saturating; not a number counts as 0.
std::int32_t to_i32(float v) {
  if (std::isnan(v)) return 0;
  if (v >= 2147483647.0f) return std::numeric_limits<std::int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

Json point_schema(const char* description) {
  Json s{{"type", "array"}, {"items", {{"type", "number"}}}};
  if (description != nullptr) s["description"] = description;
  return s;
}
Json typed(const char* type, const char* description = nullptr) {
  Json s{{"type", type}};
  if (description != nullptr) s["description"] = description;
  return s;
}
Json object_schema(Json properties, std::vector<std::string> required) {
  Json s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = std::move(required);
  return s;
}

constexpr const char* kNote =
    "Coordinates are PHYSICAL SCREEN PIXELS (the space vision.find returns for foreground/monitor scope). Do NOT pass "
    "coordinates from vision.find(image_path=\u2026) \u2014 those are file pixels.";

// A declared drawing tool whose body is not part of this build: it refuses every call without drawing.
class UnbuiltDrawTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<ToolResult> call(const Json&, tools::ToolContext&) override {
    co_return std::unexpected(ToolError::internal(spec().name + " is not available in this build"));
  }
};

class RightAngleTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<ToolResult> call(const Json& params, tools::ToolContext&) override {
    co_return run_right_angle(params);
  }
};

tools::ToolSpec spec(std::string name, std::string description, Json parameters) {
  tools::ToolSpec s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.parameters = std::move(parameters);
  return s;
}

}  // namespace

Rgba parse_color(std::string_view text) {
  std::string t = text::trim(text);
  std::ranges::transform(t, t.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  if (t.empty()) return kAmber;
  if (t.size() == 7 && t[0] == '#' &&
      std::all_of(t.begin() + 1, t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
    return rgb(static_cast<std::uint32_t>(std::stoul(t.substr(1), nullptr, 16)));
  static const std::pair<std::string_view, std::uint32_t> kNames[] = {
      {"red", 0xF44336},   {"orange", 0xFF9830}, {"amber", 0xFFC140},  {"yellow", 0xFFD640},
      {"green", 0x4CC878}, {"cyan", 0x3CD2DC},   {"blue", 0x4296FF},   {"purple", 0xAA78FF},
      {"violet", 0xAA78FF}, {"pink", 0xEC5AB4},  {"magenta", 0xEC5AB4}, {"white", 0xF5F5F5},
      {"black", 0x181614},
  };
  for (const auto& [name, value] : kNames)
    if (name == t) return rgb(value);
  return kAmber;
}

std::optional<ChalkPoint> point_param(const Json& params, std::string_view key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (it->is_array() && it->size() >= 2 && (*it)[0].is_number() && (*it)[1].is_number())
    return ChalkPoint{static_cast<float>((*it)[0].get<double>()), static_cast<float>((*it)[1].get<double>())};
  if (it->is_object()) {
    auto x = number_at(*it, "x"), y = number_at(*it, "y");
    if (x && y) return ChalkPoint{*x, *y};
  }
  return std::nullopt;
}

std::expected<float, ToolError> require_number(const Json& params, std::string_view key) {
  if (auto v = number_at(params, key)) return *v;
  return std::unexpected(ToolError::bad_params(fmt::format("draw: missing number `{}`", key)));
}

std::expected<void, ToolError> check_on_screen(const std::vector<ChalkPoint>& points) {
  const auto vs = platform::windowing()->virtual_screen();
  const std::int64_t left = vs.x, top = vs.y, width = vs.width, height = vs.height;
  for (const auto& p : points) {
    const std::int64_t x = to_i32(p.x), y = to_i32(p.y);
    if (x >= left - 400 && x <= left + width + 399 && y >= top - 400 && y <= top + height + 399) continue;
    return std::unexpected(ToolError::bad_params(fmt::format(
        "draw: ({},{}) is far outside the screen [{},{}]..[{},{}] \u2014 coordinates must be PHYSICAL SCREEN PIXELS. "
        "If you got these from vision.find with image_path set, those are FILE pixels \u2014 re-run vision.find "
        "without image_path (foreground/monitor scope) to get screen pixels.",
        x, y, left, top, left + width - 1, top + height - 1)));
  }
  return {};
}

std::vector<ChalkPoint> parse_points(const Json& elements) {
  std::vector<ChalkPoint> out;
  if (!elements.is_array()) return out;
  for (const auto& e : elements) {
    if (out.size() == 256) break;
    if (e.is_array() && e.size() >= 2 && e[0].is_number() && e[1].is_number())
      out.push_back({static_cast<float>(e[0].get<double>()), static_cast<float>(e[1].get<double>())});
  }
  return out;
}

std::vector<ChalkPoint> sample_curve(std::string_view function, const Json& series, float x_min, float x_max,
                                     float y_min, float y_max) {
  std::vector<ChalkPoint> out;
  // Inverted bounds would make the clamp meaningless; the caller refuses such a graph.
  if (!(y_min <= y_max)) return out;
  out.reserve(97);
  const Json none = Json::object();
  const Json& s = series.is_object() ? series : none;
  const float a = number_at(s, "amplitude").value_or(1.0f);
  const float period = number_at(s, "period").value_or(6.2831855f);
  const float phase = number_at(s, "phase").value_or(0.0f);
  const float slope = number_at(s, "slope").value_or(1.0f);
  const float intercept = number_at(s, "intercept").value_or(0.0f);
  const float two_pi = 6.2831855f;
  const float omega = std::fabs(period) < 0.0001f ? two_pi : two_pi / period;
  for (int i = 0; i <= 96; ++i) {
    const float x = (static_cast<float>(i) / 96.0f) * (x_max - x_min) + x_min;
    std::optional<float> y;
    if (function == "sin") y = a * std::sin(omega * x + phase);
    else if (function == "cos") y = a * std::cos(omega * x + phase);
    else if (function == "tan") y = a * std::tan(omega * x + phase);
    else if (function == "exp") y = a * std::exp(x);
    else if (function == "log") { if (x > 0) y = a * std::log(x); }
    else if (function == "sqrt") { if (x >= 0) y = a * std::sqrt(x); }
    else if (function == "abs") y = a * std::fabs(x);
    else if (function == "line") y = slope * x + intercept;
    else if (function == "parabola") y = a * (x - phase) * (x - phase) + intercept;
    if (!y || !std::isfinite(*y)) continue;
    out.push_back({x, std::clamp(*y, y_min, y_max)});
  }
  return out;
}

ChalkStyle graph_style(const Json& params) {
  ChalkStyle style;
  if (params.is_object() && params.contains("color") && params["color"].is_string())
    style.color = parse_color(params["color"].get<std::string>());
  else
    style.color = kAmber;
  style.width = std::clamp(number_at(params, "width").value_or(2.0f), 1.0f, 4.0f);
  return style;
}

ToolOutput mark_output(std::uint64_t mark_id, std::string_view noun) {
  return ToolOutput::success(fmt::format("Drew {} on the screen.", noun), Json{{"mark_id", std::to_string(mark_id)}});
}

ToolResult run_right_angle(const Json& params) {
  std::optional<ChalkPoint> pts[3];
  const char* keys[] = {"corner", "toward1", "toward2"};
  for (int i = 0; i < 3; ++i) {
    pts[i] = point_param(params, keys[i]);
    if (!pts[i]) return std::unexpected(ToolError::bad_params(fmt::format("draw: `{}` must be [x,y]", keys[i])));
  }
  const ChalkPoint corner = *pts[0];
  if (auto on = check_on_screen({corner}); !on) return std::unexpected(on.error());
  const ChalkStyle style = graph_style(params);
  hud::chalk::ChalkMark mark;
  mark.shape.value = hud::chalk::ChalkShape::RightAngle{
      corner, {pts[1]->x - corner.x, pts[1]->y - corner.y}, {pts[2]->x - corner.x, pts[2]->y - corner.y},
      number_at(params, "size").value_or(18.0f)};
  mark.color = style.color;
  mark.width = style.width;
  mark.font_px = style.font_px;
  return mark_output(hud::chalk::add_mark(std::move(mark)), "a right-angle marker");
}

void register_tools(tools::ToolRegistry& registry) {
  const std::string note = kNote;
  auto unbuilt = [&](std::string name, std::string description, Json parameters) {
    tools::register_(registry, std::make_shared<UnbuiltDrawTool>(spec(std::move(name), std::move(description),
                                                                      std::move(parameters))));
  };
  unbuilt("draw.arrow",
          "Draw an arrow on the screen pointing AT something to call it out while you explain. `to` is the tip (what "
          "you're pointing at); `from` is the tail (optional \u2014 defaults to just up-left of the tip). " + note,
          object_schema({{"to", point_schema("[x,y] tip \u2014 what the arrow points at.")},
                         {"from", point_schema("[x,y] tail (optional).")},
                         {"color", typed("string", "Colour name or #RRGGBB (default amber).")},
                         {"width", typed("number", "Stroke width px (default 3).")},
                         {"label", typed("string", "Optional short label drawn at the tail.")}},
                        {"to"}));
  unbuilt("draw.line",
          "Draw a straight line (or use closed:false polyline via draw.polygon for multi-segment). " + note,
          object_schema({{"from", point_schema("[x,y] start.")},
                         {"to", point_schema("[x,y] end.")},
                         {"color", typed("string")},
                         {"width", typed("number")},
                         {"underline", typed("boolean", "Render thicker, like underlining text.")}},
                        {"from", "to"}));
  unbuilt("draw.rect", "Draw a rectangle/box to frame or highlight a region. " + note,
          object_schema({{"x", typed("number")},
                         {"y", typed("number")},
                         {"width", typed("number")},
                         {"height", typed("number")},
                         {"color", typed("string")},
                         {"fill", typed("string", "Optional translucent fill colour (or 'true' for a tint of the "
                                                  "stroke colour).")},
                         {"stroke_width", typed("number")}},
                        {"x", "y", "width", "height"}));
  unbuilt("draw.circle", "Draw a circle (or ellipse via rx/ry) around something to highlight it. " + note,
          object_schema({{"x", typed("number", "Centre x.")},
                         {"y", typed("number", "Centre y.")},
                         {"radius", typed("number")},
                         {"rx", typed("number", "Optional x-radius (ellipse).")},
                         {"ry", typed("number", "Optional y-radius (ellipse).")},
                         {"color", typed("string")},
                         {"fill", typed("string")},
                         {"width", typed("number")}},
                        {"x", "y"}));
  unbuilt("draw.polygon",
          "Draw a polygon or open multi-point stroke from a list of points. A triangle is just 3 points. Set "
          "closed:false for an open path / freehand stroke. " + note,
          object_schema({{"points", Json{{"type", "array"},
                                         {"items", {{"type", "array"}, {"items", {{"type", "number"}}}}},
                                         {"description", "List of [x,y] vertices (2..256)."}}},
                         {"closed", typed("boolean", "Close the shape (default true).")},
                         {"color", typed("string")},
                         {"fill", typed("string", "Optional translucent fill (closed shapes only).")},
                         {"width", typed("number")}},
                        {"points"}));
  unbuilt("draw.label",
          "Draw a short text label on the screen (e.g. label a side 'a', mark an angle, caption a diagram). "
          "Optionally draw a thin leader line to `point_to`. By default it sits on a dark chip so it's readable on "
          "any background. " + note,
          object_schema({{"x", typed("number")},
                         {"y", typed("number")},
                         {"text", typed("string")},
                         {"color", typed("string")},
                         {"font_px", typed("integer", "Font size px (default 18; keep labels small \u2014 clamped to "
                                                      "~11-30).")},
                         {"chip", typed("boolean", "Dark background chip for contrast (default true).")},
                         {"point_to", point_schema("Optional [x,y] the label points at via a leader line.")}},
                        {"x", "y", "text"}));
  tools::register_(
      registry,
      std::make_shared<RightAngleTool>(spec(
          "draw.right_angle",
          "Draw a small right-angle (perpendicular) marker square at a corner \u2014 the legs run toward `toward1` "
          "and `toward2`. Use for the right angle of a triangle. " + note,
          object_schema({{"corner", point_schema("[x,y] of the right-angle vertex.")},
                         {"toward1", point_schema("[x,y] a point one leg runs toward.")},
                         {"toward2", point_schema("[x,y] a point the other leg runs toward.")},
                         {"size", typed("number", "Marker size px (default 18).")},
                         {"color", typed("string")}},
                        {"corner", "toward1", "toward2"}))));
  Json series_item{{"type", "object"},
                   {"properties",
                    {{"function", Json{{"type", "string"},
                                       {"enum", {"sin", "cos", "tan", "line", "parabola", "exp", "log", "sqrt", "abs"}}}},
                     {"amplitude", typed("number")},
                     {"period", typed("number")},
                     {"phase", typed("number")},
                     {"slope", typed("number")},
                     {"intercept", typed("number")},
                     {"points", Json{{"type", "array"},
                                     {"items", {{"type", "array"}, {"items", {{"type", "number"}}}}},
                                     {"description", "Raw [x,y] data points (in data coords) \u2014 use instead of "
                                                     "function."}}},
                     {"dots", typed("boolean", "Scatter dots instead of a line.")},
                     {"color", typed("string")}}}};
  unbuilt("draw.graph",
          "Draw a coordinate graph (axes + ticks + plotted curves) inside a screen rectangle, for math/teaching. Plot "
          "a standard curve by name (function: sin|cos|tan|line|parabola|exp|log|sqrt|abs with optional "
          "amplitude/period/phase/slope/intercept) \u2014 the overlay samples it smoothly \u2014 or pass raw `points` "
          "for measured data. " + note,
          object_schema({{"x", typed("number", "Top-left x of the graph box (screen px).")},
                         {"y", typed("number", "Top-left y of the graph box.")},
                         {"width", typed("number")},
                         {"height", typed("number")},
                         {"x_min", typed("number")},
                         {"x_max", typed("number")},
                         {"y_min", typed("number")},
                         {"y_max", typed("number")},
                         {"grid", typed("boolean", "Draw a light grid (default true).")},
                         {"x_label", typed("string")},
                         {"y_label", typed("string")},
                         {"color", typed("string")},
                         {"series", Json{{"type", "array"}, {"items", series_item},
                                         {"description", "One or more curves to plot."}}}},
                        {"x", "y", "width", "height", "x_min", "x_max", "y_min", "y_max"}));
  unbuilt("draw.clear",
          "Erase drawn marks. With NO arguments: wipe the CURRENT beat (everything you drew since the last clear) and "
          "start a fresh beat \u2014 call this between lesson beats. `all:true`: wipe ALL marks AND dismiss any parked "
          "pointer sprites (use at the end of a lesson so nothing sticks). `mark_id`: erase one mark.",
          object_schema({{"all", typed("boolean")}, {"mark_id", typed("string", "Id returned by a draw.* call.")}}, {}));
  unbuilt("draw.stamp",
          "Make the diagram you drew on the overlay PERMANENT inside an app: rasterizes everything currently on the "
          "overlay into an image and pastes it into the target app (default Paint). Use this when the user asked you "
          "to draw IN a specific app (\"draw it in Paint\"): first draw the figure with the draw.* tools, THEN call "
          "draw.stamp. The app must already be open (call app.open first if it isn't).",
          object_schema({{"app", typed("string", "Target app exe stem to paste into (default \"mspaint\"). e.g. "
                                                 "\"mspaint\", \"winword\".")},
                         {"clear", typed("boolean", "Clear the overlay after stamping (default true).")}},
                        {}));
}

}  // namespace ostrel::actuator::screen_draw
