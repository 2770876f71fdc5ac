#pragma once
// Waiting for the desktop: conditions on windows, files, browser pages, the foreground title, media playback and
// elapsed time, polled on the injected clock until one (or all) hold or the wait runs out.
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/async.hpp"
#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"

namespace ostrel::actuator::flow {

enum class WaitPredicateKind { Window, File, UrlContains, DomReady, TextContains, MediaState, Seconds };
std::string_view to_text(WaitPredicateKind k);

struct WaitPredicate {
  WaitPredicateKind kind;
  std::string value;
  // Seconds kind only: the value in milliseconds, saturating.
  std::optional<std::uint64_t> threshold_ms;
};

enum class WaitMode { Any, All };

struct WaitRequest {
  std::vector<WaitPredicate> predicates;
  std::uint64_t timeout_ms = 5000;
  std::uint64_t poll_ms = 200;
  WaitMode mode = WaitMode::Any;
};

std::expected<WaitPredicateKind, tools::ToolError> parse_kind(std::string_view word);
std::expected<WaitPredicate, tools::ToolError> parse_predicate(const tools::Json& element);
std::expected<std::vector<WaitPredicate>, tools::ToolError> parse_predicates(const tools::Json& args);
// Unsigned decimal seconds: an optional single '+', then digits only, at most 2^64 - 1.
std::optional<std::uint64_t> parse_seconds(std::string_view value);
// timeout_ms and poll_ms as the wait tools read them (defaults 5000 and 200, clamped to 100..15000 and 50..2000).
std::uint64_t timeout_arg(const tools::Json& args);
std::uint64_t poll_arg(const tools::Json& args);

// Whether the predicate holds now; never fails. Seconds always answers false: the callers time it themselves.
kit::Task<bool> check_predicate(WaitPredicateKind kind, std::string value);
kit::Task<tools::ToolOutput> evaluate(WaitRequest request);

// --- the browser's pages, as the page predicates see them ---
struct BrowserPage {
  std::string id;
  std::optional<std::string> url;  // none: the page has no URL yet
};
// One shared connection to the user's browser.
class BrowserPages {
 public:
  virtual ~BrowserPages() = default;
  // The open pages in the browser's order (the connection's lock is held only while listing).
  virtual kit::Task<std::expected<std::vector<BrowserPage>, std::string>> list_pages() = 0;
  // Runs the expression in the page; its result as JSON, or the failure's text.
  virtual kit::Task<std::expected<tools::Json, std::string>> evaluate(const BrowserPage& page, std::string expression) = 0;
};
using BrowserConnect = std::function<kit::Task<std::expected<std::shared_ptr<BrowserPages>, std::string>>()>;
// Where the browser tools plug in their DevTools connection. Until then (and after set_browser_connect(nullptr))
// connecting fails, so url_contains and dom_ready never hold, as with no browser running.
void set_browser_connect(BrowserConnect connect);

// The three wait tools.
class WaitTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  std::optional<std::uint64_t> timeout_ms() const override { return 16000; }
};
class WaitListTool : public tools::Tool {
 public:
  WaitListTool(tools::ToolSpec spec, WaitMode mode) : Tool(std::move(spec)), mode_(mode) {}
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  std::optional<std::uint64_t> timeout_ms() const override { return 16000; }

 private:
  WaitMode mode_;
};

// Declares flow.wait, flow.wait.any and flow.wait.all and registers them in that order.
void register_tools(tools::ToolRegistry& registry);

}  // namespace ostrel::actuator::flow
