#include "daemon/tools/desktop/flow.hpp"

#include <algorithm>
#include <array>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "platform/platform.hpp"
#include "core/kit/async.hpp"
#include "daemon/tools/files/path_gate.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/desktop/window_lookup.hpp"

namespace ostrel::actuator::flow {
namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;

constexpr std::array<std::string_view, 7> kWords{"window",        "file",        "url_contains", "dom_ready",
                                                 "text_contains", "media_state", "seconds"};

std::shared_ptr<spdlog::logger> flow_log() { return log::get("ostrel::flow"); }

struct ConnectSlot {
  std::mutex mu;
  BrowserConnect connect;
};
ConnectSlot& connect_slot() {
  static auto& s = *new ConnectSlot;
  return s;
}

kit::Task<std::expected<std::shared_ptr<BrowserPages>, std::string>> connect_browser() {
  BrowserConnect connect;
  {
    std::lock_guard lock(connect_slot().mu);
    connect = connect_slot().connect;
  }
  if (!connect) co_return std::unexpected(std::string("no browser connection in this build"));
  co_return co_await connect();
}

// The open pages, or none when the browser cannot be reached or listed.
kit::Task<std::optional<std::pair<std::shared_ptr<BrowserPages>, std::vector<BrowserPage>>>> browser_pages() {
  auto connection = co_await connect_browser();
  if (!connection || !*connection) co_return std::nullopt;
  auto pages = co_await (*connection)->list_pages();
  if (!pages) co_return std::nullopt;
  co_return std::pair{*connection, std::move(*pages)};
}

kit::Task<bool> url_contains(std::string value) {
  const std::string needle = ascii_lower(value);
  auto listed = co_await browser_pages();
  if (!listed) co_return false;
  for (const auto& page : listed->second)
    if (page.url && ascii_lower(*page.url).find(needle) != std::string::npos) co_return true;
  co_return false;
}

kit::Task<bool> dom_ready(std::string value) {
  const std::string needle = ascii_lower(value);
  auto listed = co_await browser_pages();
  if (!listed) co_return false;
  for (const auto& page : listed->second) {
    if (!needle.empty() && (!page.url || ascii_lower(*page.url).find(needle) == std::string::npos)) continue;
    std::string expression = "document.readyState === 'complete'";
    auto ready = co_await listed->first->evaluate(page, std::move(expression));
    if (ready && ready->is_boolean() && ready->get<bool>()) co_return true;
  }
  co_return false;
}

kit::Task<bool> media_state(std::string value) {
  const std::string wanted = ascii_lower(value);
  platform::PlaybackStatus status;
  if (wanted == "playing") status = platform::PlaybackStatus::Playing;
  else if (wanted == "paused") status = platform::PlaybackStatus::Paused;
  else if (wanted == "stopped") status = platform::PlaybackStatus::Stopped;
  else co_return false;
  auto query = [] {
    auto sessions = platform::media_sessions();
    return sessions ? sessions->current_playback_status()
                    : std::expected<std::optional<platform::PlaybackStatus>, std::uint32_t>(std::nullopt);
  };
  auto current = co_await kit::blocking(std::move(query));
  co_return current && *current && **current == status;
}

std::uint64_t time_arg(const Json& args, const char* key, std::uint64_t fallback, std::uint64_t lo, std::uint64_t hi) {
  if (!args.is_object()) return fallback;
  auto it = args.find(key);
  if (it == args.end()) return fallback;
  std::uint64_t v = 0;
  if (it->is_number_unsigned()) v = it->get<std::uint64_t>();
  else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) v = static_cast<std::uint64_t>(it->get<std::int64_t>());
  else return fallback;
  return std::clamp(v, lo, hi);
}

std::string label_of(const WaitPredicate& p) { return fmt::format("{}={}", to_text(p.kind), p.value); }

