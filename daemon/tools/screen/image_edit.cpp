#include "daemon/tools/screen/image_edit.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <numbers>
#include <optional>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/text.hpp"
#include "daemon/tools/desktop/cursor.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/files/path_gate.hpp"

namespace ostrel::actuator::image_edit {
namespace {

namespace fs = std::filesystem;
using image_file::Rgba;
using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;
using tools::Verification;

// Fills the rectangle [x0, x1] × [y0, y1] (both ends included) where it overlaps the image.
void fill_clipped(Rgba& image, std::int64_t x0, std::int64_t x1, std::int64_t y0, std::int64_t y1, Color c) {
  const std::int64_t w = image.width, h = image.height;
  x0 = std::max<std::int64_t>(x0, 0);
  y0 = std::max<std::int64_t>(y0, 0);
  x1 = std::min(x1, w - 1);
  y1 = std::min(y1, h - 1);
  for (std::int64_t y = y0; y <= y1; ++y) {
    std::uint8_t* p = image.px.data() + (static_cast<std::size_t>(y) * image.width + static_cast<std::size_t>(x0)) * 4;
    for (std::int64_t x = x0; x <= x1; ++x, p += 4) {
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
    }
  }
}

void plot(Rgba& image, std::int64_t x, std::int64_t y, Color c) { fill_clipped(image, x, x, y, y, c); }

double ring_angle(std::int64_t i, std::int64_t n) {
  return static_cast<double>(i) * (2.0 * std::numbers::pi) / static_cast<double>(n);
}

// Points lo..hi−1 of a ring of n points, skipping every run whose arc's bounding box misses the image: a ring
// far larger than the picture then costs about as much as the part of it that shows.
void ring_points(Rgba& image, std::int64_t x, std::int64_t y, std::int64_t rho, std::int64_t n, std::int64_t lo,
                 std::int64_t hi, Color c) {
  const double a0 = ring_angle(lo, n), a1 = ring_angle(hi - 1, n);
  double cmin = std::min(std::cos(a0), std::cos(a1)), cmax = std::max(std::cos(a0), std::cos(a1));
  double smin = std::min(std::sin(a0), std::sin(a1)), smax = std::max(std::sin(a0), std::sin(a1));
  // The arc's extremes lie at its ends or where it crosses an axis.
  static constexpr double kAxisCos[] = {1, 0, -1, 0}, kAxisSin[] = {0, 1, 0, -1};
  for (int k = 0; k < 4; ++k) {
    const double axis = k * (std::numbers::pi / 2);
    if (axis < a0 || axis > a1) continue;
    cmin = std::min(cmin, kAxisCos[k]);
    cmax = std::max(cmax, kAxisCos[k]);
    smin = std::min(smin, kAxisSin[k]);
    smax = std::max(smax, kAxisSin[k]);
  }
  const double r = static_cast<double>(rho);
  // Two pixels of slack cover the rounding of each point.
  if (static_cast<double>(x) + r * cmax + 2 < 0 || static_cast<double>(x) + r * cmin - 2 > image.width - 1.0 ||
      static_cast<double>(y) + r * smax + 2 < 0 || static_cast<double>(y) + r * smin - 2 > image.height - 1.0)
    return;
  if (hi - lo > 64) {
    const std::int64_t mid = lo + (hi - lo) / 2;
    ring_points(image, x, y, rho, n, lo, mid, c);
    ring_points(image, x, y, rho, n, mid, hi, c);
    return;
  }
  for (std::int64_t i = lo; i < hi; ++i) {
    const double a = ring_angle(i, n);
    plot(image, x + static_cast<std::int64_t>(std::round(std::cos(a) * r)),
         y + static_cast<std::int64_t>(std::round(std::sin(a) * r)), c);
  }
}

// The largest w with w² ≤ v (v ≥ 0).
std::int64_t isqrt(std::int64_t v) {
  auto w = static_cast<std::int64_t>(std::sqrt(static_cast<double>(v)));
  while (w > 0 && w * w > v) --w;
  while ((w + 1) * (w + 1) <= v) ++w;
  return w;
}

std::optional<std::string> string_member(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::int32_t low_32(std::uint64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

// stroke: a non-negative integer (0 counts as 1), else 6.
std::int32_t stroke_param(const Json& params) {
  auto it = params.find("stroke");
  if (it == params.end()) return 6;
  std::optional<std::uint64_t> v;
  if (it->is_number_unsigned()) v = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) v = static_cast<std::uint64_t>(it->get<std::int64_t>());
  if (!v) return 6;
  return *v == 0 ? 1 : low_32(*v);
}

struct Preset {
  std::string_view name;
  Color color;
};
constexpr Preset kPresets[] = {
    {"red", {230, 20, 20, 255}},  {"green", {0, 200, 0, 255}},     {"blue", {0, 90, 255, 255}},
    {"yellow", {255, 210, 0, 255}}, {"black", {0, 0, 0, 255}}, {"white", {255, 255, 255, 255}},
};

tools::ToolSpec make_spec(std::string name, std::string description, Json properties, std::vector<std::string> required) {
  tools::ToolSpec s;
  s.name = std::move(name);
  s.description = std::move(description);
  s.parameters = Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
  return s;
}

Json typed(const char* type, const char* description) { return Json{{"type", type}, {"description", description}}; }

// Both image tools: a body and a check of its output, nothing more. The body runs whole on the blocking pool,
// never on the worker that polls the call, and writes its output only while the call is still wanted.
class ImageTool : public tools::Tool {
 public:
  using Body = ToolResult (*)(const Json&, files::CallWanted&);
  using Check = Verification (*)(const ToolOutput&);
  ImageTool(tools::ToolSpec spec, Body body, Check check) : Tool(std::move(spec)), body_(body), check_(check) {}
  boost::asio::awaitable<ToolResult> call(const Json& params, tools::ToolContext& ctx) override {
    files::CallLife life(ctx);
    auto job = kit::blocking([body = body_, params, wanted = life.wanted()] { return body(params, *wanted); });
    ToolResult result = std::unexpected(ToolError::cancelled());
    try {
      result = co_await std::move(job);
    } catch (const std::exception& e) {
      co_return std::unexpected(ToolError::internal(fmt::format("{} join: {}", spec().name, e.what())));
    }
    co_return result;
  }
  boost::asio::awaitable<Verification> verify(const Json&, tools::ToolContext&, const ToolOutput& output) override {
    auto job = kit::blocking([check = check_, output] { return check(output); });
    Verification verdict = co_await std::move(job);
    co_return verdict;
  }

 private:
  Body body_;
  Check check_;
};

// A picture the model named, opened through the gate and decoded; `step` names the failure ("open image").
// A missing file is ToolError::NotFound with `missing`.
std::expected<Rgba, ToolError> open_picture(const files::Target& source, std::string_view step, std::string missing) {
  auto file = files::open_checked(source);
  if (!file && file.error() == std::errc::no_such_file_or_directory) return std::unexpected(ToolError::not_found(std::move(missing)));
  if (!file) {
    if (auto refused = files::kind_refusal(step, files::file_name_text(source.given), file.error()))
      return std::unexpected(*refused);
    return std::unexpected(ToolError::external(fmt::format("{}: cannot read the file", step)));
  }
  auto image = image_file::decode(*file, source.given);
  if (!image) return std::unexpected(ToolError::external(fmt::format("{}: {}", step, image.error())));
  return std::move(*image);
}

// Encodes the picture for `out` and puts it there through the gate, while the call is still wanted.
std::expected<void, ToolError> put_picture(const Rgba& image, const files::Target& out, std::string_view step,
                                           files::CallWanted& wanted) {
  if (!wanted.wanted()) return std::unexpected(ToolError::cancelled());
  auto bytes = image_file::encode_file(image, out.given);
  if (!bytes) return std::unexpected(ToolError::external(fmt::format("{}: {}", step, bytes.error())));
  const auto ec = files::replace_checked(
      out, std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), wanted);
  if (ec == std::errc::operation_canceled) return std::unexpected(ToolError::cancelled());
  if (ec) {
    if (auto refused = files::kind_refusal(step, files::file_name_text(out.given), ec)) return std::unexpected(*refused);
    return std::unexpected(ToolError::external(fmt::format("{}: cannot create {}: {}", step, path_text(out.given), ec.message())));
  }
  return {};
}

}  // namespace

std::expected<void, ToolError> save_error(const std::expected<void, std::string>& saved) {
  if (saved) return {};
  return std::unexpected(ToolError::external(fmt::format("save image: {}", saved.error())));
}

void draw_ring(Rgba& image, std::int32_t x, std::int32_t y, std::int32_t radius, std::int32_t stroke, Color color) {
  if (image.width == 0 || image.height == 0) return;
  std::int64_t h = stroke / 2;
  if (h < 1) h = 0;
  // A ring's points lie within one pixel of its radius, so only radii between the nearest and the farthest
  // pixel of the image can touch it.
  const double w = image.width, ht = image.height, cx = x, cy = y;
  const double near_x = std::max({-cx, 0.0, cx - (w - 1)}), near_y = std::max({-cy, 0.0, cy - (ht - 1)});
  const double far_x = std::max(std::fabs(cx), std::fabs(cx - (w - 1))),
               far_y = std::max(std::fabs(cy), std::fabs(cy - (ht - 1)));
  const auto nearest = static_cast<std::int64_t>(std::floor(std::hypot(near_x, near_y)));
  const auto farthest = static_cast<std::int64_t>(std::ceil(std::hypot(far_x, far_y)));
  const std::int64_t first = std::max({std::int64_t{radius} - h, std::int64_t{1}, nearest - 2});
  const std::int64_t last = std::min(std::int64_t{radius} + h, farthest + 2);
  for (std::int64_t rho = first; rho <= last; ++rho) {
    const std::int64_t n = std::max<std::int64_t>(64, 8 * rho);
    ring_points(image, x, y, rho, n, 0, n, color);
  }
}

void draw_box(Rgba& image, std::int32_t x, std::int32_t y, std::int32_t half, std::int32_t stroke, Color color) {
  if (half < 0 || stroke <= 0) return;
  const std::int64_t x0 = std::int64_t{x} - half, x1 = std::int64_t{x} + half;
  const std::int64_t y0 = std::int64_t{y} - half, y1 = std::int64_t{y} + half, s = stroke;
  fill_clipped(image, x0, x1, y0, y0 + s - 1, color);  // top rows, downward
  fill_clipped(image, x0, x1, y1 - s + 1, y1, color);  // bottom rows, upward
  fill_clipped(image, x0, x0 + s - 1, y0, y1, color);  // left columns, rightward
  fill_clipped(image, x1 - s + 1, x1, y0, y1, color);  // right columns, leftward
}

void draw_disc(Rgba& image, std::int32_t x, std::int32_t y, std::int32_t radius, Color color) {
  if (radius < 0) return;
  const std::int64_t r = radius, cx = x, cy = y, w = image.width, h = image.height;
  const std::int64_t dy_first = std::max(-r, -cy), dy_last = std::min(r, h - 1 - cy);
  for (std::int64_t dy = dy_first; dy <= dy_last; ++dy) {
    const std::int64_t reach = isqrt(r * r - dy * dy);
    fill_clipped(image, cx + std::max(-reach, -cx), cx + std::min(reach, w - 1 - cx), cy + dy, cy + dy, color);
  }
}

Color parse_color(std::string_view text) {
  const std::string t = text::trim(text);
  if (t.size() == 7 && t[0] == '#' &&
      std::all_of(t.begin() + 1, t.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; })) {
    const auto v = std::stoul(t.substr(1), nullptr, 16);
    return {static_cast<std::uint8_t>(v >> 16), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v), 255};
  }
  const std::string lower = ascii_lower(t);
  for (const auto& p : kPresets)
    if (p.name == lower) return p.color;
  return kPresets[0].color;
}

