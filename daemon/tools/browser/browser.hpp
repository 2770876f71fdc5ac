#pragma once
// The browser tools' hold on the user's Chrome: one DevTools connection shared by the whole process (opened on
// first use, forgotten after any failure so that the next call connects afresh), the helpers every browser tool
// builds on, and the browser tool catalogue.
//
// A tool body, in outline:
//   auto page = co_await browser::active_page(tab_id);                  // ToolError passed on unchanged
//   if (!page) co_return std::unexpected(page.error());
//   auto v = co_await browser::eval_js(*page, "(() => { ... " + browser::quote_js_string(text) + " ... })()");
//   // DevTools failures of other page operations: std::unexpected(browser::map_cdp_error(error))
// Browser-level commands (listing, creating and closing pages) are sent with the connection's lock held:
//   auto conn = co_await browser::connect();
//   { auto held = co_await (*conn)->lock(); auto pages = co_await (*conn)->browser().pages(); }
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <type_traits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/cdp/client.hpp"
#include "core/kit/fifo_lock.hpp"
#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"

namespace ostrel::actuator::browser {

using tools::Json;
using tools::ToolError;
using CdpPage = cdp::Page;

// Where Chrome's debugging port is looked for.
inline constexpr std::string_view kEndpoint = "http://127.0.0.1:9222";
inline constexpr int kConnectAttempts = 5;
inline constexpr std::chrono::milliseconds kAttemptLimit{1000};

// One DevTools browser session. Its lock is taken only for browser-level commands; page commands go through
// CdpPage handles without it.
class CdpConnection {
 public:
  explicit CdpConnection(std::shared_ptr<cdp::Browser> browser) : browser_(std::move(browser)) {}
  cdp::Browser& browser() const { return *browser_; }
  const std::shared_ptr<cdp::Browser>& shared_browser() const { return browser_; }
  kit::Task<kit::FifoLock::Guard> lock() { return lock_.lock(); }

 private:
  std::shared_ptr<cdp::Browser> browser_;
  kit::FifoLock lock_;
};

// The process-wide cache around the one connection; only connect fills it and only invalidate_cache empties it.
struct CdpCache {
  kit::FifoLock lock;
  std::shared_ptr<CdpConnection> connection;  // guarded by `lock`
};
extern CdpCache& CDP_CACHE;

// The cached connection, or a new one (five attempts of 1 s with pauses of 200 to 800 ms on the injectable
// clock). Its error is the tool error every browser tool passes on.
kit::Task<std::expected<std::shared_ptr<CdpConnection>, ToolError>> connect();
// Polls a new session's handler stream until it ends, then empties the cache.
kit::Task<void> watch_handler(cdp::Handler handler);
// Empties the cache (the next connect opens a new session). References already handed out stay usable.
kit::Task<void> invalidate_cache();
// "CDP: {}" as an external error; empties the cache in the background.
ToolError map_cdp_error(const cdp::Error& error);

// The connection's pages in the client's order, listed under its lock; a failure is "CDP: {}".
kit::Task<std::expected<std::vector<CdpPage>, ToolError>> list_pages(CdpConnection& conn);
// Runs `f(page)` for every page at once and returns the results in page order.
template <class F, class T = typename std::invoke_result_t<F&, CdpPage>::value_type>
kit::Task<std::vector<T>> each_page(const std::vector<CdpPage>& pages, F f);
// Whether each page's document is visible (a failed probe counts as hidden and clears nothing).
kit::Task<std::vector<bool>> probe_visibility(const std::vector<CdpPage>& pages);
// The visibility probe of one page within kTabAnswerLimit; nothing when the page did not answer in time.
kit::Task<std::optional<bool>> probe_visible(CdpPage page);
// The visibility probe on its own.
inline constexpr const char* kVisibilityProbe = "document.visibilityState === 'visible' && !document.hidden";
// How long one tab's probe may take: a page too busy to answer (a huge document being laid out) holds up no other.
inline constexpr std::chrono::milliseconds kTabAnswerLimit{1500};

// The page a tool acts on: the tab with `tab_id`, else the first visible tab, else the first tab.
kit::Task<std::expected<CdpPage, ToolError>> active_page(std::optional<std::string> tab_id = std::nullopt);
// The tab playing YouTube: a watch page first, else any page of the site.
kit::Task<std::expected<CdpPage, ToolError>> find_youtube_tab();
// Runs `expression` in the page and returns its value (a promise awaited); a throw is "CDP: {}".
kit::Task<std::expected<Json, ToolError>> eval_js(const CdpPage& page, std::string expression);

// The only ways text enters URLs and scripts.
std::string percent_encode(std::string_view text);
std::string quote_js_string(std::string_view text);
// Comparing addresses: scheme lower-cased, one trailing "/" dropped.
std::string canonicalize_url(std::string_view url);
std::optional<std::string> extract_host(std::string_view url);
// USERPROFILE (else the temporary folder) / .ostrel / media; not created here.
std::filesystem::path media_dir();

// The origins (scheme and host) of the well-known sites, by site name ("youtube", "gmail", ...).
std::string site_origin(std::string_view site);

// The 22 declarations of the browser tool group, in registration order.
std::vector<tools::ToolSpec> declarations();
// Registers the browser tools whose bodies exist, in declaration order.
void register_tools(tools::ToolRegistry& registry);

// Tests point the group at their own Chrome and pages.
namespace testing {
void set_endpoint(std::string endpoint);
void set_site_origin(std::string site, std::string origin);
// A real browser on a loaded machine can take longer than kTabAnswerLimit to answer a probe.
void set_tab_answer_limit(std::chrono::milliseconds limit);
void reset();
// Sessions whose handler stream is still being watched (their end empties the cache once more).
std::size_t live_handlers();
}  // namespace testing

template <class F, class T>
kit::Task<std::vector<T>> each_page(const std::vector<CdpPage>& pages, F f) {
  struct Gather {
    std::mutex mu;
    std::vector<std::optional<T>> out;
    std::size_t left = 0;
    std::shared_ptr<kit::Notify> done = kit::Notify::make();
  };
  auto g = std::make_shared<Gather>();
  g->out.resize(pages.size());
  g->left = pages.size();
  for (std::size_t i = 0; i < pages.size(); ++i) {
    kit::spawn([](std::shared_ptr<Gather> g, F f, CdpPage page, std::size_t i) -> kit::Task<void> {
      auto v = co_await f(std::move(page));
      std::lock_guard lock(g->mu);
      g->out[i] = std::move(v);
      if (--g->left == 0) g->done->notify();
    }(g, f, pages[i], i));
  }
  if (!pages.empty()) co_await g->done->wait();
  std::vector<T> out;
  std::lock_guard lock(g->mu);
  for (auto& v : g->out) out.push_back(std::move(*v));
  co_return out;
}

}  // namespace ostrel::actuator::browser
