#include "daemon/tools/screen/screen_point.hpp"

#include <algorithm>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/hud/hud.hpp"
#include "daemon/hud/pointer.hpp"
#include "daemon/tools/desktop/cursor.hpp"
#include "daemon/senses/motor.hpp"

namespace ostrel::actuator::screen_point {
namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

constexpr std::uint32_t kGlideMs = 260;
constexpr std::size_t kLabelChars = 60;
constexpr std::size_t kNarrationChars = 600;

// A JSON integer within the signed 64-bit range, as given (no narrowing before the bounds check).
std::optional<std::int64_t> integer_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end()) return std::nullopt;
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return std::nullopt;
}

// The first `n` characters (Unicode scalar values) of a string parameter; empty otherwise.
std::string chars_param(const Json& params, const char* key, std::size_t n) {
  if (!params.is_object()) return {};
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return {};
  return std::string(text::char_prefix(it->get_ref<const std::string&>(), n));
}

// The point must lie on the virtual screen, as for the pointer tools; checked as given, before any narrowing.
std::optional<std::string> outside_bounds(std::string_view tool, std::int64_t x, std::int64_t y) {
  auto on = cursor::check_point_on_screen(x, y);
  if (on) return std::nullopt;
  return fmt::format("{}: {}", tool, on.error().message());
}

platform::ScreenPoint pointer_now() {
  auto at = platform::input()->cursor_pos();
  return at.value_or(platform::ScreenPoint{0, 0});
}

std::int64_t since(std::int64_t start) { return std::max<std::int64_t>(kit::clock()->steady_ms() - start, 0); }

}  // namespace

boost::asio::awaitable<ToolResult> PointTool::call(const Json& params, tools::ToolContext& ctx) {
  auto x = integer_param(params, "x");
  if (!x) co_return std::unexpected(ToolError::bad_params("screen.point requires integer x"));
  auto y = integer_param(params, "y");
  if (!y) co_return std::unexpected(ToolError::bad_params("screen.point requires integer y"));
  const std::string label = chars_param(params, "label", kLabelChars);
  std::optional<std::int64_t> dwell;
  if (params.is_object()) {
    if (auto it = params.find("dwell_ms"); it != params.end() && !it->is_null()) {
      dwell = integer_param(params, "dwell_ms");
      if (!dwell) co_return std::unexpected(ToolError::bad_params("screen.point: dwell_ms must be an integer"));
      if (*dwell < 100 || *dwell > 60000)
        co_return std::unexpected(ToolError::bad_params(
            fmt::format("screen.point: dwell_ms must be in [{}, {}], got {}", 100, 60000, *dwell)));
    }
  }
  if (auto out = outside_bounds("screen.point", *x, *y)) co_return std::unexpected(ToolError::bad_params(*out));
  const auto tx = static_cast<std::int32_t>(*x), ty = static_cast<std::int32_t>(*y);
  const auto start = kit::clock()->steady_ms();
  const auto from = pointer_now();
  auto log = log::get("ostrel::actuator::screen::point");
  log->info("screen.point real-cursor move ({},{})->({},{}) label_chars={} dwell_ms={}", from.x, from.y, tx, ty,
            text::char_count(label), dwell ? fmt::format("Some({})", *dwell) : std::string("None"));
  motor::MotorResult glided;
  auto job = kit::blocking([tx, ty, cancel = ctx.cancel] { return motor::glide_to(tx, ty, true, kGlideMs, cancel); });
  try {
    glided = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::internal(fmt::format("screen.point join: {}", e.what())));
  }
  if (!glided) co_return std::unexpected(ToolError::external(glided.error().text));
  const auto latency = since(start);
  log->info("screen.point done total_ms={} (real cursor moved)", latency);
  Json data{{"dwell_ms", dwell ? Json(*dwell) : Json(nullptr)},
            {"from_x", from.x},
            {"from_y", from.y},
            {"label", label},
            {"latency_ms", latency},
            {"real_cursor_moved", true},
            {"requested_x", tx},
            {"requested_y", ty},
            {"x", tx},
            {"y", ty}};
  co_return ToolOutput::success(label.empty() ? fmt::format("Moved the cursor to ({}, {}).", tx, ty)
                                              : fmt::format("Moved the cursor to \"{}\" at ({}, {}).", label, tx, ty),
                                std::move(data));
}