std::string_view color_name(Color color) {
  color.a = 255;
  for (const auto& p : kPresets)
    if (p.color == color) return p.name;
  return "red";
}

ToolResult run_annotate(const Json& params, files::CallWanted& wanted) {
  const auto path = string_member(params, "path");
  if (!path) return std::unexpected(ToolError::bad_params("image.annotate requires path"));
  auto source = files::admit_path(*path);
  if (!source) return std::unexpected(source.error());
  auto file = files::open_checked(*source);
  if (!file && file.error() == std::errc::no_such_file_or_directory)
    return std::unexpected(ToolError::not_found(fmt::format("image not found: {}", *path)));
  std::string out_text = *path;
  files::Target out = *source;
  if (auto given = string_member(params, "out_path")) {
    auto guarded = files::admit_path(*given);
    if (!guarded) return std::unexpected(guarded.error());
    out_text = *given;
    out = std::move(*guarded);
  }
  const auto x = cursor::integer_arg(params, "x");
  if (!x) return std::unexpected(ToolError::bad_params("image.annotate requires x"));
  const auto y = cursor::integer_arg(params, "y");
  if (!y) return std::unexpected(ToolError::bad_params("image.annotate requires y"));
  const std::int32_t cx = low_32(static_cast<std::uint64_t>(*x)), cy = low_32(static_cast<std::uint64_t>(*y));
  const std::int32_t radius = low_32(static_cast<std::uint64_t>(cursor::integer_arg(params, "radius").value_or(70)));
  const std::int32_t stroke = stroke_param(params);
  const std::string shape = string_member(params, "shape").value_or("circle");
  const Color color = parse_color(string_member(params, "color").value_or("red"));

  if (!file) {
    if (auto refused = files::kind_refusal("open image", files::file_name_text(source->given), file.error()))
      return std::unexpected(*refused);
    return std::unexpected(ToolError::external("open image: cannot read the file"));
  }
  auto image = image_file::decode(*file, source->given);
  if (!image) return std::unexpected(ToolError::external(fmt::format("open image: {}", image.error())));
  (void)file->close();
  if (!wanted.wanted()) return std::unexpected(ToolError::cancelled());
  if (shape == "dot") {
    draw_disc(*image, cx, cy, radius >= 5 ? radius : 4, color);
  } else if (shape == "rectangle") {
    draw_box(*image, cx, cy, radius, stroke, color);
  } else {
    draw_ring(*image, cx, cy, radius, stroke, color);
  }
  if (auto saved = put_picture(*image, out, "save image", wanted); !saved) return std::unexpected(saved.error());
  Json data{{"center", Json::array({cx, cy})}, {"out_path", out_text}, {"radius", radius}, {"shape", shape}};
  return ToolOutput::success(
      fmt::format("Drew a {} {} (r={}) at ({},{}) and saved {}.", color_name(color), shape, radius, cx, cy, out_text),
      std::move(data));
}