// ["a", "b"] with each label in its debug rendering.
std::string debug_list(const std::vector<std::string>& labels) {
  std::vector<std::string> quoted;
  quoted.reserve(labels.size());
  for (const auto& l : labels) quoted.push_back(debug_text(l));
  return fmt::format("[{}]", fmt::join(quoted, ", "));
}
std::string debug_list(const std::vector<std::size_t>& hits) { return fmt::format("[{}]", fmt::join(hits, ", ")); }

std::uint64_t since(std::int64_t from) {
  const auto d = kit::clock()->steady_ms() - from;
  return d > 0 ? static_cast<std::uint64_t>(d) : 0;
}

}  // namespace

std::string_view to_text(WaitPredicateKind k) { return kWords[static_cast<std::size_t>(k)]; }

void set_browser_connect(BrowserConnect connect) {
  std::lock_guard lock(connect_slot().mu);
  connect_slot().connect = std::move(connect);
}

std::expected<WaitPredicateKind, ToolError> parse_kind(std::string_view word) {
  for (std::size_t i = 0; i < kWords.size(); ++i)
    if (kWords[i] == word) return static_cast<WaitPredicateKind>(i);
  return std::unexpected(ToolError::bad_params(fmt::format("flow.wait.* unknown 'for': {}", word)));
}

