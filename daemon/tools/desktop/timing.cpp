#include "daemon/tools/desktop/timing.hpp"

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/utc_time.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/tools/desktop_text.hpp"

namespace ostrel::actuator::timing {

kit::OnceSlot<hud::IndicatorHandle>& TIMER_HUD = *new kit::OnceSlot<hud::IndicatorHandle>;

namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;

std::shared_ptr<spdlog::logger> timing_log() { return log::get("ostrel::actuator::timing"); }

// The cancel signal: time.cancel sets the flag and wakes the task, as the entry's alarm wakes it when due.
struct Signal {
  std::shared_ptr<kit::Notify> wake = kit::Notify::make();
  std::atomic<bool> cancelled{false};
};

struct TimerEntry {
  std::string label;
  const char* kind;
  std::shared_ptr<Signal> cancel;
  std::uint64_t id;
  std::uint64_t due;
};

// Process-wide and never destroyed: entry tasks may outlive everything else.
struct Store {
  std::mutex mu;
  std::unordered_map<std::uint64_t, TimerEntry> entries;
};
Store& TIMER_STORE() {
  static auto& s = *new Store;
  return s;
}
std::atomic<std::uint64_t>& NEXT_TIMER_ID() {
  static auto& n = *new std::atomic<std::uint64_t>(1);
  return n;
}
std::atomic<std::uint32_t>& TIMERS_IN_FLIGHT() {
  static auto& n = *new std::atomic<std::uint32_t>(0);
  return n;
}

std::uint64_t now_secs() {
  const auto ms = kit::clock()->now_ms();
  return ms > 0 ? static_cast<std::uint64_t>(ms / 1000) : 0;
}
std::uint64_t now_ticks() {
  const auto ms = kit::clock()->now_ms();
  return static_cast<std::uint64_t>(ms * 10000 + 116444736000000000LL);
}

void post(const std::shared_ptr<hud::IndicatorHandle>& hud, hud::HudState state) {
  hud::direct2d::post_state(*hud, std::move(state));
}

kit::Task<void> alert_task(std::string alert, std::shared_ptr<Signal> signal, std::uint64_t seconds, std::uint64_t id) {
  auto ex = co_await kit::asio::this_coro::executor;
  auto alarm = kit::clock()->start_alarm(ex, std::chrono::seconds(seconds), [signal] { signal->wake->notify(); });
  co_await signal->wake->wait();
  alarm->cancel();
  {
    auto& store = TIMER_STORE();
    std::lock_guard lock(store.mu);
    store.entries.erase(id);
  }
  if (signal->cancelled.load()) {
    timing_log()->info("alert cancelled id={}: {}", id, alert);
  } else {
    timing_log()->info("alert fired id={}: {}", id, alert);
    const std::string line = fmt::format("\n[Ostrel] {}\n\a", console_text(alert));
    (void)std::fwrite(line.data(), 1, line.size(), stdout);
    (void)std::fflush(stdout);
    if (auto hud = TIMER_HUD.get()) {
      post(hud, hud::HudState::notice(alert));
      auto clock = kit::clock();
      co_await clock->sleep(std::chrono::milliseconds(kNoticeMs));
      post(hud, hud::HudState::idle());
    } else {
      timing_log()->warn("alert fired but no HUD installed \u2014 banner skipped");
    }
  }
  TIMERS_IN_FLIGHT().fetch_sub(1);
}

std::string fire_at_utc(std::int64_t seconds) {
  return format_utc(now_ticks() + static_cast<std::uint64_t>(seconds) * 10000000ULL);
}

// A trimmed string parameter; none when absent, not a string or blank.
std::optional<std::string> trimmed(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  auto t = text::trim(it->get_ref<const std::string&>());
  if (t.empty()) return std::nullopt;
  return t;
}

}  // namespace

