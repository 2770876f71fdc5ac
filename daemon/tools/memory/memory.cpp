#include "daemon/tools/memory/memory.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"

namespace ostrel::actuator::memory {

using tools::Json;

std::expected<std::uint32_t, std::string> requested_number(const Json& args, std::string_view tool,
                                                           std::string_view name, std::uint32_t def,
                                                           std::uint32_t max) {
  if (!args.is_object()) return def;
  auto it = args.find(name);
  if (it == args.end() || it->is_null()) return def;
  const Json& v = *it;
  constexpr auto kU32Max = std::numeric_limits<std::uint32_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<std::uint64_t>();
    return n <= kU32Max ? static_cast<std::uint32_t>(n) : max;
  }
  if (v.is_number_integer()) {
    return std::unexpected(fmt::format("{}: {} must be non-negative; got {}", tool, name, v.get<std::int64_t>()));
  }
  if (v.is_number_float()) {
    double x = v.get<double>();
    if (!std::isfinite(x) || x < 0) {
      return std::unexpected(fmt::format("{}: {} must be a finite non-negative number; got {}", tool, name, x));
    }
    double whole = std::trunc(x);
    return whole >= static_cast<double>(max) ? max : static_cast<std::uint32_t>(whole);
  }
  return std::unexpected(fmt::format("{}: {} must be a number; got {}", tool, name,
                                     v.dump(-1, ' ', false, Json::error_handler_t::replace)));
}

std::expected<ClampedArg, std::string> clamped_arg(const Json& args, std::string_view name, std::uint32_t def,
                                                   std::uint32_t max) {
  auto n = requested_number(args, "memory.recall", name, def, max);
  if (!n) return std::unexpected(n.error());
  return ClampedArg{std::min(*n, max), *n, *n > max};
}

Json clamped_json(const ClampedArg& arg) {
  return Json{{"clamped", arg.clamped}, {"original", arg.original}, {"value", arg.value}};
}

std::string clip_preview(std::string_view text) {
  constexpr std::size_t kMaxChars = 80;
  if (text::char_count(text) <= kMaxChars) return std::string(text);
  return std::string(text::char_prefix(text, kMaxChars - 1)) + "\u2026";
}

namespace {

std::string age_label(std::uint64_t age_ms) {
  if (age_ms < 60'000) return fmt::format("{}s ago", age_ms / 1000);
  if (age_ms < 3'600'000) return fmt::format("{}m ago", age_ms / 60'000);
  auto h = age_ms / 3'600'000;
  auto m = (age_ms % 3'600'000) / 60'000;
  return m == 0 ? fmt::format("{}h ago", h) : fmt::format("{}h{}m ago", h, m);
}

// The address without its query and fragment, so that no token in them reaches the model's context.
std::string url_preview(std::string_view url) {
  auto trimmed = text::trim(url);
  auto cut = trimmed.find_first_of("?#");
  if (cut == std::string::npos) return clip_preview(trimmed);
  return clip_preview(trimmed.substr(0, cut) + " (\u2026)");
}

std::string clock_text(std::int64_t ms) {
  return fmt::format("{:02}:{:02}", (ms / 3'600'000) % 24, (ms / 60'000) % 60);
}

Json entry(const world_model::SnapshotRow& row, std::int64_t now_ms) {
  auto snap = world_model::from_json_text<world_model::Snapshot>(row.payload).value_or(world_model::Snapshot{});
  const auto taken = static_cast<std::int64_t>(std::min<std::uint64_t>(row.taken_ms, std::numeric_limits<std::int64_t>::max()));
  const std::uint64_t age_ms = now_ms > taken ? static_cast<std::uint64_t>(now_ms - taken) : 0;
  Json tabs = Json::array();
  for (std::size_t i = 0; i < snap.tabs.size() && i < 5; ++i) {
    tabs.push_back({{"title", clip_preview(snap.tabs[i].title)}, {"url", url_preview(snap.tabs[i].url)}});
  }
  Json fg = nullptr;
  if (snap.foreground) fg = fmt::format("{} ({})", snap.foreground->process_name, world_model::to_text(snap.foreground->kind));
  Json last = nullptr;
  if (snap.last_action) {
    const auto& r = snap.last_action->result;
    bool ok = r.is_object() && r.contains("ok") && r["ok"].is_boolean() && r["ok"].get<bool>();
    last = fmt::format("{} \u2192 {}", snap.last_action->intent, ok ? "ok" : "fail");
  }
  return Json{{"label", age_label(age_ms)},
              {"taken_ms", row.taken_ms},
              {"ago_seconds", age_ms / 1000},
              {"foreground", std::move(fg)},
              {"tabs_preview", std::move(tabs)},
              {"tabs_total", snap.tabs.size()},
              {"last_action", std::move(last)},
              {"recent_file", snap.file ? Json(snap.file->name) : Json(nullptr)}};
}

}  // namespace

MemoryRecallTool::MemoryRecallTool(tools::ToolSpec spec, world_model::StoreHandle store)
    : Tool(std::move(spec)), store_(std::move(store)) {}

boost::asio::awaitable<tools::ToolResult> MemoryRecallTool::call(const Json& params, tools::ToolContext&) {
  ClampedArg args[3];
  const std::tuple<std::string_view, std::uint32_t, std::uint32_t> specs[3] = {
      {"minutes_ago", 5, 60}, {"minutes_window", 10, 60}, {"limit", 12, 50}};
  for (int i = 0; i < 3; ++i) {
    auto [name, def, max] = specs[i];
    auto a = clamped_arg(params, name, def, max);
    if (!a) co_return std::unexpected(tools::ToolError::bad_params(a.error()));
    args[i] = *a;
  }
  const auto& [ago, window, limit] = args;

  const std::int64_t now = std::max<std::int64_t>(kit::now_ms(), 0);
  const std::int64_t centre = std::max<std::int64_t>(now - std::int64_t{ago.value} * 60'000, 0);
  const std::int64_t half = std::int64_t{window.value} * 30'000;
  const std::int64_t from_ms = std::max<std::int64_t>(centre - half, 0);
  const std::int64_t to_ms = std::min(centre + half, now);

  auto logger = log::get("ostrel::memory");
  logger->info("memory.recall window={}..{} limit={}", from_ms, to_ms, limit.value);
  auto rows = co_await store_->query_snapshots(from_ms, to_ms, limit.value);
  if (!rows) co_return std::unexpected(tools::ToolError::external(fmt::format("read snapshots: {}", rows.error().chain())));

  Json entries = Json::array();
  for (const auto& row : *rows) entries.push_back(entry(row, now));
  logger->info("memory.recall: returned {} snapshot(s)", rows->size());

  const auto n = rows->size();
  std::string summary =
      n == 0 ? fmt::format("No snapshots in the {}\u2013{} window (the local history goes back at most 60 minutes).",
                           clock_text(from_ms), clock_text(to_ms))
             : fmt::format("Recalled {} snapshot{} from {} to {}.", n, n == 1 ? "" : "s", clock_text(from_ms),
                           clock_text(to_ms));
  Json data{{"snapshots", std::move(entries)},
            {"from_ms", from_ms},
            {"to_ms", to_ms},
            {"requested_clamped",
             {{"minutes_ago", clamped_json(ago)}, {"minutes_window", clamped_json(window)}, {"limit", clamped_json(limit)}}}};
  co_return tools::ToolOutput::success(std::move(summary), std::move(data));
}

}  // namespace ostrel::actuator::memory
