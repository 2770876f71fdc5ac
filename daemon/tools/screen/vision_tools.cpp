#include "daemon/tools/screen/vision_tools.hpp"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <memory>
#include <tuple>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/agent/brain.hpp"
#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/voice/base64.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/files/path_gate.hpp"
#include "daemon/tools/screen/screen_capture.hpp"

namespace ostrel::actuator::vision {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

const std::string_view kFindInstruction =
    "You locate UI elements in screenshots and return strict JSON. Do not include any text outside the JSON object.";
const std::string_view kLocateInstruction =
    "You locate objects/regions in screenshots and return a tight 2D bounding box as strict JSON. Output only the "
    "JSON object.";
const std::string_view kPointsInstruction =
    "You locate precise key points in screenshots and return them as strict JSON [[y,x],...]. Output only the JSON "
    "object.";
const std::string_view kListingQuestion =
    "List every clickable element on this screen \u2014 buttons, links, tabs, menu items, and labelled icons \u2014 "
    "using their EXACT visible text. Format as bullet points, one per line. Use the literal text as rendered; do not "
    "paraphrase, do not translate, do not invent. If a label is partial or cut off, mark it with `[...]`. If a "
    "control has no visible text (icon-only), describe its shape briefly in square brackets, e.g. `[gear icon]`. "
    "Order top-left to bottom-right. No prose before or after the list.";

std::string find_prompt(std::string_view query) {
  return fmt::format(
      "Find the UI element described as: {}\n\nReturn JSON only, with this exact shape: {{\"found\": bool, \"x\": "
      "int, \"y\": int, \"label\": string}}. If you cannot find the element, return {{\"found\": false}}. The (x, y) "
      "must be the CENTRE of the element in NORMALIZED coordinates: the image's top-left corner is (0, 0) and its "
      "bottom-right corner is (1000, 1000), so x and y are each integers in [0, 1000] regardless of the image's pixel "
      "dimensions.",
      query);
}

std::string locate_prompt(std::string_view query) {
  return fmt::format(
      "Find the single object or region described as: {}\n\nReturn JSON only, with this exact shape: {{\"found\": "
      "bool, \"box_2d\": [ymin, xmin, ymax, xmax]}}. box_2d is the TIGHT bounding box of that object in NORMALIZED "
      "coordinates where the image's top-left corner is (0,0) and its bottom-right is (1000,1000): ymin/ymax are "
      "vertical (top/bottom), xmin/xmax are horizontal (left/right), each an integer in [0,1000], with ymin<ymax and "
      "xmin<xmax. Box the VISIBLE object even if it sits inside a video frame, chart, or canvas with no accessibility "
      "info. If the object is not present, return {{\"found\": false}}.",
      query);
}

std::string points_prompt(std::string_view query) {
  return fmt::format(
      "Identify the key points described as: {}\n\nReturn JSON only, with this exact shape: {{\"found\": bool, "
      "\"points\": [[y, x], ...]}}. Each point is [y, x] in NORMALIZED coordinates where the image's top-left corner "
      "is (0,0) and its bottom-right is (1000,1000): y is vertical (top\u2192bottom), x is horizontal "
      "(left\u2192right), each an integer in [0,1000]. List the points in EXACTLY the order described. Read the "
      "pixels \u2014 this works on video frames and canvases with no accessibility info. If you cannot find them, "
      "return {{\"found\": false}}.",
      query);
}

Json locating_body(std::string_view instruction, std::string_view prompt, std::span<const std::uint8_t> jpeg) {
  Json image{{"inline_data", {{"data", voice::base64::encode(jpeg)}, {"mime_type", "image/jpeg"}}}};
  Json user{{"parts", Json::array({Json{{"text", prompt}}, std::move(image)})}, {"role", "user"}};
  return Json{{"contents", Json::array({std::move(user)})},
              {"generationConfig",
               {{"maxOutputTokens", 1024},
                {"responseMimeType", "application/json"},
                {"temperature", 0.0},
                {"thinkingConfig", {{"thinkingBudget", 0}}}}},
              {"systemInstruction", {{"parts", Json::array({Json{{"text", instruction}}})}}}};
}

std::optional<std::string_view> extract_json_object(std::string_view text) {
  const auto start = text.find('{');
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (std::size_t i = start; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '"') {
        in_string = false;
      } else if (c == '\\') {
        escaped = true;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      ++depth;
    } else if (c == '}') {
      if (--depth == 0) return text.substr(start, i - start + 1);
    }
  }
  return std::nullopt;
}