// The picture a tool saved, looked at through the gate as it was written.
bool saved_picture(const std::string& path) { return files::open_written(path).has_value(); }

Verification verify_annotate(const ToolOutput& output) {
  const auto out = string_member(output.data, "out_path");
  if (!out) return Verification::not_checked();
  if (saved_picture(*out)) return Verification::passed();
  return Verification::failed(fmt::format("output missing: {}", *out));
}

ToolResult run_crop(const Json& params, files::CallWanted& wanted) {
  const auto path = string_member(params, "path");
  if (!path) return std::unexpected(ToolError::bad_params("image.crop requires path"));
  auto source = files::admit_path(*path);
  if (!source) return std::unexpected(source.error());
  const fs::path& given = source->given;
  std::error_code ec;
  if (!fs::exists(source->resolved, ec))
    return std::unexpected(ToolError::not_found(fmt::format("image not found: {}", path_text(given))));
  const auto x = cursor::integer_arg(params, "x"), y = cursor::integer_arg(params, "y");
  const auto want_w = cursor::integer_arg(params, "width"), want_h = cursor::integer_arg(params, "height");
  if (!x || !y || !want_w || !want_h || *want_w <= 0 || *want_h <= 0)
    return std::unexpected(ToolError::bad_params("image.crop requires x, y, width>0, height>0"));

  auto image = open_picture(*source, "open", fmt::format("image not found: {}", path_text(given)));
  if (!image) return std::unexpected(image.error());
  if (!wanted.wanted()) return std::unexpected(ToolError::cancelled());
  const std::int64_t w = image->width, h = image->height;
  // The decoder refuses such pictures already; the rectangle needs a pixel to clamp to.
  if (w == 0 || h == 0) return std::unexpected(ToolError::external("open: the image has no pixels"));
  const std::int64_t left = std::clamp<std::int64_t>(*x, 0, w - 1), top = std::clamp<std::int64_t>(*y, 0, h - 1);
  const std::int64_t crop_w = std::max<std::int64_t>(1, std::min(w - left, *want_w));
  const std::int64_t crop_h = std::max<std::int64_t>(1, std::min(h - top, *want_h));
  Rgba crop;
  crop.width = static_cast<std::uint32_t>(crop_w);
  crop.height = static_cast<std::uint32_t>(crop_h);
  crop.px.resize(static_cast<std::size_t>(crop_w * crop_h) * 4);
  for (std::int64_t row = 0; row < crop_h; ++row) {
    const auto* from = image->px.data() + (static_cast<std::size_t>(top + row) * image->width + left) * 4;
    std::copy_n(from, crop_w * 4, crop.px.data() + static_cast<std::size_t>(row * crop_w) * 4);
  }
  image = {};

  std::string out_text;
  if (auto named = string_member(params, "out_path")) {
    out_text = *named;
  } else {
    const std::string stem = given.stem().string();
    out_text = (given.parent_path() /
                fmt::format("{}_crop.png", stem.empty() || !text::is_valid_utf8(stem) ? std::string("crop") : stem))
                   .string();
  }
  auto out = files::admit_path(out_text);
  if (!out) return std::unexpected(out.error());
  // Overwriting the source would break the promise that cropping never changes the original.
  if (fs::equivalent(out->resolved, source->resolved, ec))
    return std::unexpected(ToolError::bad_params(
        "image.crop out_path names the source image; choose another file so the original stays unchanged"));
  if (auto saved = put_picture(crop, *out, "save", wanted); !saved) return std::unexpected(saved.error());
  out_text = path_text(out->given);
  Json data{{"height", crop_h}, {"out_path", out_text}, {"width", crop_w}, {"x", left}, {"y", top}};
  return ToolOutput::success(
      fmt::format("Cropped {}x{} region at ({},{}) \u2192 {}.", crop_w, crop_h, left, top, out_text), std::move(data));
}

