#include "daemon/tools/memory/ambient.hpp"

#include <limits>

#include <fmt/format.h>

#include "core/ambient/event.hpp"
#include "core/ambient/summarize.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"

namespace ostrel::actuator {

using tools::Json;

std::expected<ClampedArg, std::string> u64_arg(const Json& args, std::string_view key, std::uint32_t def,
                                               std::uint32_t max) {
  auto n = memory::requested_number(args, "ambient.recall", key, def, max);
  if (!n) return std::unexpected(n.error());
  auto used = std::min(*n, max);
  if (key == "limit" && used == 0) used = 1;
  return ClampedArg{used, *n, used != *n};
}

namespace ambient {

namespace {

const char* plural(std::uint64_t n) { return n == 1 ? "" : "s"; }

std::int64_t now_or_zero() { return std::max<std::int64_t>(kit::now_ms(), 0); }

std::int64_t minutes_before(std::int64_t now, std::uint64_t minutes) {
  // Saturates instead of overflowing for absurd minute counts.
  if (minutes > static_cast<std::uint64_t>(now / 60'000)) return 0;
  return now - static_cast<std::int64_t>(minutes) * 60'000;
}

tools::ToolResult bad(std::string m) { return std::unexpected(tools::ToolError::bad_params(std::move(m))); }

// The kind filter: none when absent or null; each known tag once, in order of first appearance.
std::expected<std::optional<std::vector<std::string>>, std::string> kind_filter(const Json& params) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find("kinds");
  if (it == params.end() || it->is_null()) return std::nullopt;
  if (!it->is_array()) return std::unexpected(std::string("ambient.recall: kinds must be an array"));
  std::vector<std::string> tags;
  for (const auto& k : *it) {
    if (!k.is_string()) return std::unexpected(std::string("ambient.recall: kinds entries must be strings"));
    const auto& s = k.get_ref<const std::string&>();
    if (!::ostrel::ambient::is_kind_tag(s)) {
      std::string allowed;
      for (auto t : ::ostrel::ambient::kKindTags) {
        if (!allowed.empty()) allowed += ", ";
        allowed += t;
      }
      return std::unexpected(fmt::format("ambient.recall: unknown kind {}. Allowed: {}",
                                         Json(s).dump(-1, ' ', false, Json::error_handler_t::replace), allowed));
    }
    if (std::find(tags.begin(), tags.end(), s) == tags.end()) tags.push_back(s);
  }
  return tags;
}

}  // namespace

AmbientRecallTool::AmbientRecallTool(tools::ToolSpec spec, world_model::StoreHandle store)
    : Tool(std::move(spec)), store_(std::move(store)) {}

boost::asio::awaitable<tools::ToolResult> AmbientRecallTool::call(const Json& params, tools::ToolContext&) {
  auto minutes = u64_arg(params, "minutes_ago", 60, 1440);
  if (!minutes) co_return bad(minutes.error());
  auto limit = u64_arg(params, "limit", 40, 200);
  if (!limit) co_return bad(limit.error());
  auto filter = kind_filter(params);
  if (!filter) co_return bad(filter.error());

  const auto to_ms = now_or_zero();
  const auto from_ms = minutes_before(to_ms, minutes->value);
  std::string shown = "*";
  if (*filter) shown = fmt::format("{}", fmt::join(**filter, ","));
  auto logger = log::get("ostrel::ambient");
  logger->info("ambient.recall window={}..{} limit={} kinds={}", from_ms, to_ms, limit->value, shown);

  // Bound before the await: g++ 12 destroys a by-value argument twice when the call stands inside co_await.
  auto query = store_->query_ambient(from_ms, to_ms, *filter, limit->value);
  auto rows = co_await std::move(query);
  if (!rows) co_return std::unexpected(tools::ToolError::external(fmt::format("read ambient: {}", rows.error().chain())));

  Json events = Json::array();
  for (const auto& row : *rows) {
    auto ev = ::ostrel::ambient::AmbientEvent::deserialize(row.payload);
    if (ev) {
      events.push_back(ev->to_value());
    } else {
      events.push_back({{"kind", {{"_corrupt", true}, {"type", row.kind}}}, {"ts_ms", row.ts_ms}});
    }
  }
  const auto n = rows->size();
  logger->info("ambient.recall: returned {} event{}", n, plural(n));
  const auto m = minutes->value;
  std::string summary = n == 0 ? fmt::format("No ambient events in the last {} minute{}.", m, plural(m))
                               : fmt::format("Recalled {} event{} from the last {} minute{}.", n, plural(n), m, plural(m));
  Json data{{"events", std::move(events)},
            {"from_ms", from_ms},
            {"requested_clamped", {{"limit", memory::clamped_json(*limit)}, {"minutes_ago", memory::clamped_json(*minutes)}}},
            {"to_ms", to_ms}};
  co_return tools::ToolOutput::success(std::move(summary), std::move(data));
}

AmbientSummaryTool::AmbientSummaryTool(tools::ToolSpec spec, world_model::StoreHandle store)
    : Tool(std::move(spec)), store_(std::move(store)) {}

boost::asio::awaitable<tools::ToolResult> AmbientSummaryTool::call(const Json& params, tools::ToolContext&) {
  constexpr std::uint32_t kMaxEvents = 500;
  auto minutes = u64_arg(params, "minutes_ago", 60, 1440);
  if (!minutes) co_return bad(minutes.error());
  const auto to_ms = now_or_zero();
  const auto from_ms = minutes_before(to_ms, minutes->value);
  auto logger = log::get("ostrel::ambient");
  logger->info("ambient.summary window={}..{} (last {} min)", from_ms, to_ms, minutes->value);

  auto query = store_->query_ambient(from_ms, to_ms, std::nullopt, kMaxEvents);
  auto rows = co_await std::move(query);
  if (!rows) co_return std::unexpected(tools::ToolError::external(fmt::format("read ambient: {}", rows.error().chain())));
  std::vector<::ostrel::ambient::AmbientEvent> events;
  events.reserve(rows->size());
  for (const auto& row : *rows) {
    if (auto ev = ::ostrel::ambient::AmbientEvent::deserialize(row.payload)) events.push_back(std::move(*ev));
  }
  auto digest = ::ostrel::ambient::summarize::digest(events, static_cast<std::uint64_t>(to_ms));
  // The limit keeps the newest events: once it is reached, the digest covers only the stretch since the oldest
  // of them, and says so, so that a part of the window is not told as the whole.
  const bool limited = rows->size() >= kMaxEvents;
  digest["event_limit_reached"] = limited;
  digest["covers_from_ms"] = limited ? rows->back().ts_ms : from_ms;
  digest["covers_to_ms"] = to_ms;
  const auto apps = digest["apps"].size();
  logger->info("ambient.summary: apps={} hosts={} tools={} notes={}", apps, digest["clipboard_hosts"].size(),
               digest["tools"].size(), digest["notes_added"].get<std::uint64_t>());
  const auto n = events.size();
  const auto m = minutes->value;
  std::string summary = n == 0 ? fmt::format("No ambient activity in the last {} minute{}.", m, plural(m))
                               : fmt::format("Summarised {} event{} across {} app{}.", n, plural(n), apps, plural(apps));
  co_return tools::ToolOutput::success(std::move(summary), std::move(digest));
}

AmbientPurgeTool::AmbientPurgeTool(tools::ToolSpec spec, world_model::StoreHandle store)
    : Tool(std::move(spec)), store_(std::move(store)) {}

boost::asio::awaitable<tools::ToolResult> AmbientPurgeTool::call(const Json& params, tools::ToolContext&) {
  std::optional<std::uint64_t> minutes;
  if (params.is_object()) {
    if (auto it = params.find("older_than_minutes"); it != params.end() && !it->is_null()) {
      const auto& v = *it;
      if (v.is_number_unsigned() && v.get<std::uint64_t>() <= std::numeric_limits<std::int64_t>::max()) {
        minutes = v.get<std::uint64_t>();
      } else if (v.is_number_integer() && !v.is_number_unsigned()) {
        co_return bad("ambient.purge: older_than_minutes must be non-negative");
      } else if (v.is_number()) {
        co_return bad("ambient.purge: older_than_minutes must be an integer");
      } else {
        co_return bad("ambient.purge: older_than_minutes must be a number");
      }
    }
  }
  std::optional<std::int64_t> cutoff;
  if (minutes) cutoff = minutes_before(now_or_zero(), *minutes);
  auto shown = [](const auto& o) { return o ? fmt::format("Some({})", *o) : std::string("None"); };
  log::get("ostrel::ambient")->info("ambient.purge older_than_minutes={} cutoff_ms={}", shown(minutes), shown(cutoff));

  auto removed = co_await store_->purge_ambient(cutoff);
  if (!removed) co_return std::unexpected(tools::ToolError::external(fmt::format("purge ambient: {}", removed.error().chain())));
  const auto n = *removed;
  std::string summary;
  if (minutes) {
    const auto m = *minutes;
    summary = n > 0 ? fmt::format("Purged {} ambient event{} older than {} minute{}.", n, plural(n), m, plural(m))
                    : fmt::format("No ambient events older than {} minute{} to purge.", m, plural(m));
  } else {
    summary = n > 0 ? fmt::format("Purged {} ambient event{} (all history).", n, plural(n))
                    : std::string("No ambient events to purge.");
  }
  Json data{{"older_than_minutes", minutes ? Json(*minutes) : Json(nullptr)}, {"removed", n}};
  co_return tools::ToolOutput::success(std::move(summary), std::move(data));
}

}  // namespace ambient
}  // namespace ostrel::actuator
