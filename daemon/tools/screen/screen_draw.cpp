#include "daemon/tools/screen/screen_draw.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/clipboard.hpp"
#include "platform/errors.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/desktop/input.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/tools/desktop/window_lookup.hpp"
#include "daemon/hud/chalk.hpp"
#include "daemon/hud/hud.hpp"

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

// A drawing tool whose body is a plain function of its parameters.
class DrawTool : public tools::Tool {
 public:
  using Body = ToolResult (*)(const Json&);
  DrawTool(tools::ToolSpec spec, Body body) : Tool(std::move(spec)), body_(body) {}
  boost::asio::awaitable<ToolResult> call(const Json& params, tools::ToolContext&) override {
    co_return body_(params);
  }

 private:
  Body body_;
};

class StampTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<ToolResult> call(const Json& params, tools::ToolContext&) override {
    return run_stamp(params);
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

namespace {

using hud::chalk::ChalkMark;
using hud::chalk::ChalkShape;

std::shared_ptr<spdlog::logger> draw_log() { return log::get("ostrel::actuator::draw"); }

constexpr std::size_t kTextChars = 120;

std::unexpected<ToolError> refused(std::string text) { return std::unexpected(ToolError::bad_params(std::move(text))); }

std::expected<ChalkPoint, ToolError> require_point(const Json& params, std::string_view key) {
  if (auto p = point_param(params, key)) return *p;
  return refused(fmt::format("draw: `{}` must be [x,y]", key));
}

const Json* member(const Json& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// The boolean's value, or `otherwise` for any other type or none.
bool flag(const Json& params, std::string_view key, bool otherwise) {
  const Json* v = member(params, key);
  return v != nullptr && v->is_boolean() ? v->get<bool>() : otherwise;
}

std::optional<std::string> string_member(const Json& params, std::string_view key) {
  const Json* v = member(params, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

// A `fill` colour string at alpha 70, `fill` true as the stroke colour at alpha 60, else none.
std::optional<Rgba> fill_of(const Json& params, Rgba stroke) {
  const Json* v = member(params, "fill");
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) {
    Rgba c = parse_color(v->get<std::string>());
    c.a = 70;
    return c;
  }
  if (v->is_boolean() && v->get<bool>()) {
    stroke.a = 60;
    return stroke;
  }
  return std::nullopt;
}

ChalkMark mark_of(ChalkShape::Value shape, const ChalkStyle& style, std::optional<Rgba> fill = std::nullopt) {
  ChalkMark mark;
  mark.shape.value = std::move(shape);
  mark.color = style.color;
  mark.width = style.width;
  mark.font_px = style.font_px;
  mark.fill = fill;
  return mark;
}

std::string point_text(ChalkPoint p) { return fmt::format("({}, {})", p.x, p.y); }

// Decimal digits with an optional leading "+", within 64 bits.
std::optional<std::uint64_t> parse_mark_id(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t id = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (id > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    id = id * 10 + digit;
  }
  return id;
}

}  // namespace

ToolResult run_line(const Json& params) {
  auto from = require_point(params, "from");
  if (!from) return std::unexpected(from.error());
  auto to = require_point(params, "to");
  if (!to) return std::unexpected(to.error());
  if (auto on = check_on_screen({*from, *to}); !on) return std::unexpected(on.error());
  const ChalkStyle style = graph_style(params);
  ChalkShape::Value shape = ChalkShape::Line{*from, *to};
  if (flag(params, "underline", false)) shape = ChalkShape::Underline{*from, *to};
  return mark_output(hud::chalk::add_mark(mark_of(std::move(shape), style)), "a line");
}

ToolResult run_rect(const Json& params) {
  float box[4];
  const char* keys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto v = require_number(params, keys[i]);
    if (!v) return std::unexpected(v.error());
    box[i] = *v;
  }
  if (auto on = check_on_screen({{box[0], box[1]}, {box[0] + box[2], box[1] + box[3]}}); !on)
    return std::unexpected(on.error());
  ChalkStyle style = graph_style(params);
  if (auto stroke = number_at(params, "stroke_width")) style.width = *stroke;
  return mark_output(
      hud::chalk::add_mark(mark_of(ChalkShape::Rect{box[0], box[1], box[2], box[3]}, style, fill_of(params, style.color))),
      "a box");
}

ToolResult run_circle(const Json& params) {
  auto x = require_number(params, "x");
  if (!x) return std::unexpected(x.error());
  auto y = require_number(params, "y");
  if (!y) return std::unexpected(y.error());
  if (auto on = check_on_screen({{*x, *y}}); !on) return std::unexpected(on.error());
  const auto radius = number_at(params, "radius");
  const float rx = number_at(params, "rx").or_else([&] { return radius; }).value_or(40.0f);
  const float ry = number_at(params, "ry").or_else([&] { return radius; }).value_or(40.0f);
  const ChalkStyle style = graph_style(params);
  return mark_output(
      hud::chalk::add_mark(mark_of(ChalkShape::Ellipse{{*x, *y}, {rx, ry}}, style, fill_of(params, style.color))),
      "a circle");
}

ToolResult run_polygon(const Json& params) {
  const Json* given = member(params, "points");
  if (given == nullptr || !given->is_array()) return refused("draw: `points` must be a list of [x,y]");
  std::vector<ChalkPoint> points = parse_points(*given);
  if (points.size() < 2) return refused("draw: need at least 2 valid [x,y] points");
  if (auto on = check_on_screen(points); !on) return std::unexpected(on.error());
  const bool closed = flag(params, "closed", true);
  const ChalkStyle style = graph_style(params);
  // An open path is a stroke: it never takes a fill.
  const auto fill = closed ? fill_of(params, style.color) : std::nullopt;
  return mark_output(hud::chalk::add_mark(mark_of(ChalkShape::Polyline{std::move(points), closed}, style, fill)),
                     "a shape");
}

ToolResult run_arrow(const Json& params) {
  auto to = require_point(params, "to");
  if (!to) return std::unexpected(to.error());
  const ChalkPoint from = point_param(params, "from").value_or(ChalkPoint{to->x - 80, to->y - 80});
  if (auto on = check_on_screen({from, *to}); !on) return std::unexpected(on.error());
  const ChalkStyle style = graph_style(params);
  const std::uint64_t id = hud::chalk::add_mark(mark_of(ChalkShape::Arrow{from, *to}, style));
  if (auto label = string_member(params, "label"); label && !label->empty()) {
    ChalkShape::Label tail{std::string(text::char_prefix(*label, kTextChars)), {from.x, from.y - 8}, true};
    hud::chalk::add_mark(mark_of(std::move(tail), style));
  }
  draw_log()->info("draw.arrow {}->{} id={}", point_text(from), point_text(*to), id);
  return mark_output(id, "an arrow");
}

ToolResult run_label(const Json& params) {
  auto x = require_number(params, "x");
  if (!x) return std::unexpected(x.error());
  auto y = require_number(params, "y");
  if (!y) return std::unexpected(y.error());
  auto text = string_member(params, "text");
  if (!text) return refused("draw.label requires text");
  if (auto on = check_on_screen({{*x, *y}}); !on) return std::unexpected(on.error());
  ChalkStyle style = graph_style(params);
  style.font_px = 18;
  // Only whole numbers within a signed 64-bit value count, saturated to 32 bits; the overlay limits the drawn
  // size anyway.
  if (const Json* px = member(params, "font_px");
      px != nullptr && px->is_number_integer() &&
      (!px->is_number_unsigned() || px->get<std::uint64_t>() <= std::uint64_t{std::numeric_limits<std::int64_t>::max()})) {
    style.font_px = static_cast<std::int32_t>(std::clamp<std::int64_t>(
        px->get<std::int64_t>(), std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
  }
  if (auto target = point_param(params, "point_to")) {
    ChalkStyle leader = style;
    leader.width = 2;
    hud::chalk::add_mark(mark_of(ChalkShape::Line{{*x, *y}, *target}, leader));
  }
  const bool chip = flag(params, "chip", true);
  ChalkShape::Label label{std::string(text::char_prefix(*text, kTextChars)), {*x, *y}, chip};
  return mark_output(hud::chalk::add_mark(mark_of(std::move(label), style)), "a label");
}

ToolResult run_graph(const Json& params) {
  const char* keys[] = {"x", "y", "width", "height", "x_min", "x_max", "y_min", "y_max"};
  float v[8];
  for (int i = 0; i < 8; ++i) {
    auto n = require_number(params, keys[i]);
    if (!n) return std::unexpected(n.error());
    v[i] = *n;
  }
  const float x = v[0], y = v[1], width = v[2], height = v[3], x_min = v[4], x_max = v[5], y_min = v[6], y_max = v[7];
  // The samples are clamped into this range, which must not be upside down.
  if (y_min > y_max) return refused("draw: y_min must be <= y_max");
  if (auto on = check_on_screen({{x, y}, {x + width, y + height}}); !on) return std::unexpected(on.error());
  std::vector<hud::chalk::GraphSeries> curves;
  if (const Json* series = member(params, "series"); series != nullptr && series->is_array()) {
    std::size_t examined = 0;
    for (const Json& element : *series) {
      if (examined++ == 6) break;
      hud::chalk::GraphSeries out;
      if (auto colour = string_member(element, "color")) out.color = parse_color(*colour);
      out.dots = flag(element, "dots", false);
      if (const Json* points = member(element, "points"); points != nullptr && points->is_array())
        out.points = parse_points(*points);
      else if (auto function = string_member(element, "function"))
        out.points = sample_curve(*function, element, x_min, x_max, y_min, y_max);
      if (!out.points.empty()) curves.push_back(std::move(out));
    }
  }
  ChalkShape::Graph graph{.series = std::move(curves),
                          .x_label = string_member(params, "x_label"),
                          .y_label = string_member(params, "y_label"),
                          .x = x, .y = y, .width = width, .height = height,
                          .x_min = x_min, .x_max = x_max, .y_min = y_min, .y_max = y_max,
                          .grid = flag(params, "grid", true)};
  const ChalkStyle style = graph_style(params);
  const std::uint64_t id = hud::chalk::add_mark(mark_of(std::move(graph), style));
  draw_log()->info("draw.graph box=({},{},{},{}) id={}", x, y, x + width, y + height, id);
  return mark_output(id, "a graph");
}

ToolResult run_clear(const Json& params) {
  using hud::chalk::ClearSelector;
  if (flag(params, "all", false)) {
    const std::size_t marks = hud::chalk::clear_marks({ClearSelector::All{}});
    const std::size_t pointers = hud::pointer::dismiss_all();
    draw_log()->info("draw.clear all marks={} pointers={}", marks, pointers);
    return ToolOutput::success("Cleared all on-screen marks.",
                               Json{{"cleared", marks}, {"dismissed_pointers", pointers}, {"all", true}});
  }
  if (auto text = string_member(params, "mark_id")) {
    auto id = parse_mark_id(*text);
    if (!id) return refused(fmt::format("draw.clear: mark_id {} is not a valid id", debug_text(*text)));
    const std::size_t cleared = hud::chalk::clear_marks({ClearSelector::Id{*id}});
    return ToolOutput::success("Erased that mark.", Json{{"cleared", cleared}, {"mark_id", *text}});
  }
  const std::uint64_t beat = hud::chalk::CURRENT_BEAT.load();
  const std::size_t cleared = hud::chalk::clear_marks({ClearSelector::Beat{beat}});
  hud::chalk::CURRENT_BEAT.fetch_add(1);
  draw_log()->info("draw.clear beat={} marks={}", beat, cleared);
  return ToolOutput::success("Cleared the current marks.", Json{{"cleared", cleared}, {"beat", std::to_string(beat)}});
}

namespace {

constexpr std::string_view kNothingToStamp =
    "draw.stamp: nothing is on the overlay to stamp \u2014 draw the figure first with the draw.* tools, then stamp it";
constexpr std::chrono::milliseconds kSnapshotLimit{2000};
constexpr std::chrono::milliseconds kBeforePaste{180};
constexpr std::chrono::milliseconds kAfterPaste{120};
constexpr std::size_t kDibHeader = 40;

void put_u32(std::uint8_t* at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The snapshot as a packed DIB: BITMAPINFOHEADER (32 bpp, BI_RGB, positive height) and the rows bottom-up.
void write_dib(const hud::chalk::ChalkSnapshot& snap, std::uint8_t* out) {
  const auto w = static_cast<std::uint32_t>(snap.width), h = static_cast<std::uint32_t>(snap.height);
  const std::size_t row = std::size_t{w} * 4;
  std::fill_n(out, kDibHeader, std::uint8_t{0});
  put_u32(out, 40);
  put_u32(out + 4, w);
  put_u32(out + 8, h);
  out[12] = 1;   // biPlanes
  out[14] = 32;  // biBitCount; biCompression stays BI_RGB (0)
  put_u32(out + 20, static_cast<std::uint32_t>(row * h));
  for (std::size_t y = 0; y < h; ++y)
    std::copy_n(snap.pixels.data() + y * row, row, out + kDibHeader + (h - 1 - y) * row);
}

// The clipboard's Windows error as text.
std::string clipboard_failure(std::uint32_t win32_code) {
  return io_error(windows_error(win32_code, platform::hresult_from_win32(platform::kErrorNotEnoughMemory))).message;
}

}  // namespace

std::expected<void, std::string> set_clipboard_dib(const hud::chalk::ChalkSnapshot& snap) {
  if (snap.width < 1 || snap.height <= 0) return std::unexpected(std::string("bad image dims"));
  const std::size_t pixel_bytes = static_cast<std::size_t>(snap.width) * static_cast<std::size_t>(snap.height) * 4;
  if (snap.pixels.size() < pixel_bytes) return std::unexpected(std::string("image buffer too small"));
  auto board = platform::clipboard();
  if (!board) return std::unexpected(std::string("this desktop has no clipboard"));
  if (auto opened = board->open(); !opened) return std::unexpected(clipboard_failure(opened.error()));
  struct Closer {
    platform::Clipboard& board;
    ~Closer() { board.close(); }
  } closer{*board};
  if (auto emptied = board->empty(); !emptied) return std::unexpected(clipboard_failure(emptied.error()));
  auto block = board->alloc_block(kDibHeader + pixel_bytes);
  if (!block) return std::unexpected(clipboard_failure(block.error()));
  std::uint8_t* bytes = board->lock_block(*block);
  if (bytes == nullptr) {
    board->free_block(*block);
    return std::unexpected(std::string("GlobalLock returned null"));
  }
  write_dib(snap, bytes);
  board->unlock_block(*block);
  if (auto set = board->set_block(platform::kCfDib, *block); !set) {
    // Not taken over by the clipboard: still ours to free.
    board->free_block(*block);
    return std::unexpected(clipboard_failure(set.error()));
  }
  return {};
}

namespace {

// `app`, else `targetApp`, else mspaint; a blank name counts as absent, since it would match every window.
std::string stamp_target(const Json& params) {
  for (const char* key : {"app", "targetApp"}) {
    const Json* v = member(params, key);
    if (v == nullptr) continue;
    if (!v->is_string()) return "mspaint";
    const std::string name = v->get<std::string>();
    if (!text::is_blank(name)) return name;
  }
  return "mspaint";
}

// The overlay's image of every mark, waited for at most 2 s of the program's clock; none for no marks, no
// overlay or no answer in time.
kit::Task<std::optional<hud::chalk::ChalkSnapshot>> snapshot_of_overlay() {
  // No structured binding and no temporary lambda inside co_await: g++ 12 mishandles both in coroutines.
  auto channel = hud::chalk::SnapshotReply::make();
  auto& answer = channel.second;
  auto ready = kit::Notify::make();
  answer.on_closed([ready] { ready->notify(); });
  // The first command of the process starts the overlay and waits for its window.
  auto query = [reply = std::move(channel.first)]() mutable {
    hud::chalk::post({hud::chalk::ChalkCommand::Snapshot{std::move(reply)}});
  };
  co_await kit::blocking(std::move(query));
  auto answered = co_await kit::with_timeout(ready->wait(), kSnapshotLimit);
  if (!answered || !*answered) co_return std::nullopt;
  auto image = answer.take();
  if (!image) co_return std::nullopt;
  co_return std::move(*image);
}

}  // namespace

kit::Task<ToolResult> run_stamp(Json params) {
  auto image = co_await snapshot_of_overlay();
  if (!image) co_return refused(std::string(kNothingToStamp));
  // Shared with the blocking job, which finishes on its own when this call is abandoned.
  auto snap = std::make_shared<const hud::chalk::ChalkSnapshot>(std::move(*image));
  auto put_on_clipboard = [snap] { return set_clipboard_dib(*snap); };
  auto put = co_await kit::blocking(std::move(put_on_clipboard));
  if (!put)
    co_return std::unexpected(ToolError::external(fmt::format("draw.stamp: clipboard set failed: {}", put.error())));
  const std::string target = stamp_target(params);
  auto bring_to_front = [target] {
    auto hwnd = find_window(target);
    return hwnd && force_foreground(*hwnd);
  };
  const bool in_front = co_await kit::blocking(std::move(bring_to_front));
  if (!in_front)
    co_return refused(fmt::format("draw.stamp: couldn't bring \"{}\" to the foreground \u2014 open it first with "
                                  "app.open, then stamp",
                                  target));
  co_await kit::sleep_ms(kBeforePaste.count());
  auto paste = [] { return input::send_combo("ctrl+v"); };
  auto pasted = co_await kit::blocking(std::move(paste));
  if (!pasted)
    co_return std::unexpected(ToolError::external(fmt::format("draw.stamp: paste failed: {}", pasted.error().message)));
  co_await kit::sleep_ms(kAfterPaste.count());
  if (flag(params, "clear", true)) hud::chalk::clear_marks({hud::chalk::ClearSelector::All{}});
  draw_log()->info("draw.stamp {}x{} -> {}", snap->width, snap->height, target);
  co_return ToolOutput::success(fmt::format("Stamped the diagram into {}.", target),
                                Json{{"width", snap->width}, {"height", snap->height}, {"app", target}});
}

void register_tools(tools::ToolRegistry& registry) {
  const std::string note = kNote;
  auto drawing = [&](std::string name, std::string description, Json parameters, DrawTool::Body body) {
    tools::register_(registry, std::make_shared<DrawTool>(spec(std::move(name), std::move(description),
                                                               std::move(parameters)),
                                                          body));
  };
  drawing("draw.arrow",
          "Draw an arrow on the screen pointing AT something to call it out while you explain. `to` is the tip (what "
          "you're pointing at); `from` is the tail (optional \u2014 defaults to just up-left of the tip). " + note,
          object_schema({{"to", point_schema("[x,y] tip \u2014 what the arrow points at.")},
                         {"from", point_schema("[x,y] tail (optional).")},
                         {"color", typed("string", "Colour name or #RRGGBB (default amber).")},
                         {"width", typed("number", "Stroke width px (default 3).")},
                         {"label", typed("string", "Optional short label drawn at the tail.")}},
                        {"to"}),
          run_arrow);
  drawing("draw.line",
          "Draw a straight line (or use closed:false polyline via draw.polygon for multi-segment). " + note,
          object_schema({{"from", point_schema("[x,y] start.")},
                         {"to", point_schema("[x,y] end.")},
                         {"color", typed("string")},
                         {"width", typed("number")},
                         {"underline", typed("boolean", "Render thicker, like underlining text.")}},
                        {"from", "to"}),
          run_line);
  drawing("draw.rect", "Draw a rectangle/box to frame or highlight a region. " + note,
          object_schema({{"x", typed("number")},
                         {"y", typed("number")},
                         {"width", typed("number")},
                         {"height", typed("number")},
                         {"color", typed("string")},
                         {"fill", typed("string", "Optional translucent fill colour (or 'true' for a tint of the "
                                                  "stroke colour).")},
                         {"stroke_width", typed("number")}},
                        {"x", "y", "width", "height"}),
          run_rect);
  drawing("draw.circle", "Draw a circle (or ellipse via rx/ry) around something to highlight it. " + note,
          object_schema({{"x", typed("number", "Centre x.")},
                         {"y", typed("number", "Centre y.")},
                         {"radius", typed("number")},
                         {"rx", typed("number", "Optional x-radius (ellipse).")},
                         {"ry", typed("number", "Optional y-radius (ellipse).")},
                         {"color", typed("string")},
                         {"fill", typed("string")},
                         {"width", typed("number")}},
                        {"x", "y"}),
          run_circle);
  drawing("draw.polygon",
          "Draw a polygon or open multi-point stroke from a list of points. A triangle is just 3 points. Set "
          "closed:false for an open path / freehand stroke. " + note,
          object_schema({{"points", Json{{"type", "array"},
                                         {"items", {{"type", "array"}, {"items", {{"type", "number"}}}}},
                                         {"description", "List of [x,y] vertices (2..256)."}}},
                         {"closed", typed("boolean", "Close the shape (default true).")},
                         {"color", typed("string")},
                         {"fill", typed("string", "Optional translucent fill (closed shapes only).")},
                         {"width", typed("number")}},
                        {"points"}),
          run_polygon);
  drawing("draw.label",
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
                        {"x", "y", "text"}),
          run_label);
  drawing("draw.right_angle",
          "Draw a small right-angle (perpendicular) marker square at a corner \u2014 the legs run toward `toward1` "
          "and `toward2`. Use for the right angle of a triangle. " + note,
          object_schema({{"corner", point_schema("[x,y] of the right-angle vertex.")},
                         {"toward1", point_schema("[x,y] a point one leg runs toward.")},
                         {"toward2", point_schema("[x,y] a point the other leg runs toward.")},
                         {"size", typed("number", "Marker size px (default 18).")},
                         {"color", typed("string")}},
                        {"corner", "toward1", "toward2"}),
          run_right_angle);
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
  drawing("draw.graph",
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
                        {"x", "y", "width", "height", "x_min", "x_max", "y_min", "y_max"}),
          run_graph);
  drawing("draw.clear",
          "Erase drawn marks. With NO arguments: wipe the CURRENT beat (everything you drew since the last clear) and "
          "start a fresh beat \u2014 call this between lesson beats. `all:true`: wipe ALL marks AND dismiss any parked "
          "pointer sprites (use at the end of a lesson so nothing sticks). `mark_id`: erase one mark.",
          object_schema({{"all", typed("boolean")}, {"mark_id", typed("string", "Id returned by a draw.* call.")}}, {}),
          run_clear);
  tools::register_(
      registry, std::make_shared<StampTool>(spec("draw.stamp",
          "Make the diagram you drew on the overlay PERMANENT inside an app: rasterizes everything currently on the "
          "overlay into an image and pastes it into the target app (default Paint). Use this when the user asked you "
          "to draw IN a specific app (\"draw it in Paint\"): first draw the figure with the draw.* tools, THEN call "
          "draw.stamp. The app must already be open (call app.open first if it isn't).",
          object_schema({{"app", typed("string", "Target app exe stem to paste into (default \"mspaint\"). e.g. "
                                                 "\"mspaint\", \"winword\".")},
                         {"clear", typed("boolean", "Clear the overlay after stamping (default true).")}},
                        {}))));
}

}  // namespace ostrel::actuator::screen_draw