std::optional<std::uint64_t> parse_seconds(std::string_view v) {
  if (!v.empty() && v.front() == '+') v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<std::uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::expected<WaitPredicate, ToolError> parse_predicate(const Json& e) {
  auto f = e.is_object() ? e.find("for") : Json::const_iterator{};
  if (!e.is_object() || f == e.end() || !f->is_string())
    return std::unexpected(ToolError::bad_params("flow.wait.* predicate missing 'for'"));
  auto v = e.find("value");
  if (v == e.end() || !v->is_string()) return std::unexpected(ToolError::bad_params("flow.wait.* predicate missing 'value'"));
  auto kind = parse_kind(f->get_ref<const std::string&>());
  if (!kind) return std::unexpected(kind.error());
  WaitPredicate p{*kind, v->get<std::string>(), std::nullopt};
  if (*kind == WaitPredicateKind::Seconds) {
    auto s = parse_seconds(p.value);
    if (!s) return std::unexpected(ToolError::bad_params(fmt::format("flow.wait.* seconds value not an int: {}", p.value)));
    p.threshold_ms = *s > UINT64_MAX / 1000 ? UINT64_MAX : *s * 1000;
  }
  return p;
}

std::expected<std::vector<WaitPredicate>, ToolError> parse_predicates(const Json& args) {
  auto it = args.is_object() ? args.find("predicates") : Json::const_iterator{};
  if (!args.is_object() || it == args.end() || !it->is_array())
    return std::unexpected(ToolError::bad_params("flow.wait.* requires 'predicates' array"));
  if (it->empty()) return std::unexpected(ToolError::bad_params("flow.wait.* predicates must not be empty"));
  if (it->size() > 6) return std::unexpected(ToolError::bad_params("flow.wait.* allows at most 6 predicates"));
  std::vector<WaitPredicate> out;
  out.reserve(it->size());
  for (const auto& e : *it) {
    auto p = parse_predicate(e);
    if (!p) return std::unexpected(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

std::uint64_t timeout_arg(const Json& args) { return time_arg(args, "timeout_ms", 5000, 100, 15000); }
std::uint64_t poll_arg(const Json& args) { return time_arg(args, "poll_ms", 200, 50, 2000); }

kit::Task<bool> check_predicate(WaitPredicateKind kind, std::string value) {
  switch (kind) {
    case WaitPredicateKind::Window: co_return find_window(value).has_value();
    case WaitPredicateKind::File: {
      // Through the file tools' gate, each time afresh: a link swapped in since that leads out of the user's
      // folders reads as nothing there. Named before it is awaited: g++ 12 destroys temporaries of a co_await
      // expression twice.
      auto looking = kit::blocking([value = std::move(value)] {
        auto target = files::admit_path(value);
        return target && files::exists_checked(*target).value_or(false);
      });
      const bool there = co_await std::move(looking);
      co_return there;
    }
    case WaitPredicateKind::UrlContains: co_return co_await url_contains(std::move(value));
    case WaitPredicateKind::DomReady: co_return co_await dom_ready(std::move(value));
    case WaitPredicateKind::TextContains: {
      auto info = ui::foreground_window_info();
      co_return info && ascii_lower(info->first).find(ascii_lower(value)) != std::string::npos;
    }
    case WaitPredicateKind::MediaState: co_return co_await media_state(std::move(value));
    case WaitPredicateKind::Seconds: co_return false;
  }
  co_return false;
}

// A path to wait for is one the file tools would touch: a refused one (the program's private folder, a folder
// outside the user's) ends the wait with the gate's own refusal, before anything there is looked at.
kit::Task<std::optional<ToolError>> refused_path(const std::vector<WaitPredicate>& predicates) {
  std::vector<std::string> paths;
  for (const auto& p : predicates)
    if (p.kind == WaitPredicateKind::File) paths.push_back(p.value);
  if (paths.empty()) co_return std::nullopt;
  auto admitting = kit::blocking([paths = std::move(paths)]() -> std::optional<ToolError> {
    for (const auto& path : paths)
      if (auto target = files::admit_path(path); !target) return target.error();
    return std::nullopt;
  });
  auto refused = co_await std::move(admitting);
  co_return refused;
}

kit::Task<ToolOutput> evaluate(WaitRequest request) {
  const std::string tool = request.mode == WaitMode::All ? "flow.wait.all" : "flow.wait.any";
  const char* mode = request.mode == WaitMode::All ? "all" : "any";
  auto clock = kit::clock();
  const std::int64_t start = clock->steady_ms();
  std::int64_t last_progress = start;
  const std::int64_t deadline = start + static_cast<std::int64_t>(request.timeout_ms);
  std::uint32_t attempts = 0;
  std::vector<std::string> labels;
  labels.reserve(request.predicates.size());
  for (const auto& p : request.predicates) labels.push_back(label_of(p));

  for (;;) {
    ++attempts;
    const std::uint64_t elapsed = since(start);
    std::vector<std::size_t> hits;
    hits.reserve(request.predicates.size());
    for (std::size_t i = 0; i < request.predicates.size(); ++i) {
      const auto& p = request.predicates[i];
      const bool held = p.kind == WaitPredicateKind::Seconds ? elapsed >= *p.threshold_ms
                                                             : co_await check_predicate(p.kind, p.value);
      if (held) hits.push_back(i);
    }
    const bool satisfied = request.mode == WaitMode::All ? hits.size() == request.predicates.size() : !hits.empty();
    if (satisfied) {
      const std::uint64_t done = since(start);
      std::vector<std::string> matched;
      for (auto i : hits) matched.push_back(labels[i]);
      flow_log()->info("{} satisfied predicates={} matched={} elapsed_ms={} attempts={}", tool, debug_list(labels),
                       debug_list(matched), done, attempts);
      Json data = {{"attempts", attempts}, {"elapsed_ms", done},   {"matched", matched},
                   {"mode", mode},         {"predicates", labels}, {"satisfied", true}};
      co_return ToolOutput::success(
          fmt::format("Waited ({}) \u2014 {} of {} matched in {}ms.", tool, hits.size(), labels.size(), done),
          std::move(data));
    }
    std::vector<std::string> pending;
    for (std::size_t i = 0, h = 0; i < labels.size(); ++i) {
      if (h < hits.size() && hits[h] == i) {
        ++h;
        continue;
      }
      pending.push_back(labels[i]);
    }
    const std::int64_t now = clock->steady_ms();
    if (now >= deadline) {
      flow_log()->info("{} timeout predicates={} pending={} elapsed_ms={} attempts={}", tool, debug_list(labels),
                       debug_list(pending), request.timeout_ms, attempts);
      Json data = {{"attempts", attempts}, {"elapsed_ms", request.timeout_ms}, {"mode", mode},
                   {"pending", pending},   {"predicates", labels},             {"satisfied", false}};
      co_return ToolOutput::failure(
          {}, fmt::format("{} timed out after {}ms; pending: {}", tool, request.timeout_ms, debug_list(pending)),
          std::move(data));
    }
    if (now - last_progress >= 500) {
      flow_log()->info("{} progress predicates={} matched={} pending={} elapsed_ms={} attempt={}", tool,
                       debug_list(labels), debug_list(hits), debug_list(pending), since(start), attempts);
      last_progress = now;
    } else {
      flow_log()->debug("{} tick attempt={} hits={}", tool, attempts, debug_list(hits));
    }
    co_await clock->sleep(std::chrono::milliseconds(request.poll_ms));
  }
}

boost::asio::awaitable<tools::ToolResult> WaitTool::call(const Json& args, tools::ToolContext&) {
  log::get("ostrel::actuator")->debug("flow.wait");
  auto f = args.is_object() ? args.find("for") : Json::const_iterator{};
  if (!args.is_object() || f == args.end() || !f->is_string())
    co_return std::unexpected(ToolError::bad_params("flow.wait requires 'for'"));
  auto v = args.find("value");
  if (v == args.end() || !v->is_string()) co_return std::unexpected(ToolError::bad_params("flow.wait requires 'value'"));
  const std::string word = f->get<std::string>();
  const std::string value = v->get<std::string>();
  const std::uint64_t timeout = timeout_arg(args);
  const std::uint64_t poll = poll_arg(args);
  auto kind = parse_kind(word);
  if (!kind) {
    std::string text = kind.error().message();
    for (std::size_t at; (at = text.find("flow.wait.*")) != std::string::npos;) text.replace(at, 11, "flow.wait");
    co_return std::unexpected(ToolError::bad_params(std::move(text)));
  }
  auto success = [&](std::uint64_t elapsed) {
    Json data = {{"elapsed_ms", elapsed}, {"for", word}, {"satisfied", true}, {"value", value}};
    return ToolOutput::success(fmt::format("Waited for {} {} ({}ms).", word, debug_text(value), elapsed), std::move(data));
  };
  auto clock = kit::clock();
  if (*kind == WaitPredicateKind::Seconds) {
    auto s = parse_seconds(value);
    if (!s) co_return std::unexpected(ToolError::bad_params(fmt::format("flow.wait seconds value not an int: {}", value)));
    const std::uint64_t secs = std::min(*s, timeout / 1000);
    co_await clock->sleep(std::chrono::seconds(secs));
    co_return success(secs * 1000);
  }

  const std::vector<WaitPredicate> waited{WaitPredicate{*kind, value, std::nullopt}};
  auto admitting = refused_path(waited);
  if (auto refused = co_await std::move(admitting)) co_return std::unexpected(*refused);
  const std::int64_t start = clock->steady_ms();
  std::int64_t last_progress = start;
  const std::int64_t deadline = start + static_cast<std::int64_t>(timeout);
  std::uint32_t attempts = 0;
  for (;;) {
    ++attempts;
    if (co_await check_predicate(*kind, value)) {
      const std::uint64_t elapsed = since(start);
      flow_log()->info("flow.wait satisfied for={} value={} elapsed_ms={} attempts={}", word, debug_text(value), elapsed,
                       attempts);
      co_return success(elapsed);
    }
    const std::int64_t now = clock->steady_ms();
    if (now >= deadline) {
      flow_log()->info("flow.wait timeout for={} value={} elapsed_ms={} attempts={}", word, debug_text(value), timeout,
                       attempts);
      Json data = {{"attempts", attempts}, {"elapsed_ms", timeout}, {"for", word}, {"satisfied", false}, {"value", value}};
      co_return ToolOutput::failure(
          {}, fmt::format("flow.wait timed out after {}ms waiting for {} {}", timeout, word, debug_text(value)),
          std::move(data));
    }
    if (now - last_progress >= 500) {
      const std::int64_t left = deadline - now;
      const std::int64_t figure = std::max<std::int64_t>(static_cast<std::int64_t>(timeout) - left, 0);
      flow_log()->info("flow.wait progress predicate={} value={} attempt={}/? elapsed_ms={} timeout_ms={}", word,
                       debug_text(value), attempts, figure, timeout);
      last_progress = now;
    } else {
      flow_log()->debug("flow.wait tick predicate={} attempt={}", word, attempts);
    }
    co_await clock->sleep(std::chrono::milliseconds(poll));
  }
}

boost::asio::awaitable<tools::ToolResult> WaitListTool::call(const Json& args, tools::ToolContext&) {
  log::get("ostrel::actuator")->debug("{}", spec().name);
  auto predicates = parse_predicates(args);
  if (!predicates) co_return std::unexpected(predicates.error());
  auto admitting = refused_path(*predicates);
  if (auto refused = co_await std::move(admitting)) co_return std::unexpected(*refused);
  WaitRequest request{std::move(*predicates), timeout_arg(args), poll_arg(args), mode_};
  co_return co_await evaluate(std::move(request));
}

void register_tools(tools::ToolRegistry& registry) {
  Json words = Json::array();
  for (auto w : kWords) words.push_back(w);
  auto time_prop = [](std::uint64_t lo, std::uint64_t hi, const char* description) {
    Json p = {{"type", "integer"}, {"minimum", lo}, {"maximum", hi}};
    if (description) p["description"] = description;
    return p;
  };
  Json single = {{"type", "object"},
                 {"properties",
                  {{"for", {{"type", "string"}, {"enum", words}, {"description", "Predicate kind."}}},
                   {"value", {{"type", "string"}, {"description", "Predicate value (exe stem / path / substring / state / seconds)."}}},
                   {"timeout_ms", time_prop(100, 15000, "Total timeout in ms (default 5000).")},
                   {"poll_ms", time_prop(50, 2000, "Poll interval in ms (default 200).")}}},
                 {"required", Json::array({"for", "value"})}};
  Json item = {{"type", "object"},
               {"properties", {{"for", {{"type", "string"}, {"enum", words}}}, {"value", {{"type", "string"}}}}},
               {"required", Json::array({"for", "value"})}};
  Json list = {{"type", "object"},
               {"properties",
                {{"predicates", {{"type", "array"}, {"minItems", 1}, {"maxItems", 6}, {"items", item}}},
                 {"timeout_ms", time_prop(100, 15000, nullptr)},
                 {"poll_ms", time_prop(50, 2000, nullptr)}}},
               {"required", Json::array({"predicates"})}};

  tools::register_(
      registry,
      std::make_shared<WaitTool>(tools::ToolSpec{
          "flow.wait",
          R"(Wait until a condition holds, then continue. The model calls this between an async-spawning tool (app.open, browser.site, browser.youtube, file.write) and a tool that operates on the result, so the second tool doesn't fire before the world is ready. Choose `for` from: "window" (exe-stem visible), "file" (path exists), "url_contains" (any tab's URL contains substring), "text_contains" (foreground UIA contains text), "media_state" (SMTC playback equals playing|paused|stopped), "seconds" (raw delay). Polls every 200 ms; gives up at timeout_ms (default 5000, max 15000).)",
          single, false}));
  tools::register_(
      registry,
      std::make_shared<WaitListTool>(
          tools::ToolSpec{
              "flow.wait.any",
              R"(Wait until ANY of several predicates becomes true, then continue. Use when one of multiple conditions could unblock the next step (e.g. "a window appears OR 5 seconds pass"). Each entry in `predicates` has the same shape as flow.wait's `for`/`value` pair. First matching predicate wins; the result reports which one.)",
              list, false},
          WaitMode::Any));
  tools::register_(
      registry,
      std::make_shared<WaitListTool>(
          tools::ToolSpec{
              "flow.wait.all",
              R"(Wait until ALL of several predicates are simultaneously true, then continue. Use when several preconditions must hold before the next step is safe (e.g. "window visible AND file written"). Returns when every predicate matches in the same poll cycle. Same predicate vocabulary as flow.wait.)",
              list, false},
          WaitMode::All));
}

}  // namespace ostrel::actuator::flow