std::expected<std::uint64_t, ToolError> schedule(std::uint64_t seconds, std::string alert, const char* kind,
                                                 std::string label) {
  if (TIMERS_IN_FLIGHT().fetch_add(1) >= kMaxInFlight) {
    TIMERS_IN_FLIGHT().fetch_sub(1);
    return std::unexpected(
        ToolError::external(fmt::format("Too many reminders/timers in flight ({}); cancel some first.", kMaxInFlight)));
  }
  const std::uint64_t id = NEXT_TIMER_ID().fetch_add(1);
  auto signal = std::make_shared<Signal>();
  const std::uint64_t due = now_secs() + seconds;
  {
    auto& store = TIMER_STORE();
    std::lock_guard lock(store.mu);
    store.entries.insert_or_assign(id, TimerEntry{std::move(label), kind, signal, id, due});
  }
  kit::spawn(alert_task(std::move(alert), std::move(signal), seconds, id));
  return id;
}

std::expected<std::int64_t, ToolError> seconds_arg(const Json& params) {
  const Json* v = nullptr;
  if (params.is_object())
    if (auto it = params.find("seconds"); it != params.end()) v = &*it;
  std::int64_t s = 0;
  if (v && v->is_number_unsigned() && v->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX)) {
    s = static_cast<std::int64_t>(v->get<std::uint64_t>());
  } else if (v && v->is_number_integer() && !v->is_number_unsigned()) {
    s = v->get<std::int64_t>();
  } else {
    return std::unexpected(ToolError::bad_params("seconds must be an integer"));
  }
  if (s < 1) return std::unexpected(ToolError::bad_params(fmt::format("seconds must be >= {}", 1)));
  if (s > kMaxSeconds) return std::unexpected(ToolError::bad_params(fmt::format("seconds must be <= {} (24 h)", kMaxSeconds)));
  return s;
}

std::string format_utc(std::uint64_t ticks) {
  const std::uint64_t epoch = 116444736000000000ULL;
  const std::int64_t secs = ticks < epoch ? 0 : static_cast<std::int64_t>((ticks - epoch) / 10000000ULL);
  const auto t = kit::utc_time(secs);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", t.year, t.month, t.day, t.hour, t.minute, t.second);
}

std::string remaining_text(std::int64_t d) {
  const std::int64_t s = std::max<std::int64_t>(d, 0);
  if (d < 60) return fmt::format("{}s left", s);
  if (d < 3600) return s % 60 != 0 ? fmt::format("{}m {}s left", s / 60, s % 60) : fmt::format("{}m left", s / 60);
  return (s / 60) % 60 != 0 ? fmt::format("{}h {}m left", s / 3600, (s / 60) % 60) : fmt::format("{}h left", s / 3600);
}

bool label_matches(std::string_view label, std::string_view needle_lower) {
  return ascii_lower(label).find(needle_lower) != std::string::npos;
}

std::string console_text(std::string_view alert) { return log::console_line(alert); }

std::uint32_t in_flight() { return TIMERS_IN_FLIGHT().load(); }

void reset_for_tests() {
  auto& store = TIMER_STORE();
  std::lock_guard lock(store.mu);
  store.entries.clear();
  NEXT_TIMER_ID().store(1);
}

boost::asio::awaitable<tools::ToolResult> TimerTool::call(const Json& params, tools::ToolContext&) {
  log::get("ostrel::actuator")->debug("time.timer");
  auto seconds = seconds_arg(params);
  if (!seconds) co_return std::unexpected(seconds.error());
  std::string label = trimmed(params, "label").value_or("Timer done");
  auto id = schedule(static_cast<std::uint64_t>(*seconds), label, "timer", label);
  if (!id) co_return std::unexpected(id.error());
  Json data = {{"fire_at_utc", fire_at_utc(*seconds)}, {"id", *id}, {"label", label}, {"seconds", *seconds}};
  co_return ToolOutput::success(fmt::format("Timer running for {}s (id {}).", *seconds, *id), std::move(data));
}

boost::asio::awaitable<tools::ToolResult> RemindTool::call(const Json& params, tools::ToolContext&) {
  log::get("ostrel::actuator")->debug("time.remind");
  auto it = params.is_object() ? params.find("text") : params.end();
  if (!params.is_object() || it == params.end() || !it->is_string())
    co_return std::unexpected(ToolError::bad_params("time.remind requires text"));
  std::string text = text::trim(it->get_ref<const std::string&>());
  if (text.empty()) co_return std::unexpected(ToolError::bad_params("time.remind text is empty"));
  auto seconds = seconds_arg(params);
  if (!seconds) co_return std::unexpected(seconds.error());
  auto id = schedule(static_cast<std::uint64_t>(*seconds), fmt::format("Reminder: {}", text), "remind", text);
  if (!id) co_return std::unexpected(id.error());
  Json data = {{"fire_at_utc", fire_at_utc(*seconds)}, {"id", *id}, {"seconds", *seconds}, {"text", text}};
  co_return ToolOutput::success(fmt::format("Reminder set for {}s from now (id {}).", *seconds, *id), std::move(data));
}