Verification verify_crop(const ToolOutput& output) {
  const auto out = string_member(output.data, "out_path");
  if (!out) return Verification::not_checked();
  if (saved_picture(*out)) return Verification::passed();
  return Verification::failed(fmt::format("crop output missing: {}", *out));
}

void register_tools(tools::ToolRegistry& registry) {
  tools::register_(
      registry,
      std::make_shared<ImageTool>(make_spec(
          "image.crop",
          "Crop a rectangular region out of an image file and save it as a new image \u2014 the way to EXTRACT a "
          "reference (a photo, a diagram, an icon) from a full-screen screenshot so you can analyse just that "
          "region. Typical use: screen.shot \u2192 image.crop the region of interest \u2192 vision.see the crop (far "
          "better than analysing the whole cluttered monitor). Coordinates are image pixels.",
          {{"path", typed("string", "Source image (PNG/JPG) absolute path.")},
           {"out_path", typed("string", "Where to write the crop. Omit to derive '<src>_crop.png'.")},
           {"x", typed("integer", "Left edge of the region (image pixels).")},
           {"y", typed("integer", "Top edge of the region (image pixels).")},
           {"width", typed("integer", "Region width in pixels.")},
           {"height", typed("integer", "Region height in pixels.")}},
          {"path", "x", "y", "width", "height"}),
                                  run_crop, verify_crop));
  Json shape = typed("string", "Mark to draw. Default circle.");
  shape["enum"] = {"circle", "rectangle", "dot"};
  tools::register_(
      registry,
      std::make_shared<ImageTool>(make_spec(
          "image.annotate",
          "Draw a mark (circle, rectangle, or dot) directly onto an image file at pixel coordinates and save the "
          "result \u2014 no image editor needed. USE THIS instead of opening Paint for any 'circle/box/highlight X "
          "on a screenshot' task: take a screenshot, locate the target with vision.find (scope monitor), then "
          "annotate at those coordinates. Coordinates are in the image's own pixel space (1:1 with a full-screen "
          "screenshot).",
          {{"path", typed("string", "Absolute path to the source image (PNG/JPG).")},
           {"out_path", typed("string", "Where to write the annotated image. Omit to overwrite the source.")},
           {"shape", std::move(shape)},
           {"x", typed("integer", "Center X (image pixels).")},
           {"y", typed("integer", "Center Y (image pixels).")},
           {"radius", typed("integer", "Circle/dot radius, or half-box for rectangle. Default 70.")},
           {"color", typed("string", "Stroke color: red|green|blue|yellow|black|white or #RRGGBB. Default red.")},
           {"stroke", typed("integer", "Stroke thickness in pixels. Default 6.")}},
          {"path", "x", "y"}),
                                  run_annotate, verify_annotate));
}

}  // namespace ostrel::actuator::image_edit