std::string reply_preview(std::string_view text) {
  constexpr std::size_t kPreviewBytes = 200;
  if (text.size() <= kPreviewBytes) return std::string(text);
  return std::string(text::utf8_prefix(text, kPreviewBytes)) + "\u2026";
}

std::string_view control_type_name(std::int32_t id) {
  switch (id) {
    case 50000: return "Button";
    case 50001: return "Calendar";
    case 50002: return "CheckBox";
    case 50003: return "ComboBox";
    case 50004: return "Edit";
    case 50005: return "Hyperlink";
    case 50006: return "Image";
    case 50007: return "ListItem";
    case 50008: return "List";
    case 50009: return "Menu";
    case 50010: return "MenuBar";
    case 50011: return "MenuItem";
    case 50012: return "ProgressBar";
    case 50013: return "RadioButton";
    case 50018: return "Tab";
    case 50019: return "TabItem";
    case 50020: return "Text";
    case 50031: return "SplitButton";
    case 50032: return "Window";
    case 50033: return "Pane";
    default: return "";
  }
}

std::optional<SnappedElement> snap_to_element(std::int32_t x, std::int32_t y) {
  auto element = platform::automation()->element_from_point(x, y);
  if (!element || !element->rect) return std::nullopt;
  const auto& r = *element->rect;
  if (!(r.right > r.left && r.bottom > r.top)) return std::nullopt;
  SnappedElement e;
  e.name = element->name.value_or("");
  e.automation_id = element->automation_id.value_or("");
  e.control_type_id = element->control_type.value_or(0);
  e.left = r.left;
  e.top = r.top;
  e.right = r.right;
  e.bottom = r.bottom;
  // In 64 bits: the sum of two 32-bit edges may not fit.
  e.center_x = static_cast<std::int32_t>((std::int64_t{r.left} + r.right) / 2);
  e.center_y = static_cast<std::int32_t>((std::int64_t{r.top} + r.bottom) / 2);
  return e;
}

std::expected<FindResult, std::string> read_find_result(const Json& answer) {
  if (!answer.is_object()) return std::unexpected(fmt::format("expected an object, got {}", answer.type_name()));
  FindResult r;
  auto found = answer.find("found");
  if (found == answer.end()) return std::unexpected("missing field `found`");
  if (!found->is_boolean()) return std::unexpected(fmt::format("`found` must be a boolean, got {}", found->dump()));
  r.found = found->get<bool>();
  for (auto [key, out] : {std::pair{"x", &r.x}, std::pair{"y", &r.y}}) {
    auto it = answer.find(key);
    if (it == answer.end()) continue;
    const bool fits = (it->is_number_integer() && !it->is_number_unsigned() &&
                       it->get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                       it->get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max()) ||
                      (it->is_number_unsigned() && it->get<std::uint64_t>() <= std::numeric_limits<std::int32_t>::max());
    if (!fits) return std::unexpected(fmt::format("`{}` must be a 32-bit integer, got {}", key, it->dump()));
    *out = static_cast<std::int32_t>(it->get<std::int64_t>());
  }
  for (auto [key, out, cap] : {std::tuple{"label", &r.label, kFoundLabelChars},
                                std::tuple{"reasoning", &r.reasoning, kFoundReasoningChars}}) {
    auto it = answer.find(key);
    if (it == answer.end()) continue;
    if (!it->is_string()) return std::unexpected(fmt::format("`{}` must be a string, got {}", key, it->dump()));
    *out = std::string(text::char_prefix(it->get_ref<const std::string&>(), cap));
  }
  return r;
}