boost::asio::awaitable<tools::ToolResult> ListTool::call(const Json&, tools::ToolContext&) {
  log::get("ostrel::actuator")->debug("time.list");
  const auto now = static_cast<std::int64_t>(now_secs());
  std::vector<TimerEntry> copies;
  {
    auto& store = TIMER_STORE();
    std::lock_guard lock(store.mu);
    copies.reserve(store.entries.size());
    for (const auto& [id, e] : store.entries) copies.push_back(e);
  }
  std::sort(copies.begin(), copies.end(), [](const TimerEntry& a, const TimerEntry& b) { return a.due < b.due; });
  Json rows = Json::array();
  std::vector<std::string> shown;
  for (const auto& e : copies) {
    const std::int64_t d = static_cast<std::int64_t>(e.due) - now;
    rows.push_back({{"fires_at_utc", format_utc(e.due * 10000000ULL + 116444736000000000ULL)},
                    {"fires_in_seconds", std::max<std::int64_t>(d, 0)},
                    {"id", e.id},
                    {"kind", e.kind},
                    {"label", e.label}});
    if (shown.size() < 3) shown.push_back(fmt::format("{}#{} ({}, {})", e.kind, e.id, e.label, remaining_text(d)));
  }
  timing_log()->info("time.list count={}", copies.size());
  std::string summary = "No timers or reminders pending.";
  if (!copies.empty()) {
    const std::string more = copies.size() > 3 ? fmt::format(", +{} more", copies.size() - 3) : std::string();
    summary = fmt::format("{} pending: {}{}.", copies.size(), fmt::join(shown, ", "), more);
  }
  Json data = {{"count", copies.size()}, {"timers", std::move(rows)}};
  co_return ToolOutput::success(std::move(summary), std::move(data));
}

boost::asio::awaitable<tools::ToolResult> CancelTool::call(const Json& params, tools::ToolContext&) {
  log::get("ostrel::actuator")->debug("time.cancel");
  std::optional<std::uint64_t> id;
  if (params.is_object())
    if (auto it = params.find("id"); it != params.end()) {
      if (it->is_number_unsigned()) id = it->get<std::uint64_t>();
      else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) id = static_cast<std::uint64_t>(it->get<std::int64_t>());
    }
  const auto label = trimmed(params, "label");
  if (!id && !label) co_return std::unexpected(ToolError::bad_params("time.cancel requires id or label"));

  std::vector<std::uint64_t> cancelled;
  {
    auto& store = TIMER_STORE();
    std::lock_guard lock(store.mu);
    auto take = [&](std::unordered_map<std::uint64_t, TimerEntry>::iterator it) {
      it->second.cancel->cancelled.store(true);
      it->second.cancel->wake->notify();
      cancelled.push_back(it->first);
      return store.entries.erase(it);
    };
    if (id)
      if (auto it = store.entries.find(*id); it != store.entries.end()) take(it);
    if (label) {
      const std::string needle = ascii_lower(*label);
      for (auto it = store.entries.begin(); it != store.entries.end();)
        it = label_matches(it->second.label, needle) ? take(it) : std::next(it);
    }
  }
  std::sort(cancelled.begin(), cancelled.end());
  cancelled.erase(std::unique(cancelled.begin(), cancelled.end()), cancelled.end());
  timing_log()->info("time.cancel id={} label={} hit={}", id ? fmt::format("Some({})", *id) : std::string("None"),
                     label ? fmt::format("Some({})", debug_text(*label)) : std::string("None"), cancelled.size());
  const std::string summary =
      cancelled.empty() ? std::string("No matching timers found.") : fmt::format("Cancelled {} timer(s).", cancelled.size());
  Json data = {{"cancelled_ids", cancelled}, {"count", cancelled.size()}};
  co_return ToolOutput::success(summary, std::move(data));
}

}  // namespace ostrel::actuator::timing
