#include "daemon/tools/browser/browser.hpp"

#include <atomic>
#include <cstdlib>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "platform/folders.hpp"

namespace ostrel::actuator::browser {

CdpCache& CDP_CACHE = *new CdpCache;

namespace {

std::shared_ptr<spdlog::logger> browser_log() { return log::get("ostrel::actuator::browser"); }

// The endpoint and the site origins: constants that only tests replace.
struct Overrides {
  std::mutex mu;
  std::string endpoint{kEndpoint};
  std::map<std::string, std::string, std::less<>> origins;
  std::chrono::milliseconds tab_answer_limit{kTabAnswerLimit};
};
Overrides& overrides() {
  static Overrides& o = *new Overrides;
  return o;
}

std::chrono::milliseconds tab_answer_limit() {
  std::lock_guard lock(overrides().mu);
  return overrides().tab_answer_limit;
}

std::string current_endpoint() {
  std::lock_guard lock(overrides().mu);
  return overrides().endpoint;
}

// Each site's home page over https, host only.
constexpr std::pair<std::string_view, std::string_view> kSiteOrigins[] = {
    {"youtube", "https://www.youtube.com"},
    {"gmail", "https://mail.google.com"},
    {"maps", "https://maps.google.com"},
    {"github", "https://github.com"},
    {"twitter", "https://x.com"},
    {"reddit", "https://www.reddit.com"},
    {"chatgpt", "https://chatgpt.com"},
    {"claude", "https://claude.ai"},
    {"spotify", "https://open.spotify.com"},
    {"netflix", "https://www.netflix.com"},
    {"twitch", "https://www.twitch.tv"},
    {"linkedin", "https://www.linkedin.com"},
    {"instagram", "https://www.instagram.com"},
    {"facebook", "https://www.facebook.com"},
    {"whatsapp", "https://web.whatsapp.com"},
    {"notion", "https://www.notion.so"},
    {"wikipedia", "https://www.wikipedia.org"},
    {"stackoverflow", "https://stackoverflow.com"},
    {"hackernews", "https://news.ycombinator.com"},
    {"amazon", "https://www.amazon.com"},
    {"drive", "https://drive.google.com"},
    {"calendar", "https://calendar.google.com"},
    {"docs", "https://docs.google.com"},
    {"perplexity", "https://www.perplexity.ai"},
};

std::atomic<std::size_t> watched_handlers{0};

// One attempt's failure as the connection error shows it.
std::string attempt_error(const cdp::Error& e) {
  if (e.timed_out) return fmt::format("connect timed out after {}s", kAttemptLimit.count() / 1000);
  return e.text;
}

}  // namespace

kit::Task<std::expected<std::shared_ptr<CdpConnection>, ToolError>> connect() {
  auto held = co_await CDP_CACHE.lock.lock();
  if (CDP_CACHE.connection) co_return CDP_CACHE.connection;
  const std::string endpoint = current_endpoint();
  std::optional<std::string> last_error;
  for (int attempt = 1; attempt <= kConnectAttempts; ++attempt) {
    auto opened = co_await cdp::Browser::open(endpoint, kAttemptLimit);
    if (opened) {
      ++watched_handlers;
      kit::spawn(watch_handler(std::move(opened->handler)));
      auto conn = std::make_shared<CdpConnection>(std::move(opened->browser));
      CDP_CACHE.connection = conn;
      co_return conn;
    }
    last_error = attempt_error(opened.error());
    if (attempt < kConnectAttempts) co_await kit::sleep_ms(200 * attempt);
  }
  co_return std::unexpected(ToolError::external(fmt::format(
      "Chrome's debug port at {} isn't reachable after {} attempts ({}). Ask Ostrel to open Chrome first — "
      "app.open spawns a Ostrel-specific Chrome profile with the debug port enabled, separate from the user's "
      "regular Chrome.",
      endpoint, kConnectAttempts, last_error.value_or("unknown error"))));
}

kit::Task<void> watch_handler(cdp::Handler handler) {
  // No co_await inside a loop condition: g++ 12 miscompiles that form.
  for (;;) {
    auto item = co_await handler.next();
    if (!item) break;
    if (!*item) browser_log()->debug("CDP handler event error: {}", item->error().text);
  }
  browser_log()->warn(
      "CDP handler stream ended — Chrome disconnected. Clearing cached connection so next browser.* call "
      "reconnects.");
  co_await invalidate_cache();
  --watched_handlers;
}

kit::Task<void> invalidate_cache() {
  std::shared_ptr<CdpConnection> dropped;
  {
    auto held = co_await CDP_CACHE.lock.lock();
    dropped = std::move(CDP_CACHE.connection);
    CDP_CACHE.connection.reset();
    if (dropped) browser_log()->info("CDP cache invalidated; next call will reconnect");
  }
  co_return;
}

ToolError map_cdp_error(const cdp::Error& error) {
  kit::spawn(invalidate_cache());
  return ToolError::external("CDP: " + error.text);
}

kit::Task<std::expected<std::vector<CdpPage>, ToolError>> list_pages(CdpConnection& conn) {
  auto held = co_await conn.lock();
  auto pages = co_await conn.browser().pages();
  if (!pages) co_return std::unexpected(map_cdp_error(pages.error()));
  co_return std::move(*pages);
}

kit::Task<std::optional<bool>> probe_visible(CdpPage page) {
  auto v = co_await kit::with_timeout(page.evaluate(kVisibilityProbe), tab_answer_limit());
  if (!v) co_return std::nullopt;
  co_return *v && **v == Json(true);
}

kit::Task<std::vector<bool>> probe_visibility(const std::vector<CdpPage>& pages) {
  co_return co_await each_page(pages, [](CdpPage page) -> kit::Task<bool> {
    auto probing = probe_visible(std::move(page));
    auto visible = co_await std::move(probing);
    co_return visible.value_or(false);
  });
}

kit::Task<std::expected<CdpPage, ToolError>> active_page(std::optional<std::string> tab_id) {
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  auto pages = co_await list_pages(**conn);
  if (!pages) co_return std::unexpected(pages.error());
  if (pages->empty()) co_return std::unexpected(ToolError::external("No open tabs."));
  if (tab_id) {
    for (auto& p : *pages)
      if (p.target_id() == *tab_id) co_return p;
    co_return std::unexpected(ToolError::external("Tab not found: " + *tab_id));
  }
  auto visible = co_await probe_visibility(*pages);
  for (std::size_t i = 0; i < pages->size(); ++i)
    if (visible[i]) co_return (*pages)[i];
  co_return pages->front();
}

kit::Task<std::expected<CdpPage, ToolError>> find_youtube_tab() {
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  auto pages = co_await list_pages(**conn);
  if (!pages) co_return std::unexpected(pages.error());
  if (pages->empty()) co_return std::unexpected(ToolError::external("No open tabs."));
  std::string host = extract_host(site_origin("youtube")).value_or("youtube.com");
  if (host.starts_with("www.")) host.erase(0, 4);
  std::optional<CdpPage> any_of_site;
  for (auto& p : *pages) {
    auto url = co_await p.url();
    if (!url) co_return std::unexpected(map_cdp_error(url.error()));
    const std::string u = url->value_or("");
    if (u.find(host) == std::string::npos) continue;
    if (u.find("/watch") != std::string::npos) co_return p;
    if (!any_of_site) any_of_site = p;
  }
  if (any_of_site) co_return *any_of_site;
  co_return std::unexpected(
      ToolError::external("No YouTube tab open — call browser.youtube to play something first."));
}

kit::Task<std::expected<Json, ToolError>> eval_js(const CdpPage& page, std::string expression) {
  auto v = co_await page.evaluate(std::move(expression));
  if (!v) co_return std::unexpected(map_cdp_error(v.error()));
  co_return std::move(*v);
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string quote_js_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(ch);
        }
    }
  }
  out.push_back('"');
  return out;
}