namespace {

// An integer within the signed 64-bit range, or nothing.
std::optional<std::int64_t> as_i64(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

std::int64_t clamp_normal(std::int64_t v) { return std::clamp<std::int64_t>(v, 0, 1000); }

std::int32_t to_i32(std::int64_t v) {
  return static_cast<std::int32_t>(
      std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

// round() of a single-precision value into 32 bits: halves away from zero, saturating, not a number as 0.
std::int64_t round_saturating(float v) {
  if (std::isnan(v)) return 0;
  const float r = std::round(v);
  if (r >= 2147483648.0f) return std::numeric_limits<std::int32_t>::max();
  if (r < -2147483648.0f) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int64_t>(r);
}

}  // namespace

std::optional<NormalBox> read_box(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto found = answer.find("found");
  if (found == answer.end() || !found->is_boolean() || !found->get<bool>()) return std::nullopt;
  auto box = answer.find("box_2d");
  if (box == answer.end() || !box->is_array() || box->size() != 4) return std::nullopt;
  std::int64_t v[4];
  for (std::size_t i = 0; i < 4; ++i) v[i] = clamp_normal(as_i64((*box)[i]).value_or(0));
  NormalBox b{v[0], v[1], v[2], v[3]};
  if (!(b.ymin < b.ymax && b.xmin < b.xmax)) return std::nullopt;
  return b;
}

PixelBox widen_box(const NormalBox& box, const VisionFrame& frame) {
  const std::int64_t x1 = point_rule(box.xmin, frame.width, frame.origin_x);
  const std::int64_t x2 = point_rule(box.xmax, frame.width, frame.origin_x);
  const std::int64_t y1 = point_rule(box.ymin, frame.height, frame.origin_y);
  const std::int64_t y2 = point_rule(box.ymax, frame.height, frame.origin_y);
  auto pad = [](std::int64_t a, std::int64_t b) {
    const auto p = round_saturating(0.04f * static_cast<float>(std::llabs(b - a)));
    return std::max<std::int64_t>(p, 6);
  };
  const std::int64_t pad_x = pad(x1, x2);
  const std::int64_t pad_y = pad(y1, y2);
  const std::int64_t x_lo = frame.origin_x, x_hi = std::int64_t{frame.origin_x} + frame.width;
  const std::int64_t y_lo = frame.origin_y, y_hi = std::int64_t{frame.origin_y} + frame.height;
  const std::int64_t left = std::clamp(std::min(x1, x2) - pad_x, x_lo, x_hi);
  const std::int64_t right = std::clamp(std::max(x1, x2) + pad_x, x_lo, x_hi);
  const std::int64_t top = std::clamp(std::min(y1, y2) - pad_y, y_lo, y_hi);
  const std::int64_t bottom = std::clamp(std::max(y1, y2) + pad_y, y_lo, y_hi);
  const std::int64_t width = std::max<std::int64_t>(right - left, 1);
  const std::int64_t height = std::max<std::int64_t>(bottom - top, 1);
  return PixelBox{to_i32(left),         to_i32(top),         to_i32(width), to_i32(height),
                  to_i32(left + width / 2), to_i32(top + height / 2)};
}

std::optional<std::vector<std::pair<std::int32_t, std::int32_t>>> read_points(const Json& answer) {
  if (!answer.is_object()) return std::nullopt;
  auto found = answer.find("found");
  if (found == answer.end() || !found->is_boolean() || !found->get<bool>()) return std::nullopt;
  auto points = answer.find("points");
  if (points == answer.end() || !points->is_array() || points->empty()) return std::nullopt;
  // The low 32 bits of an integer member, clamped; any other member counts as 0.
  auto member = [](const Json& v) {
    const auto low = static_cast<std::int32_t>(static_cast<std::uint32_t>(as_i64(v).value_or(0)));
    return std::clamp<std::int32_t>(low, 0, 1000);
  };
  std::vector<std::pair<std::int32_t, std::int32_t>> out;
  const std::size_t examined = std::min(points->size(), kMaxPoints);
  for (std::size_t i = 0; i < examined; ++i) {
    const Json& p = (*points)[i];
    if (!p.is_array() || p.size() != 2) continue;
    out.emplace_back(member(p[0]), member(p[1]));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

namespace {

// The picture for the model from the pixels a capture just saved; a scripted capture's file is read back.
std::expected<PreparedImage, IoError> prepare_capture(const screen_capture::CaptureWithPixels& shot) {
  return shot.pixels ? prepare_pixels(*shot.pixels) : prepare_image(shot.capture.path);
}

}  // namespace

std::expected<VisionFrame, std::string> capture_frame(std::string_view scope) {
  auto shot = screen_capture::capture_png_with_pixels(scope);
  if (!shot) return std::unexpected(shot.error());
  VisionFrame frame;
  frame.width = shot->capture.width;
  frame.height = shot->capture.height;
  if (scope == "foreground") {
    if (auto rect = screen_capture::foreground_rect()) {
      frame.origin_x = rect->left;
      frame.origin_y = rect->top;
    }
  }
  auto prepared = prepare_capture(*shot);
  if (!prepared) return std::unexpected(prepared.error().message);
  frame.jpeg = std::move(prepared->jpeg);
  return frame;
}

namespace {

std::shared_ptr<spdlog::logger> tools_log() { return log::get("ostrel::actuator::vision"); }

std::int64_t since(std::int64_t start) { return std::max<std::int64_t>(kit::clock()->steady_ms() - start, 0); }

const std::string* string_member(const Json& params, const char* key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it != params.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

// The required text of a call: present, not blank, at most `limit` characters as received.
std::expected<std::string, ToolError> required_text(const Json& params, const char* key, std::string_view tool,
                                                    std::size_t limit) {
  const std::string* text = string_member(params, key);
  if (!text) return std::unexpected(ToolError::bad_params(fmt::format("{} requires {}", tool, key)));
  if (text::is_blank(*text))
    return std::unexpected(ToolError::bad_params(fmt::format("{}: {} must be non-empty", tool, key)));
  if (text::char_count(*text) > limit)
    return std::unexpected(ToolError::bad_params(fmt::format("{}: {} must be \u2264 {} chars", tool, key, limit)));
  return *text;
}

// The scope as given (a string, else "foreground"), with "screen" and "desktop" meaning the monitor.
std::string read_scope(const Json& params) {
  const std::string* given = string_member(params, "scope");
  if (!given) return "foreground";
  if (*given == "screen" || *given == "desktop") return "monitor";
  return *given;
}

std::expected<void, ToolError> check_scope(const Json& params, const std::string& scope, std::string_view tool) {
  if (scope == "foreground" || scope == "monitor") return {};
  return std::unexpected(ToolError::bad_params(
      fmt::format("{} scope must be foreground|monitor, got {}", tool, *string_member(params, "scope"))));
}

// image_path trimmed; empty counts as absent.
std::optional<std::string> read_image_path(const Json& params) {
  const std::string* given = string_member(params, "image_path");
  if (!given) return std::nullopt;
  auto trimmed = text::trim(*given);
  if (trimmed.empty()) return std::nullopt;
  return trimmed;
}

std::string debug_option(const std::optional<std::string>& path) {
  return path ? "Some(" + debug_text(*path) + ")" : std::string("None");
}

// The parameters of the three locating tools.
struct LocatingParams {
  std::string query;
  std::string scope;
  std::optional<std::string> image_path;
};

std::expected<LocatingParams, ToolError> locating_params(const Json& params, std::string_view tool) {
  auto query = required_text(params, "query", tool, 400);
  if (!query) return std::unexpected(query.error());
  LocatingParams p{std::move(*query), read_scope(params), read_image_path(params)};
  if (!p.image_path) {
    if (auto ok = check_scope(params, p.scope, tool); !ok) return std::unexpected(ok.error());
  }
  return p;
}

// What the locating tools say when a frame job fails.
struct FrameTexts {
  std::string_view tool;
  bool wrap_file_error;  // a saved image's failure as "capture failed: {}" too
};

// The frame of a locating call: the screen, or the saved image after the path guard.
kit::Task<std::expected<VisionFrame, ToolError>> load_frame(const LocatingParams& p, FrameTexts texts) {
  if (!p.image_path) {
    std::expected<VisionFrame, std::string> frame;
    // Jobs are named before they are awaited: g++ 12 mishandles temporaries inside a co_await expression.
    auto job = kit::blocking([scope = p.scope] { return capture_frame(scope); });
    try {
      frame = co_await std::move(job);
    } catch (const std::exception& e) {
      co_return std::unexpected(ToolError::internal(fmt::format("{} join: {}", texts.tool, e.what())));
    }
    if (!frame) co_return std::unexpected(ToolError::external("capture failed: " + frame.error()));
    co_return std::move(*frame);
  }
  std::expected<PreparedSavedImage, ToolError> saved = std::unexpected(ToolError::cancelled());
  // The guard, the open through the gate and the decoding all block: none of it runs on this worker.
  auto job = kit::blocking([path = *p.image_path, wrap = texts.wrap_file_error]()
                               -> std::expected<PreparedSavedImage, ToolError> {
    auto guarded = files::admit_path(path);
    if (!guarded) return std::unexpected(guarded.error());
    auto file = files::open_checked(*guarded);
    if (!file && file.error() == std::errc::no_such_file_or_directory)
      return std::unexpected(ToolError::bad_params("image_path not found: " + path_text(guarded->given)));
    auto failed = [wrap](std::string text) {
      return std::unexpected(ToolError::external(wrap ? "capture failed: " + text : std::move(text)));
    };
    if (!file) {
      const auto step = "open " + path_text(guarded->given);
      if (auto refused = files::kind_refusal(step, files::file_name_text(guarded->given), file.error()))
        return failed(refused->message());
      return failed(step + ": cannot read the file");
    }
    auto prepared = prepare_saved_image(*file, guarded->given);
    if (!prepared) return failed(std::move(prepared.error()));
    return std::move(*prepared);
  });
  try {
    saved = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::internal(fmt::format("{} load join: {}", texts.tool, e.what())));
  }
  if (!saved) co_return std::unexpected(saved.error());
  VisionFrame frame;
  frame.jpeg = std::move(saved->jpeg);
  frame.width = saved->original_width;
  frame.height = saved->original_height;
  co_return frame;
}

// Sends the body and returns the reply's text.
kit::Task<std::expected<std::string, ToolError>> reply_text(Json body) {
  auto request = gemini_request(std::move(body));
  auto reply = co_await std::move(request);
  if (!reply) co_return std::unexpected(ToolError::external(reply.error()));
  auto text = agent::brain::gemini_text(*reply);
  if (!text) co_return std::unexpected(ToolError::external(text.error()));
  co_return std::move(*text);
}

// The first object of the reply, parsed. `no_object` prefixes the preview when there is none.
std::expected<Json, ToolError> reply_object(std::string_view reply, std::string_view tool, std::string_view no_object) {
  auto slice = extract_json_object(reply);
  if (!slice)
    return std::unexpected(
        ToolError::external(fmt::format("{} non-json response: {}{}", tool, no_object, reply_preview(reply))));
  auto parsed = bounded_json::parse(*slice);
  if (!parsed)
    return std::unexpected(ToolError::external(fmt::format("{} non-json response: {}", tool, parsed.error().text)));
  return std::move(*parsed);
}

// The screenshot as sent for a question: capture, then the JPEG.
kit::Task<std::expected<PreparedImage, ToolError>> capture_prepared(std::string scope, std::string_view tool) {
  std::expected<PreparedImage, std::string> prepared;
  auto job = kit::blocking([scope]() -> std::expected<PreparedImage, std::string> {
    auto shot = screen_capture::capture_png_with_pixels(scope);
    if (!shot) return std::unexpected(shot.error());
    auto image = prepare_capture(*shot);
    if (!image) return std::unexpected(image.error().message);
    return std::move(*image);
  });
  try {
    prepared = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::internal(fmt::format("{} join: {}", tool, e.what())));
  }
  if (!prepared) co_return std::unexpected(ToolError::external("capture failed: " + prepared.error()));
  co_return std::move(*prepared);
}

// A question about the screen, as vision.see and vision.list_buttons ask it.
struct Answered {
  PreparedImage image;
  std::string answer;
  std::int64_t capture_ms = 0;
  std::int64_t total_ms = 0;
};

kit::Task<std::expected<Answered, ToolError>> ask_about_screen(std::string scope, std::string question, bool brief,
                                                               std::string_view tool, std::int64_t start) {
  auto capture = capture_prepared(std::move(scope), tool);
  auto image = co_await std::move(capture);
  if (!image) co_return std::unexpected(image.error());
  Answered a;
  a.capture_ms = since(start);
  auto asking = ask_image(std::move(question), image->jpeg, brief);
  auto answer = co_await std::move(asking);
  if (!answer) co_return std::unexpected(ToolError::external(answer.error()));
  a.total_ms = since(start);
  a.answer = std::move(*answer);
  tools_log()->info("{} done dims={}x{} payload_kb={} capture_ms={} total_ms={} answer_chars={}", tool,
                     image->width, image->height, image->jpeg.size() / 1024, a.capture_ms, a.total_ms,
                     text::char_count(a.answer));
  a.image = std::move(*image);
  co_return a;
}

Json answer_data(const Answered& a, const std::string& key, const std::string& scope) {
  return Json{{key, a.answer},
              {"image_height", a.image.height},
              {"image_width", a.image.width},
              {"latency_ms", a.total_ms},
              {"model", kVisionModel},
              {"scope", scope}};
}


// One locating request: what differs between vision.find, vision.locate and vision.locate_points.
struct LocatingAsk {
  std::string_view tool;
  std::string_view instruction;
  std::string (*prompt)(std::string_view query);
  std::string_view no_object;  // put before the reply's preview when it holds no object
  bool wrap_file_error;
};

// The parameters, the frame and the model's answer object of a locating call.
struct Located {
  LocatingParams params;
  VisionFrame frame;
  Json answer;
  std::int64_t start = 0;  // after the parameter checks
};

kit::Task<std::expected<Located, ToolError>> ask_locating(const Json& params, LocatingAsk ask) {
  auto p = locating_params(params, ask.tool);
  if (!p) co_return std::unexpected(p.error());
  Located out{std::move(*p), {}, {}, kit::clock()->steady_ms()};
  const auto& q = out.params;
  tools_log()->info("{} query=\"{}\" scope={} image_path={}", ask.tool, text::char_prefix(q.query, 80), q.scope,
                    debug_option(q.image_path));
  auto loading = load_frame(q, {ask.tool, ask.wrap_file_error});
  auto frame = co_await std::move(loading);
  if (!frame) co_return std::unexpected(frame.error());
  out.frame = std::move(*frame);
  auto asking = reply_text(locating_body(ask.instruction, ask.prompt(q.query), out.frame.jpeg));
  auto reply = co_await std::move(asking);
  if (!reply) co_return std::unexpected(reply.error());
  auto object = reply_object(*reply, ask.tool, ask.no_object);
  if (!object) co_return std::unexpected(object.error());
  out.answer = std::move(*object);
  co_return out;
}

}  // namespace

boost::asio::awaitable<ToolResult> SeeTool::call(const Json& params, tools::ToolContext&) {
  auto question = required_text(params, "question", "vision.see", 2000);
  if (!question) co_return std::unexpected(question.error());
  const std::string scope = read_scope(params);
  if (auto ok = check_scope(params, scope, "vision.see"); !ok) co_return std::unexpected(ok.error());
  const auto start = kit::clock()->steady_ms();
  tools_log()->info("vision.see scope={} question_chars={}", scope, text::char_count(*question));
  auto asking = ask_about_screen(scope, std::move(*question), true, "vision.see", start);
  auto answered = co_await std::move(asking);
  if (!answered) co_return std::unexpected(answered.error());
  co_return ToolOutput::success(fmt::format("Looked at screen and answered in {} ms.", answered->total_ms),
                                answer_data(*answered, "description", scope));
}

boost::asio::awaitable<ToolResult> ListButtonsTool::call(const Json& params, tools::ToolContext&) {
  const std::string scope = read_scope(params);
  if (auto ok = check_scope(params, scope, "vision.list_buttons"); !ok) co_return std::unexpected(ok.error());
  const auto start = kit::clock()->steady_ms();
  tools_log()->info("vision.list_buttons scope={}", scope);
  auto asking = ask_about_screen(scope, std::string(kListingQuestion), false, "vision.list_buttons", start);
  auto answered = co_await std::move(asking);
  if (!answered) co_return std::unexpected(answered.error());
  co_return ToolOutput::success(fmt::format("Enumerated screen elements in {} ms.", answered->total_ms),
                                answer_data(*answered, "elements", scope));
}

boost::asio::awaitable<ToolResult> FindTool::call(const Json& params, tools::ToolContext&) {
  auto asking = ask_locating(params, {"vision.find", kFindInstruction, find_prompt, "no JSON object found in: ", false});
  auto located = co_await std::move(asking);
  if (!located) co_return std::unexpected(located.error());
  const LocatingParams* p = &located->params;
  const VisionFrame* frame = &located->frame;
  const auto start = located->start;
  auto answer = read_find_result(located->answer);
  if (!answer) co_return std::unexpected(ToolError::external("vision.find malformed json: " + answer.error()));

  std::int32_t x = point_rule(answer->x, frame->width, frame->origin_x);
  std::int32_t y = point_rule(answer->y, frame->height, frame->origin_y);
  std::optional<SnappedElement> snapped;
  if (answer->found && !p->image_path) {
    std::optional<SnappedElement> element;
    auto job = kit::blocking([x, y] { return snap_to_element(x, y); });
    try {
      element = co_await std::move(job);
    } catch (const std::exception&) {
      // A snap that could not run leaves the model's point as it is.
    }
    if (element && std::llabs(std::int64_t{element->center_x} - x) + std::llabs(std::int64_t{element->center_y} - y) <=
                       kSnapDistance) {
      snapped = std::move(element);
      x = snapped->center_x;
      y = snapped->center_y;
    }
  }
  const auto latency = since(start);
  const std::string snapped_to = snapped ? snapped->name : std::string();
  tools_log()->info("vision.find done found={} x={} y={} snapped={} snapped_to=\"{}\" total_ms={}", answer->found, x,
                     y, snapped.has_value(), text::char_prefix(snapped_to, 40), latency);

  Json target = nullptr;
  if (snapped) {
    target = Json{{"automation_id", snapped->automation_id},
                  {"bounding_rect",
                   {{"bottom", snapped->bottom}, {"left", snapped->left}, {"right", snapped->right}, {"top", snapped->top}}},
                  {"control_type", control_type_name(snapped->control_type_id)},
                  {"control_type_id", snapped->control_type_id},
                  {"name", snapped->name},
                  {"x", snapped->center_x},
                  {"y", snapped->center_y}};
  }
  Json data{{"found", answer->found},         {"label", answer->label},       {"latency_ms", latency},
            {"model", kVisionModel},           {"reasoning", answer->reasoning}, {"snapped", snapped.has_value()},
            {"snapped_to", snapped_to},       {"target", std::move(target)},  {"x", x},
            {"y", y}};
  std::string summary = answer->found ? fmt::format("Located \"{}\" at ({}, {}){}", answer->label, x, y,
                                                    snapped ? " (UIA-snapped)" : "")
                                      : fmt::format("Element not found: \"{}\"", p->query);
  co_return ToolOutput::success(std::move(summary), std::move(data));
}

boost::asio::awaitable<ToolResult> LocateTool::call(const Json& params, tools::ToolContext&) {
  auto asking = ask_locating(params, {"vision.locate", kLocateInstruction, locate_prompt, "", false});
  auto located = co_await std::move(asking);
  if (!located) co_return std::unexpected(located.error());
  const LocatingParams* p = &located->params;
  const auto box = read_box(located->answer);
  const auto latency = since(located->start);
  if (!box) {
    tools_log()->info("vision.locate not found query=\"{}\" total_ms={}", text::char_prefix(p->query, 40), latency);
    co_return ToolOutput::success(fmt::format("Couldn't locate \"{}\".", p->query),
                                  Json{{"found", false}, {"latency_ms", latency}, {"model", kVisionModel}});
  }
  const PixelBox b = widen_box(*box, located->frame);
  tools_log()->info("vision.locate done box=({},{},{},{}) center=({},{}) total_ms={}", b.x, b.y, b.width, b.height,
                     b.cx, b.cy, latency);
  Json data{{"cx", b.cx},         {"cy", b.cy},          {"found", true},   {"height", b.height},
            {"label", p->query},  {"latency_ms", latency}, {"model", kVisionModel}, {"width", b.width},
            {"x", b.x},           {"y", b.y}};
  co_return ToolOutput::success(fmt::format("Located \"{}\" \u2014 box ({},{}) {}x{}, center ({},{}).", p->query, b.x,
                                            b.y, b.width, b.height, b.cx, b.cy),
                                std::move(data));
}

boost::asio::awaitable<ToolResult> LocatePointsTool::call(const Json& params, tools::ToolContext&) {
  auto asking = ask_locating(params, {"vision.locate_points", kPointsInstruction, points_prompt, "", true});
  auto located = co_await std::move(asking);
  if (!located) co_return std::unexpected(located.error());
  const LocatingParams* p = &located->params;
  const VisionFrame* frame = &located->frame;
  const auto points = read_points(located->answer);
  const auto latency = since(located->start);
  if (!points)
    co_return ToolOutput::success(fmt::format("Couldn't locate points for \"{}\".", p->query),
                                  Json{{"found", false}, {"latency_ms", latency}, {"model", kVisionModel}});
  Json pixels = to_screen_pixels(*points, CaptureArea{frame->origin_x, frame->origin_y, frame->width, frame->height});
  tools_log()->info("vision.locate_points done count={} total_ms={}", points->size(), latency);
  Json data{{"count", points->size()}, {"found", true},          {"label", p->query},
            {"latency_ms", latency},   {"model", kVisionModel}, {"points", std::move(pixels)}};
  co_return ToolOutput::success(fmt::format("Located {} point(s) for \"{}\".", points->size(), p->query),
                                std::move(data));
}

namespace {

// One parameter of a vision tool's declaration; every one is a string.
struct ParamDecl {
  std::string_view name;
  std::string_view description;
  bool required = false;
  bool scope_enum = false;  // ["foreground", "monitor"]
};

struct ToolDecl {
  std::string_view name;
  std::string_view description;
  std::span<const ParamDecl> params;
  bool has_required = true;  // the schema carries a `required` list, empty or not
};

constexpr std::string_view kScopeDefault = "What to capture (default \"foreground\").";

constexpr ParamDecl kSeeParams[] = {
    {"question", "What to ask about the screen. Required.", true},
    {"scope", kScopeDefault, false, true},
};
constexpr ParamDecl kFindParams[] = {
    {"query",
     "Natural-language description of the element. e.g. \"the close button on the current window\", \"the search "
     "bar\".",
     true},
    {"scope", "What to capture (default \"foreground\"). Note: returned coords are always in physical screen pixels.",
     false, true},
    {"image_path",
     "Locate the target inside this saved image FILE instead of the live screen. Coords come back in the image's own "
     "pixel space \u2014 pass them straight to image.annotate(path=<same file>). Use this for any screenshot-then-mark "
     "task so the locate and the draw use identical pixels."},
};
constexpr ParamDecl kLocateParams[] = {
    {"query",
     "What to locate. e.g. \"the small circle in the video\", \"the triangle diagram\", \"the Subscribe button\".",
     true},
    {"scope", "What to capture (default \"foreground\"). Coords come back in physical screen pixels.", false, true},
    {"image_path",
     "Locate inside this saved image FILE instead of the live screen (coords in the file's own pixels)."},
};
constexpr ParamDecl kPointsParams[] = {
    {"query",
     "The points to find, with their order. e.g. \"the 3 corners of the right triangle, clockwise from the "
     "right-angle corner\".",
     true},
    {"scope", kScopeDefault, false, true},
    {"image_path", "Locate inside this saved image FILE instead of the live screen."},
};
constexpr ParamDecl kButtonsParams[] = {
    {"scope", kScopeDefault, false, true},
};

constexpr ToolDecl kDecls[] = {
    {"vision.see",
     "Capture the current screen and ask a multimodal LLM a question about it. Returns the model's textual answer. "
     "Use for \"what's on my screen\", \"what does this dialog say\", \"is there a notification visible\" \u2014 "
     "anything that needs pixel-level understanding beyond what screen.read / screen.ocr can give (icons, charts, "
     "screenshots-in-browser, games without a11y).",
     kSeeParams},
    {"vision.find",
     "Locate a named UI element on the current screen and return its (x,y) coordinates in physical screen pixels. "
     "Uses a multimodal LLM to find the element, then snaps to the nearest UIA element under that point when one "
     "exists (more durable across layout shifts). Pair with screen.point to glide the cursor to the result, or with "
     "ui.click to click it.",
     kFindParams},
    {"vision.locate",
     "Locate something on screen and return its BOUNDING BOX in physical screen pixels: {found, x, y, width, height, "
     "cx, cy}. Use this BEFORE drawing on / circling / boxing / tracing / highlighting any on-screen content, so the "
     "mark lands exactly on the real thing. Works on ANY visible thing, including objects inside a VIDEO or a "
     "canvas/game with no accessibility info (it reads pixels). To draw around it from the returned box: draw_circle "
     "at (cx,cy) radius \u2248 max(width,height)/2; draw_rect at (x,y,width,height); a triangle's vertices inside the "
     "box. Unlike vision.find (one click point), this returns EXTENT \u2014 never guess coordinates for content "
     "already on screen.",
     kLocateParams},
    {"vision.locate_points",
     "Return the KEY POINTS of something on screen (e.g. the corners of a triangle, the ends of a line) as a list of "
     "{x,y} in physical screen pixels, in the order you describe. Use this to TRACE an existing figure: get its "
     "corners, then draw_line between consecutive points to draw over it line-by-line. Works on video/canvas content "
     "with no accessibility tree. Order matters \u2014 say e.g. \"the 3 corners of the triangle, starting at the "
     "right angle, going clockwise\".",
     kPointsParams},
    {"vision.list_buttons",
     "Enumerate every clickable element on the current screen \u2014 buttons, links, tabs, menu items \u2014 with "
     "their EXACT visible text. Use this BEFORE telling the user to click something, when the OCR excerpt in your "
     "context doesn't already contain the label you want to reference. Returns a verbatim list, not a paraphrase. "
     "Strongly preferred over freelancing button names from memory.",
     kButtonsParams, false},
};

tools::ToolSpec spec_of(const ToolDecl& d) {
  Json properties = Json::object();
  Json required = Json::array();
  for (const auto& p : d.params) {
    Json prop{{"description", p.description}, {"type", "string"}};
    if (p.scope_enum) prop["enum"] = Json::array({"foreground", "monitor"});
    properties[std::string(p.name)] = std::move(prop);
    if (p.required) required.push_back(p.name);
  }
  Json schema{{"properties", std::move(properties)}, {"type", "object"}};
  if (d.has_required) schema["required"] = std::move(required);
  return tools::ToolSpec{std::string(d.name), std::string(d.description), std::move(schema), false};
}

}  // namespace

std::vector<tools::ToolSpec> specs() {
  std::vector<tools::ToolSpec> out;
  for (const auto& d : kDecls) out.push_back(spec_of(d));
  return out;
}

void register_tools(tools::ToolRegistry& registry) {
  auto all = specs();
  tools::register_(registry, std::make_shared<SeeTool>(std::move(all[0])));
  tools::register_(registry, std::make_shared<FindTool>(std::move(all[1])));
  tools::register_(registry, std::make_shared<LocateTool>(std::move(all[2])));
  tools::register_(registry, std::make_shared<LocatePointsTool>(std::move(all[3])));
  tools::register_(registry, std::make_shared<ListButtonsTool>(std::move(all[4])));
}

}  // namespace ostrel::actuator::vision