boost::asio::awaitable<ToolResult> ParkTool::call(const Json& params, tools::ToolContext&) {
  auto x = integer_param(params, "x");
  if (!x) co_return std::unexpected(ToolError::bad_params("screen.point.park requires integer x"));
  auto y = integer_param(params, "y");
  if (!y) co_return std::unexpected(ToolError::bad_params("screen.point.park requires integer y"));
  const std::string label = chars_param(params, "label", kLabelChars);
  const std::string narration = chars_param(params, "narration", kNarrationChars);
  if (auto out = outside_bounds("screen.point.park", *x, *y)) co_return std::unexpected(ToolError::bad_params(*out));
  const auto tx = static_cast<std::int32_t>(*x), ty = static_cast<std::int32_t>(*y);
  const auto start = kit::clock()->steady_ms();
  const auto from = pointer_now();

  const auto settings = settings::load();
  auto point_log = log::get("ostrel::actuator::screen::point");
  hud::pointer::SpriteStyle style;
  if (auto fill = hud::pointer::parse_color(settings->pointer_sprite_color)) {
    style.fill = *fill;
  } else {
    point_log->warn("pointer_sprite_color {:?} is not #RRGGBB; using the default #1A1814", settings->pointer_sprite_color);
    style.fill = {0x1A, 0x18, 0x14};
  }
  if (auto outline = hud::pointer::parse_color(settings->pointer_sprite_outline_color)) {
    style.outline = *outline;
  } else {
    point_log->warn("pointer_sprite_outline_color {:?} is not #RRGGBB; using the default #F4EFE6",
                    settings->pointer_sprite_outline_color);
    style.outline = {0xF4, 0xEF, 0xE6};
  }
  style.size_px = std::clamp<std::uint32_t>(settings->pointer_sprite_size_px, 12, 96);

  auto park_log = log::get("ostrel::actuator::screen::point::park");
  park_log->info("park start ({},{})->({},{}) label_chars={} narration_chars={}", from.x, from.y, tx, ty,
                 text::char_count(label), text::char_count(narration));
  const auto id = hud::pointer::spawn_sprite(from.x, from.y, tx, ty, label, style);
  const auto latency = since(start);
  park_log->info("park done session_id={} total_ms={}", id, latency);
  Json data{{"from_x", from.x},   {"from_y", from.y},         {"label", label},
            {"latency_ms", latency}, {"narration", narration}, {"real_cursor_moved", false},
            {"session_id", std::to_string(id)}, {"x", tx}, {"y", ty}};
  co_return ToolOutput::success(
      label.empty() ? fmt::format("Parked pointer at ({}, {}); session_id={}.", tx, ty, id)
                    : fmt::format("Parked pointer at \"{}\" ({}, {}); session_id={}.", label, tx, ty, id),
      std::move(data));
}

boost::asio::awaitable<ToolResult> DismissTool::call(const Json& params, tools::ToolContext&) {
  auto log = log::get("ostrel::actuator::screen::point::dismiss");
  const bool all_true = params.is_object() && params.contains("all") && params["all"].is_boolean() && params["all"].get<bool>();
  const bool one = params.is_object() && params.contains("session_id") && params["session_id"].is_string() && !all_true;
  if (one) {
    const auto& text = params["session_id"].get_ref<const std::string&>();
    std::string_view digits = text;
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    std::uint64_t id = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        !std::ranges::all_of(digits, [](char c) { return c >= '0' && c <= '9'; }))
      co_return std::unexpected(
          ToolError::bad_params(fmt::format("screen.point.dismiss: session_id {:?} is not a u64", text)));
    const auto start = kit::clock()->steady_ms();
    const bool found = hud::pointer::dismiss(id);
    const auto latency = since(start);
    log->info("dismiss session_id={} found={} latency_ms={}", id, found, latency);
    Json data{{"found", found}, {"latency_ms", latency}, {"session_id", text}};
    co_return ToolOutput::success(found ? fmt::format("Dismissed parked sprite {}.", id)
                                        : fmt::format("No parked sprite with id {} (already gone).", id),
                                  std::move(data));
  }
  const auto count = hud::pointer::dismiss_all();
  log->info("dismiss all parked sprites: {}", count);
  Json data{{"all", true}, {"dismissed", count}};
  co_return ToolOutput::success(
      count > 0 ? fmt::format("Dismissed all {} parked sprite(s).", count) : std::string("No parked sprites to dismiss."),
      std::move(data));
}

}  // namespace ostrel::actuator::screen_point