std::string canonicalize_url(std::string_view url) {
  std::string out(url);
  if (auto sep = out.find("://"); sep != std::string::npos)
    for (std::size_t i = 0; i < sep; ++i)
      if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  if (out.ends_with('/') && !out.ends_with("://")) out.pop_back();
  return out;
}

std::optional<std::string> extract_host(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  for (char stop : {'/', '?', '#'}) rest = rest.substr(0, rest.find(stop));
  return std::string(rest);
}

std::filesystem::path media_dir() {
  const auto base = platform::profile_from_environment().value_or(std::filesystem::temp_directory_path());
  return base / ".ostrel" / "media";
}

std::string site_origin(std::string_view site) {
  {
    std::lock_guard lock(overrides().mu);
    if (auto it = overrides().origins.find(site); it != overrides().origins.end()) return it->second;
  }
  for (const auto& [name, origin] : kSiteOrigins)
    if (name == site) return std::string(origin);
  return {};
}

namespace testing {
void set_endpoint(std::string endpoint) {
  std::lock_guard lock(overrides().mu);
  overrides().endpoint = std::move(endpoint);
}
void set_site_origin(std::string site, std::string origin) {
  std::lock_guard lock(overrides().mu);
  overrides().origins[std::move(site)] = std::move(origin);
}
void reset() {
  std::lock_guard lock(overrides().mu);
  overrides().endpoint = std::string(kEndpoint);
  overrides().origins.clear();
  overrides().tab_answer_limit = kTabAnswerLimit;
}
void set_tab_answer_limit(std::chrono::milliseconds limit) {
  std::lock_guard lock(overrides().mu);
  overrides().tab_answer_limit = limit;
}
std::size_t live_handlers() { return watched_handlers.load(); }
}  // namespace testing

}  // namespace ostrel::actuator::browser
