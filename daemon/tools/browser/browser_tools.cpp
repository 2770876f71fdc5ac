// The browser tool catalogue and the bodies of the tab, navigation, scroll, reload and known-site tools.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/bounded_json.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/browser/browser.hpp"
#include "daemon/tools/browser/browser_image.hpp"
#include "daemon/tools/browser/web.hpp"

namespace ostrel::actuator::browser {
namespace {

using tools::ToolOutput;
using tools::ToolResult;
using tools::ToolSpec;
using tools::Verification;

// ---- declarations ----

Json prop(std::string_view type, std::string_view description) {
  return Json{{"type", type}, {"description", description}};
}
Json with_enum(Json p, std::initializer_list<std::string_view> values) {
  p["enum"] = Json::array();
  for (auto v : values) p["enum"].push_back(v);
  return p;
}
Json schema(Json properties, std::vector<std::string> required = {}) {
  Json s{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) s["required"] = required;
  return s;
}
Json any_of(std::initializer_list<std::string_view> names) {
  Json sets = Json::array();
  for (auto n : names) sets.push_back(Json{{"required", Json::array({n})}});
  return sets;
}
ToolSpec spec(std::string_view name, std::string_view description, Json parameters = schema(Json::object()),
              bool confirm = false) {
  return ToolSpec{std::string(name), std::string(description), std::move(parameters), confirm};
}

const std::initializer_list<std::string_view> kSiteNames = {
    "youtube",  "gmail",     "mail",      "maps",     "github",    "twitter",  "x",         "reddit",
    "chatgpt",  "openai",    "claude",    "spotify",  "netflix",   "twitch",   "linkedin",  "instagram",
    "facebook", "whatsapp",  "notion",    "wikipedia", "stackoverflow", "hackernews", "hn", "amazon",
    "drive",    "calendar",  "gcal",      "docs",     "perplexity"};

}  // namespace

std::vector<ToolSpec> declarations() {
  const Json tab = prop("string", "Target tab ID from browser.tabs.list. Omit to use the active tab.");
  std::vector<ToolSpec> d;
  d.push_back(spec("browser.tabs.list",
                   "List all open Chrome tabs with their IDs, URLs, and titles. Call first when the user refers to a "
                   "specific tab (\"close the gmail tab\") so subsequent steps have the ID."));
  d.push_back(spec("browser.tabs.open",
                   "Open a URL in a new Chrome tab. Prefer this over browser.goto when the user wants something \"in a "
                   "new tab\" or when the current tab shouldn't be navigated away from.",
                   schema({{"url", prop("string", "Absolute URL to load.")},
                           {"focus", prop("boolean", "Bring the new tab to the front (default true).")}},
                          {"url"})));
  d.push_back(spec("browser.tabs.close", "Close a Chrome tab by ID. Omit `tabId` to close the active tab.",
                   schema({{"tabId", tab}}), true));
  d.push_back(spec(
      "browser.tabs.close_all",
      "Close MANY Chrome tabs in ONE reliable call — use this for \"close all the tabs\" / \"close everything\" / "
      "\"close all but this one\" instead of calling browser.tabs.close many times (that races and leaves tabs "
      "open). By default closes every tab except the active one. Options: keep_active=false to close literally all; "
      "url_contains to only close tabs whose URL contains a substring (e.g. \"youtube\"). Returns how many were "
      "closed and how many remain.",
      schema({{"keep_active", prop("boolean", "Keep the currently-active tab open (default true).")},
              {"url_contains", prop("string", "Only close tabs whose URL contains this substring. Omit to close all "
                                              "(subject to keep_active).")}}),
      true));
  d.push_back(spec("browser.tabs.focus", "Bring a specific Chrome tab to the front by ID.",
                   schema({{"tabId", prop("string", "Target tab ID from browser.tabs.list.")}}, {"tabId"})));
  {
    Json p = schema({{"tabId", tab},
                     {"selector", prop("string", "CSS selector of the element to click.")},
                     {"text", prop("string", "Visible text of a link or button to click.")},
                     {"ariaLabel", prop("string", "Value of the element's aria-label attribute (exact or substring). "
                                                  "Preferred for icon buttons in modern SPAs.")},
                     {"role", prop("string", "ARIA role of the element (e.g. \"button\", \"link\", \"menuitem\").")}});
    p["anyOf"] = any_of({"selector", "text", "ariaLabel", "role"});
    d.push_back(spec(
        "browser.click",
        "Click an element in a Chrome tab. One of the following MUST be provided: `selector` (CSS, e.g. "
        "\"button[type=submit]\"); `text` (the visible text of a link or button); `ariaLabel` (STRONGLY PREFERRED for "
        "Gmail / YouTube / Twitter / modern SPAs where buttons have icons instead of visible text — e.g. Gmail's "
        "Compose button has aria-label \"Compose\" and no inner text); `role` (e.g. \"button\", \"link\", "
        "\"menuitem\"). Combine `role` with `text` or `ariaLabel` for tighter matching. If no element matches, call "
        "`browser_read` mode=main to inspect the page, then retry with what you actually see. Do NOT guess CSS "
        "selectors from memory — modern SPAs use generated class names that change between page loads.",
        std::move(p)));
  }
  {
    Json p = schema({{"tabId", tab},
                     {"selector", prop("string", "CSS selector of the input.")},
                     {"label", prop("string", "Visible label text near the input (e.g. \"Email\").")},
                     {"value", prop("string", "Value to enter into the field.")}},
                    {"value"});
    p["anyOf"] = any_of({"selector", "label"});
    d.push_back(spec("browser.fill",
                     "Type a value into a form field in a Chrome tab. Identify the field with `selector` (CSS) or "
                     "`label` (the visible label text next to the input). Replaces existing content.",
                     std::move(p)));
  }
  {
    Json max = prop("integer", "Truncate output to this many characters (default 4000).");
    max["minimum"] = 1;
    d.push_back(spec(
        "browser.read",
        "Extract text content from a Chrome tab. `mode=\"main\"` (default) returns the main article/content; "
        "`mode=\"text\"` returns the innerText of `selector`; `mode=\"html\"` returns the outerHTML of `selector`. Use "
        "to read articles, summarize a page, or check what a button is currently labeled.",
        schema({{"tabId", tab},
                {"mode", with_enum(prop("string", "What region to read — defaults to main content."),
                                   {"main", "text", "html"})},
                {"selector", prop("string", "Required when mode=\"text\" or mode=\"html\".")},
                {"max", std::move(max)}})));
  }
  d.push_back(spec(
      "browser.save_image",
      "Download an image from a Chrome tab NATIVELY to a local file and return the saved path. Picks the LARGEST "
      "visible image by default; narrow with `url_contains` (substring of the image URL) or `alt_contains` "
      "(substring of its alt text). This is THE way to get a web image into a file or an editor — never use the "
      "browser's right-click copy menu. Flow: browser.save_image → open the returned path in Paint/the editor. On a "
      "thumbnail grid, click the result first so the large preview is the biggest visible image.",
      schema({{"tabId", tab},
              {"url_contains", prop("string", "Only consider images whose URL contains this substring "
                                              "(case-insensitive).")},
              {"alt_contains", prop("string", "Only consider images whose alt text contains this substring "
                                              "(case-insensitive).")},
              {"out_path", prop("string", "Where to save. Omit to write ~/.ostrel/media/web_<timestamp>.<ext> with "
                                          "the extension sniffed from the bytes.")}})));
  d.push_back(spec("browser.scroll",
                   "Scroll a Chrome tab by `amount` pixels in `direction`. Use when the target element isn't visible "
                   "yet or the user says \"scroll down\" / \"keep going\".",
                   schema({{"tabId", tab},
                           {"direction", with_enum(prop("string", "Scroll direction."), {"up", "down", "top", "bottom"})},
                           {"amount", prop("number", "Pixels to scroll (default 600). Ignored for top/bottom.")}},
                          {"direction"})));
  d.push_back(spec(
      "browser.search",
      "Run a search query in a new tab. Engines: google (default), duckduckgo, bing, youtube. Use engine=\"youtube\" "
      "when the user wants to find a video, song, or channel — not generic google. For \"play <X> on YouTube\" "
      "prefer browser.youtube, which searches AND clicks the first video in one step.",
      schema({{"query", prop("string", "Search query text.")},
              {"engine", with_enum(prop("string", "Search engine to use (default google)."),
                                   {"google", "duckduckgo", "bing", "youtube"})}},
             {"query"})));
  d.push_back(spec(
      "browser.youtube",
      "Open a YouTube video and verify playback. Three modes:\n\n"
      "• mode=\"search\" (default): searches YouTube for `query` and clicks the first result. Use for \"play <song>\", "
      "\"put on <artist>\", \"play <X> on YouTube\".\n\n"
      "• mode=\"live\": opens the current live broadcast of a channel (e.g. ooKrelvan, Corvane, VelQuarim). Set "
      "`channel` to the handle without the @ (ooKrelvan, not @ooKrelvan). Goes straight to the channel's /live page "
      "on YouTube, which shows the ongoing stream or that the channel is not live. Use for \"is X live\", \"play X's "
      "stream\", \"go to X's live\".\n\n"
      "• mode=\"latest\": opens the most recent upload of `channel`. Use for \"play X's latest video\" and \"newest "
      "upload from X\".\n\n"
      "Returns playback state. If a search hit the wrong account, the `data.url` and `data.title` fields tell you so "
      "the model can retry with mode=live/latest + channel.",
      schema({{"query", prop("string", "Search query — required for mode=\"search\" (default). What to play: song, "
                                       "artist, or video name.")},
              {"channel", prop("string", "YouTube channel handle without the @ — required for mode=\"live\" and "
                                         "mode=\"latest\". Example: \"ooKrelvan\".")},
              {"mode", with_enum(prop("string", "How to find the video (default \"search\")."),
                                 {"search", "live", "latest"})}})));
  d.push_back(spec("browser.youtube.pause",
                   "Pause the currently-playing YouTube video in the most recently-active YouTube tab. Use for \"pause "
                   "this video\" / \"pause the video\" when YouTube is the active player. For system-wide pause that "
                   "works for any media app, prefer media.toggle / media.pause."));
  d.push_back(spec("browser.youtube.resume", "Resume the paused YouTube video in the most recently-active YouTube tab."));
  d.push_back(spec(
      "browser.youtube.nextvideo",
      "Advance to the next video in YouTube's auto-play queue. Use ONLY for explicit \"next video\" / \"skip this "
      "video\" / \"play the next one\" requests where the user wants a *different* video. Do NOT use to skip an ad — "
      "for that, call browser.youtube.adskip. After this returns, the player is on an entirely different video, so "
      "do not use it as a recovery when playback stalls."));
  d.push_back(spec(
      "browser.youtube.adskip",
      "Click the YouTube \"Skip Ad\" button when a skippable pre-roll ad is showing. Use this — NOT nextvideo — when "
      "the user says \"skip the ad\" or when browser.youtube returned a 'behind an ad' error. Returns ok:false when no "
      "skip button is currently visible (ad is unskippable or no ad is playing); the caller should then wait, not try "
      "again immediately."));
  d.push_back(spec("browser.goto",
                   "Navigate the active tab to a URL. Use when the user wants to replace what's in the current tab; "
                   "for a fresh tab use browser.tabs.open instead.",
                   schema({{"url", prop("string", "Absolute URL to navigate to.")}}, {"url"})));
  d.push_back(spec("browser.newtab", "Open a fresh blank tab in Chrome."));
  d.push_back(spec("browser.closetab",
                   "Close the currently active Chrome tab. For a specific tab by ID use browser.tabs.close.",
                   schema(Json::object()), true));
  d.push_back(spec("browser.back", "Navigate the active Chrome tab back one history entry."));
  d.push_back(spec("browser.refresh", "Reload the active Chrome tab."));
  d.push_back(spec(
      "browser.site",
      "Open a known site by short name in a new tab. Recognised aliases: youtube, gmail/mail, maps, github, "
      "twitter/x, reddit, chatgpt/openai, claude, spotify, netflix, twitch, linkedin, instagram, facebook, whatsapp, "
      "notion, wikipedia, stackoverflow, hackernews/hn, amazon, drive, calendar/gcal, docs, perplexity. For anything "
      "else use browser.tabs.open with the canonical URL.",
      schema({{"siteName", with_enum(prop("string", "Recognised site alias. For anything not listed, use "
                                                    "browser.tabs.open."),
                                     kSiteNames)}},
             {"siteName"})));
  return d;
}

namespace {

// ---- shared pieces of the bodies ----

std::unexpected<ToolError> bad(std::string text) { return std::unexpected(ToolError::bad_params(std::move(text))); }

std::optional<std::string> string_param(const Json& params, const char* name) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(name);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}
std::optional<bool> bool_param(const Json& params, const char* name) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(name);
  if (it == params.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

using Conn = std::shared_ptr<CdpConnection>;

// A new page at `url`, created under the connection's lock.
kit::Task<std::expected<CdpPage, ToolError>> open_page(const Conn& conn, std::string url, bool background = false) {
  auto held = co_await conn->lock();
  auto page = co_await conn->browser().new_page(std::move(url), background);
  if (!page) co_return std::unexpected(map_cdp_error(page.error()));
  co_return std::move(*page);
}

// Whether the page finished its navigation (or failed it) within 4 s.
kit::Task<bool> loaded_within_4s(const CdpPage& page) {
  auto r = co_await kit::with_timeout(page.wait_for_navigation(), std::chrono::milliseconds(4000));
  co_return r.has_value();
}

std::string summary_of_count(std::size_t n) { return fmt::format("{} tab{} open.", n, n == 1 ? "" : "s"); }

// What one tab's address and title may take of an answer: a page sets both, and one of hundreds of kilobytes
// would push every tab after it, the active one too, out of what the model is shown.
constexpr std::size_t kShownAddressChars = 256;
constexpr std::size_t kShownTitleChars = 128;

// The text, or its first `max_chars` characters and the count of those left out.
std::string shown(std::string_view text, std::size_t max_chars) {
  const std::size_t chars = text::char_count(text);
  if (chars <= max_chars) return std::string(text);
  return fmt::format("{}\u2026({} more characters)", text::char_prefix(text, max_chars), chars - max_chars);
}

// ---- tab tools ----

kit::Task<ToolResult> tabs_list(const Json&) {
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  auto pages = co_await list_pages(**conn);
  if (!pages) co_return std::unexpected(pages.error());
  struct Row {
    std::expected<Json, ToolError> row;
    bool visible = false;
  };
  auto rows = co_await each_page(*pages, [](CdpPage page) -> kit::Task<Row> {
    auto url = co_await page.url();
    if (!url) co_return Row{std::unexpected(map_cdp_error(url.error()))};
    auto title = co_await page.title();
    if (!title) co_return Row{std::unexpected(map_cdp_error(title.error()))};
    auto probing = probe_visible(page);
    auto visible = co_await std::move(probing);
    Json row{{"tabId", page.target_id()},
             {"title", shown(title->value_or(""), kShownTitleChars)},
             {"url", shown(url->value_or(""), kShownAddressChars)}};
    if (!visible) row["answering"] = false;
    co_return Row{std::move(row), visible.value_or(false)};
  });
  Json tabs = Json::array();
  bool active_seen = false;
  for (auto& r : rows) {
    if (!r.row) co_return std::unexpected(r.row.error());
    const bool active = r.visible && !active_seen;
    active_seen = active_seen || active;
    r.row->emplace("active", active);
    tabs.push_back(std::move(*r.row));
  }
  const std::size_t n = tabs.size();
  co_return ToolOutput::success(summary_of_count(n), Json{{"tabs", std::move(tabs)}});
}

kit::Task<ToolResult> tabs_open(const Json& params) {
  auto given = string_param(params, "url");
  if (!given) co_return bad("browser.tabs.open requires url");
  auto url = web::normalize_url(*given);
  if (!url) co_return bad("Invalid URL: " + shown(*given, kShownAddressChars));
  const bool focus = bool_param(params, "focus").value_or(true);
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  auto page = co_await open_page(*conn, *url, !focus);
  if (!page) co_return std::unexpected(page.error());
  if (focus) (void)co_await page->activate();
  const bool load = co_await loaded_within_4s(*page);
  const std::string address = shown(*url, kShownAddressChars);
  co_return ToolOutput::success("Opened " + address + ".",
                                Json{{"tabId", page->target_id()}, {"url", address}, {"load", load}});
}

kit::Task<Verification> tabs_open_check(const Json&, const ToolOutput& out) {
  auto tab = string_param(out.data, "tabId");
  if (!tab) co_return Verification::not_checked();
  auto conn = co_await connect();
  if (!conn) co_return Verification::failed("CDP gone after tabs.open");
  std::expected<std::vector<CdpPage>, cdp::Error> pages;
  {
    auto held = co_await (*conn)->lock();
    pages = co_await (*conn)->browser().pages();
  }
  if (!pages) co_return Verification::failed("post-open pages() failed: " + pages.error().text);
  for (auto& p : *pages)
    if (p.target_id() == *tab) co_return Verification::passed();
  co_return Verification::failed("opened tab not present in browser.pages()");
}

kit::Task<ToolResult> tabs_focus(const Json& params) {
  auto tab = string_param(params, "tabId");
  if (!tab) co_return bad("browser.tabs.focus requires tabId");
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  {
    auto held = co_await (*conn)->lock();
    auto done = co_await CdpPage((*conn)->shared_browser(), *tab).activate();
    if (!done) co_return std::unexpected(map_cdp_error(done.error()));
  }
  co_return ToolOutput::success("Tab focused.", Json{{"tabId", *tab}});
}

kit::Task<ToolResult> close_one(std::optional<std::string> tab) {
  auto page = co_await active_page(std::move(tab));
  if (!page) co_return std::unexpected(page.error());
  const std::string id = page->target_id();
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  {
    auto held = co_await (*conn)->lock();
    auto done = co_await (*conn)->browser().close_page(id);
    if (!done) co_return std::unexpected(map_cdp_error(done.error()));
  }
  co_return ToolOutput::success("Closed tab.", Json{{"tabId", id}});
}

kit::Task<ToolResult> tabs_close(const Json& params) { return close_one(string_param(params, "tabId")); }
kit::Task<ToolResult> closetab(const Json&) { return close_one(std::nullopt); }

kit::Task<ToolResult> tabs_close_all(const Json& params) {
  const bool keep_active = bool_param(params, "keep_active").value_or(true);
  std::optional<std::string> filter;
  if (auto f = string_param(params, "url_contains")) filter = ascii_lower(*f);
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  auto pages = co_await list_pages(**conn);
  if (!pages) co_return std::unexpected(pages.error());
  const std::int64_t total = static_cast<std::int64_t>(pages->size());
  std::optional<std::string> kept;
  if (keep_active) {
    for (auto& p : *pages) {
      auto probing = probe_visible(p);
      const auto visible = co_await std::move(probing);
      if (visible == true) {
        kept = p.target_id();
        break;
      }
    }
  }
  std::int64_t closed = 0, failed = 0;
  for (auto& p : *pages) {
    if (kept && p.target_id() == *kept) continue;
    if (filter) {
      auto url = co_await p.url();
      std::string u = url && *url ? ascii_lower(**url) : std::string();
      if (u.find(*filter) == std::string::npos) continue;
    }
    auto held = co_await (*conn)->lock();
    auto done = co_await (*conn)->browser().close_page(p.target_id());
    held.release();
    if (done) {
      ++closed;
    } else {
      ++failed;
    }
  }
  const std::int64_t remaining = std::max<std::int64_t>(total - closed, 0);
  std::string could_not = failed > 0 ? fmt::format(" ({} could not be closed)", failed) : std::string();
  co_return ToolOutput::success(fmt::format("Closed {} tab(s){}; {} remaining.", closed, could_not, remaining),
                                Json{{"closed", closed}, {"failed", failed}, {"remaining", remaining}, {"total", total}});
}

// ---- navigation ----

constexpr const char* kNavigationProbe =
    "(() => { const e = performance.getEntriesByType('navigation')[0]; return JSON.stringify({"
    "status: e && typeof e.responseStatus === 'number' ? e.responseStatus : null, "
    "redirectCount: e && typeof e.redirectCount === 'number' ? e.redirectCount : null, "
    "finalUrl: location.href}); })()";

kit::Task<ToolResult> goto_(const Json& params) {
  auto given = string_param(params, "url");
  if (!given) co_return bad("browser.goto requires url");
  auto url = web::normalize_url(*given);
  if (!url) co_return bad("Invalid URL: " + *given);
  bool created = false;
  auto page = co_await active_page();
  if (page) {
    auto nav = co_await page->navigate(*url);
    if (!nav) co_return std::unexpected(map_cdp_error(nav.error()));
  } else if (page.error() == ToolError::external("No open tabs.")) {
    auto conn = co_await connect();
    if (!conn) co_return std::unexpected(conn.error());
    page = co_await open_page(*conn, *url);
    if (!page) co_return std::unexpected(page.error());
    (void)co_await page->activate();
    created = true;
  } else {
    co_return std::unexpected(page.error());
  }
  (void)co_await page->wait_for_navigation();

  std::optional<std::int64_t> status;
  std::int64_t redirects = 0;
  std::string final_url = *url;
  if (auto probe = co_await page->evaluate(kNavigationProbe)) {
    Json report = probe->is_string() ? bounded_json::parse_or_discarded(probe->get<std::string>()) : Json();
    if (report.is_object()) {
      if (auto s = report.find("status"); s != report.end() && s->is_number_integer() &&
                                          (s->is_number_unsigned() ? s->get<std::uint64_t>() <= std::uint64_t(
                                                                         std::numeric_limits<std::int64_t>::max())
                                                                   : true))
        status = s->get<std::int64_t>();
      if (auto r = report.find("redirectCount"); r != report.end() && r->is_number_integer())
        redirects = r->get<std::int64_t>();
      if (auto f = report.find("finalUrl"); f != report.end() && f->is_string()) final_url = f->get<std::string>();
    }
  }
  log::get("ostrel::browser")
      ->info("browser.goto status={} redirect_count={} final_url={}",
             status ? std::to_string(*status) : std::string("unknown"), redirects, final_url);
  Json data{{"tabId", page->target_id()},
            {"url", *url},
            {"status", status ? Json(*status) : Json()},
            {"redirect_count", redirects},
            {"final_url", final_url},
            {"created_tab", created}};
  if (status && *status >= 400)
    co_return ToolOutput::failure("", fmt::format("Loaded {} but got HTTP {}.", final_url, *status), std::move(data));
  std::string http = status ? fmt::format(" (HTTP {})", *status) : std::string();
  co_return ToolOutput::success(
      created ? fmt::format("Opened new tab to {}{}.", final_url, http) : fmt::format("Loaded {}{}.", final_url, http),
      std::move(data));
}

kit::Task<Verification> goto_check(const Json&, const ToolOutput& out) {
  auto expected = string_param(out.data, "final_url");
  if (!expected) expected = string_param(out.data, "url");
  if (!expected) co_return Verification::not_checked();
  auto tab = string_param(out.data, "tabId");
  if (!tab) co_return Verification::not_checked();
  auto page = co_await active_page(*tab);
  if (!page) co_return Verification::failed("tab gone after goto");
  auto current = co_await page->url();
  if (!current) co_return Verification::failed("post-goto url read failed: " + current.error().text);
  if (!*current) co_return Verification::failed("page reports no URL");
  if (canonicalize_url(**current) == canonicalize_url(*expected)) co_return Verification::passed();
  auto a = extract_host(**current), b = extract_host(*expected);
  if (a && b && ascii_lower(*a) == ascii_lower(*b)) co_return Verification::passed();
  co_return Verification::failed(fmt::format("url mismatch: {} vs {}", **current, *expected));
}

kit::Task<ToolResult> newtab(const Json&) {
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  auto page = co_await open_page(*conn, "about:blank");
  if (!page) co_return std::unexpected(page.error());
  (void)co_await page->activate();
  co_return ToolOutput::success("Opened new tab.", Json{{"tabId", page->target_id()}});
}

kit::Task<ToolResult> back(const Json&) {
  auto page = co_await active_page();
  if (!page) co_return std::unexpected(page.error());
  auto v = co_await eval_js(*page, "(() => { window.history.back(); return true; })()");
  if (!v) co_return std::unexpected(v.error());
  co_return ToolOutput::success("Went back.");
}

kit::Task<ToolResult> scroll(const Json& params) {
  auto direction = string_param(params, "direction");
  if (!direction) co_return bad("browser.scroll requires direction");
  double amount = 600;
  if (params.contains("amount") && params["amount"].is_number()) amount = params["amount"].get<double>();
  auto page = co_await active_page(string_param(params, "tabId"));
  if (!page) co_return std::unexpected(page.error());
  std::string statement;
  if (*direction == "up") {
    statement = fmt::format("window.scrollBy({{top: -{}}});", amount);
  } else if (*direction == "down") {
    statement = fmt::format("window.scrollBy({{top: {}}});", amount);
  } else if (*direction == "top") {
    statement = "window.scrollTo({top: 0});";
  } else if (*direction == "bottom") {
    statement = "window.scrollTo({top: document.body.scrollHeight});";
  } else {
    co_return bad("Invalid direction: " + *direction);
  }
  auto v = co_await eval_js(*page, "(() => { " + statement + " return true; })()");
  if (!v) co_return std::unexpected(v.error());
  co_return ToolOutput::success("Scrolled.", Json{{"direction", *direction}, {"amount", amount}});
}

kit::Task<ToolResult> refresh(const Json&) {
  auto page = co_await active_page();
  if (!page) co_return std::unexpected(page.error());
  auto reloaded = co_await page->reload();
  if (!reloaded) co_return std::unexpected(map_cdp_error(reloaded.error()));
  auto waited = co_await page->wait_for_navigation();
  if (!waited) co_return std::unexpected(map_cdp_error(waited.error()));
  co_return ToolOutput::success("Refreshed.");
}

// Alias to site name; several aliases share a site.
constexpr std::pair<std::string_view, std::string_view> kSiteAliases[] = {
    {"youtube", "youtube"},     {"gmail", "gmail"},         {"mail", "gmail"},
    {"maps", "maps"},           {"github", "github"},       {"twitter", "twitter"},
    {"x", "twitter"},           {"reddit", "reddit"},       {"chatgpt", "chatgpt"},
    {"openai", "chatgpt"},      {"claude", "claude"},       {"spotify", "spotify"},
    {"netflix", "netflix"},     {"twitch", "twitch"},       {"linkedin", "linkedin"},
    {"instagram", "instagram"}, {"facebook", "facebook"},   {"whatsapp", "whatsapp"},
    {"notion", "notion"},       {"wikipedia", "wikipedia"}, {"stackoverflow", "stackoverflow"},
    {"hackernews", "hackernews"}, {"hn", "hackernews"},     {"amazon", "amazon"},
    {"drive", "drive"},         {"calendar", "calendar"},   {"gcal", "calendar"},
    {"docs", "docs"},           {"perplexity", "perplexity"},
};

kit::Task<ToolResult> site(const Json& params) {
  auto given = string_param(params, "siteName");
  if (!given) co_return bad("browser.site requires siteName");
  const std::string alias = ascii_lower(text::trim(*given));
  auto hit = std::find_if(std::begin(kSiteAliases), std::end(kSiteAliases),
                          [&](const auto& e) { return !alias.empty() && e.first == alias; });
  if (hit == std::end(kSiteAliases)) co_return bad("Unknown site: " + *given);
  const std::string url = site_origin(hit->second);
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  auto page = co_await open_page(*conn, url);
  if (!page) co_return std::unexpected(page.error());
  (void)co_await page->activate();
  const bool loaded = co_await loaded_within_4s(*page);
  co_return ToolOutput::success("Opened " + *given + ".",
                                Json{{"tabId", page->target_id()}, {"url", url}, {"loaded", loaded}});
}

// ---- working inside a page ----

// Defined afresh in each script so nothing is left on the page; the native setter keeps frameworks that track
// the value property in step.
constexpr const char* kFillHelper =
    "const __ostrelFill = (el, v) => { try { const proto = el instanceof HTMLTextAreaElement ? "
    "HTMLTextAreaElement.prototype : HTMLInputElement.prototype; const d = Object.getOwnPropertyDescriptor(proto, "
    "'value'); if (d && d.set) { d.set.call(el, v); } else { el.value = v; } } catch (e) { el.value = v; } "
    "el.dispatchEvent(new InputEvent('input', {bubbles: true, data: v, inputType: 'insertFromPaste'})); "
    "el.dispatchEvent(new Event('change', {bubbles: true})); }; ";

// Only elements that hold text are filled: writing textContent into a container would wipe it.
constexpr const char* kFillTarget =
    "const isField = el instanceof HTMLInputElement || el instanceof HTMLTextAreaElement; "
    "if (!isField && !('value' in el) && !el.isContentEditable) return { ok: false }; "
    "el.focus(); "
    "if (isField) { __ostrelFill(el, value); } "
    "else if ('value' in el) { el.value = value; el.dispatchEvent(new Event('input', {bubbles: true})); "
    "el.dispatchEvent(new Event('change', {bubbles: true})); } "
    "else { el.textContent = value; "
    "el.dispatchEvent(new InputEvent('input', {bubbles: true, data: value, inputType: 'insertFromPaste'})); } "
    "return { ok: true, tag: el.tagName.toLowerCase() }; ";

std::string fill_script(const std::string& value, const std::optional<std::string>& selector,
                        const std::optional<std::string>& label) {
  std::string s = "(() => { ";
  s += kFillHelper;
  s += "const value = " + quote_js_string(value) + "; ";
  if (selector) {
    s += "const el = document.querySelector(" + quote_js_string(*selector) + "); if (!el) return { ok: false }; ";
  } else {
    s += "const want = " + quote_js_string(*label) + ".toLowerCase().trim(); let el = null; "
         "for (const l of document.querySelectorAll('label')) { "
         "if (!(l.innerText || '').toLowerCase().trim().includes(want)) continue; "
         "const f = l.getAttribute('for'); let t = f ? document.getElementById(f) : null; "
         "if (!t) t = l.querySelector('input,textarea,select,[contenteditable]'); "
         "if (t) { el = t; break; } } "
         "if (!el) el = Array.from(document.querySelectorAll('input,textarea')).find((e) => "
         "(e.placeholder || '').toLowerCase().includes(want) || "
         "(e.getAttribute('aria-label') || '').toLowerCase().includes(want)) || null; "
         "if (!el) return { ok: false }; ";
  }
  s += kFillTarget;
  s += "})()";
  return s;
}

kit::Task<ToolResult> fill(const Json& params) {
  auto value = string_param(params, "value");
  if (!value) co_return bad("browser.fill requires value");
  auto tab = string_param(params, "tabId");
  auto selector = string_param(params, "selector");
  auto label = string_param(params, "label");
  if (!selector && !label) co_return bad("browser.fill requires selector or label");
  auto page = co_await active_page(tab);
  if (!page) co_return std::unexpected(page.error());
  auto v = co_await eval_js(*page, fill_script(*value, selector, label));
  if (!v) co_return std::unexpected(v.error());
  if (!v->is_object() || !v->contains("ok") || (*v)["ok"] != Json(true))
    co_return ToolOutput::failure("", "Could not fill target field.", Json());
  Json tag = v->contains("tag") ? (*v)["tag"] : Json();
  co_return ToolOutput::success("Filled.", Json{{"value", *value}, {"tag", tag}});
}

constexpr std::size_t kReadDefault = 4000;
constexpr std::size_t kReadFloor = 200;

// innerText lays the text out, so each container's is read once.
constexpr const char* kMainContentScript =
    "(() => { for (const sel of ['article', 'main', '[role=main]', '#content', '.content', 'body']) { "
    "const el = document.querySelector(sel); const t = el ? (el.innerText || '') : ''; if (t.length > 120) return t; } "
    "return document.body ? (document.body.innerText || '') : ''; })()";

std::size_t read_limit(const Json& params) {
  if (!params.is_object()) return kReadDefault;
  auto it = params.find("max");
  if (it == params.end() || !it->is_number_integer()) return kReadDefault;
  if (it->is_number_unsigned())
    return std::max<std::size_t>(static_cast<std::size_t>(std::min<std::uint64_t>(
                                     it->get<std::uint64_t>(), std::numeric_limits<std::size_t>::max())),
                                 kReadFloor);
  const std::int64_t n = it->get<std::int64_t>();
  return n < 0 ? kReadDefault : std::max<std::size_t>(static_cast<std::size_t>(n), kReadFloor);
}

// Runs `script` so that only the head of a long text crosses the connection: a megabyte page costs Chrome tens of
// milliseconds to send whole, against a few to cut. Every UTF-16 unit is at least one UTF-8 byte, so the first
// `limit` units hold every character that the cut to `limit` bytes keeps; a high surrogate left last is dropped,
// since its character falls beyond the cut anyway and alone it is no valid text.
std::string head_of(const std::string& script, std::size_t limit) {
  return fmt::format(
      "((t) => typeof t === 'string' && t.length > {0} ? "
      "t.slice(0, (t.charCodeAt({0} - 1) & 0xFC00) === 0xD800 ? {0} - 1 : {0}) : t)({1})",
      limit, script);
}

// Cuts at most `limit` bytes, moved down to the start of a UTF-8 character.
void cut_utf8(std::string& text, std::size_t limit) { text.resize(ostrel::text::utf8_prefix(text, limit).size()); }

kit::Task<ToolResult> read(const Json& params) {
  auto tab = string_param(params, "tabId");
  const std::string mode = string_param(params, "mode").value_or("main");
  auto selector = string_param(params, "selector");
  const std::size_t limit = read_limit(params);
  auto page = co_await active_page(tab);
  if (!page) co_return std::unexpected(page.error());
  std::string script;
  if (mode == "html" && selector) {
    script = "(() => { const el = document.querySelector(" + quote_js_string(*selector) +
             "); return el ? el.outerHTML : ''; })()";
  } else if (mode == "text" && selector) {
    script = "(() => { const el = document.querySelector(" + quote_js_string(*selector) +
             "); return el ? (el.innerText || el.textContent || '') : ''; })()";
  } else {
    script = kMainContentScript;
  }
  auto v = co_await eval_js(*page, head_of(script, limit));
  if (!v) co_return std::unexpected(v.error());
  std::string content = v->is_string() ? v->get<std::string>() : std::string();
  cut_utf8(content, limit);
  auto url = co_await page->url();
  if (!url) co_return std::unexpected(map_cdp_error(url.error()));
  // The document's own title: the target's title falls back to the address when the page has none.
  auto title = co_await page->evaluate("document.title");
  if (!title) co_return std::unexpected(map_cdp_error(title.error()));
  const std::string u = url->value_or(""), t = title->is_string() ? title->get<std::string>() : std::string();
  const std::size_t length = content.size();
  std::string summary = fmt::format("Read {} chars from \"{}\".", length, t.empty() ? u : t);
  co_return ToolOutput::success(
      std::move(summary),
      Json{{"tabId", page->target_id()}, {"url", u}, {"title", t}, {"content", std::move(content)}, {"length", length}});
}

// ---- click ----

// A flag counts only when it is JSON true; anything but an object has no keys.
bool flag(const Json& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key] == Json(true);
}


constexpr const char* CLICK_PATH_JS =
    "(el) => { const parts = []; let n = el; while (n && n.nodeType === 1 && parts.length < 6) { "
    "let seg = n.tagName.toLowerCase(); if (n.id) { seg += '#' + n.id; } else { "
    "const cls = Array.from(n.classList).slice(0, 3); if (cls.length) seg += '.' + cls.join('.'); "
    "const p = n.parentNode; if (p && p.children && p.children.length > 1) "
    "seg += ':nth-child(' + (Array.prototype.indexOf.call(p.children, n) + 1) + ')'; } "
    "parts.unshift(seg); n = n.parentNode; } return parts.join(' > '); }";
constexpr const char* CLICK_SCORE_JS =
    "(el, query) => { if (!el) return 0; "
    "const txt = (el.innerText || el.value || el.getAttribute('aria-label') || '').toLowerCase().trim(); "
    "const q = (query || '').toLowerCase().trim(); const tag = el.tagName.toLowerCase(); "
    "const role = el.getAttribute('role'); let s = 0; "
    "if (tag === 'button' || tag === 'a') s += 30; else if (role === 'button' || role === 'link') s += 20; "
    "else if (tag === 'input' && (el.type || '').toLowerCase() === 'submit') s += 25; else s += 10; "
    "if (q && txt) { if (txt === q) s += 50; else if (txt.startsWith(q) || txt.endsWith(q)) s += 30; "
    "else if (txt.includes(q)) s += 20; s += Math.max(0, 20 - Math.abs(txt.length - q.length)); } "
    "try { const r = el.getBoundingClientRect(); "
    "if (r.width > 0 && r.height > 0 && r.top < innerHeight && r.bottom > 0) s += 15; } catch (e) {} "
    "return s; }";

// The label the role and text strategies compare and report.
constexpr const char* kClickLabel =
    "const labelOf = (e) => e.innerText || e.value || e.getAttribute('aria-label') || ''; ";
// Picks the best of `cands` (ties to the earlier), or returns `miss`; then clicks and reports.
std::string click_best(const std::string& miss, const std::string& extra) {
  return "let best = null, bestScore = 0; for (const c of cands) { const sc = score(c.el, c.q); "
         "if (sc > bestScore) { best = c.el; bestScore = sc; } } if (!best) return " +
         miss + "; const matched = path(best); const urlBefore = location.href; "
         "best.scrollIntoView({ block: 'center' }); best.click(); "
         "return { ok: true, tag: best.tagName.toLowerCase(), text: labelText(best).slice(0, 60), "
         "matchedSelector: matched, matchedScore: bestScore, " +
         extra + ", urlBefore }; ";
}

struct ClickPlan {
  std::string script;
  const char* param;  // the parameter named in the miss text
  std::string value;
};

ClickPlan click_plan(const std::optional<std::string>& selector, const std::optional<std::string>& aria,
                     const std::optional<std::string>& role, const std::optional<std::string>& text) {
  std::string s = std::string("(() => { const path = ") + CLICK_PATH_JS + "; const score = " + CLICK_SCORE_JS + "; ";
  if (selector) {
    s += "const sel = " + quote_js_string(*selector) +
         "; const el = document.querySelector(sel); if (!el) return { ok: false, originalSelector: sel }; "
         "const matched = path(el); const urlBefore = location.href; el.scrollIntoView({ block: 'center' }); "
         "el.click(); return { ok: true, tag: el.tagName.toLowerCase(), matchedSelector: matched, "
         "originalSelector: sel, urlBefore }; })()";
    return {s, "selector", *selector};
  }
  if (aria) {
    s += "const lit = " + quote_js_string(*aria) + "; const want = lit.toLowerCase().trim(); ";
    s += "const role = " + (role ? quote_js_string(*role) : std::string("''")) + "; ";
    s += "const labelText = (e) => e.innerText || e.getAttribute('aria-label') || ''; "
         "const cands = []; for (const el of document.querySelectorAll('[aria-label]')) { "
         "if (role && el.getAttribute('role') !== role && el.tagName.toLowerCase() !== role) continue; "
         "const al = (el.getAttribute('aria-label') || '').toLowerCase().trim(); "
         "if (!al || !(al === want || al.includes(want))) continue; cands.push({ el, q: want }); } ";
    s += click_best("{ ok: false, originalAriaLabel: lit }", "originalAriaLabel: lit") + "})()";
    return {s, "ariaLabel", *aria};
  }
  if (role) {
    s += kClickLabel;
    s += "const wantRole = " + quote_js_string(*role) + "; const wantText = " +
         quote_js_string(text.value_or("")) + ".toLowerCase().trim(); const labelText = labelOf; ";
    s += "const cands = []; for (const el of document.querySelectorAll('[role=\"' + wantRole + '\"], ' + wantRole)) "
         "{ if (wantText && !labelOf(el).toLowerCase().trim().includes(wantText)) continue; "
         "cands.push({ el, q: wantText }); } ";
    s += click_best("{ ok: false, originalRole: wantRole, originalText: wantText }",
                    "originalRole: wantRole, originalText: wantText") +
         "})()";
    return {s, "role", *role};
  }
  s += kClickLabel;
  s += "const lit = " + quote_js_string(*text) + "; const want = lit.toLowerCase().trim(); const labelText = labelOf; ";
  s += "const cands = []; for (const el of document.querySelectorAll('button, a, [role=button], [role=link], "
       "input[type=submit], [onclick], [aria-label]')) { const txt = labelOf(el).toLowerCase().trim(); "
       "if (!txt || !(txt === want || txt.includes(want))) continue; cands.push({ el, q: want }); } ";
  s += click_best("{ ok: false, originalText: lit }", "originalText: lit") + "})()";
  return {s, "text", *text};
}

kit::Task<ToolResult> click(const Json& params) {
  auto tab = string_param(params, "tabId");
  auto selector = string_param(params, "selector");
  auto aria = string_param(params, "ariaLabel");
  auto role = string_param(params, "role");
  auto text = string_param(params, "text");
  if (!selector && !aria && !role && !text) co_return bad("browser.click requires one of: selector, text, ariaLabel, role");
  auto page = co_await active_page(tab);
  if (!page) co_return std::unexpected(page.error());
  ClickPlan plan = click_plan(selector, aria, role, text);
  auto v = co_await eval_js(*page, std::move(plan.script));
  if (!v) co_return std::unexpected(v.error());
  if (!flag(*v, "ok"))
    co_return ToolOutput::failure(
        "",
        fmt::format("No element matched {} \"{}\". Call browser_read mode=main to see what's actually on the page, "
                    "then retry.",
                    plan.param, plan.value),
        Json());
  co_await kit::clock()->sleep(std::chrono::milliseconds(250));
  auto after = co_await page->url();
  // A tab closed or a Chrome gone just after the click has no address to compare: that is no navigation.
  const bool read_back = after && *after && !(*after)->empty();
  const std::string url_after = read_back ? **after : std::string();
  Json data = std::move(*v);
  data["urlAfter"] = url_after;
  auto before = string_param(data, "urlBefore");
  const bool changed = read_back && before.value_or("") != url_after;
  log::get("ostrel::browser")
      ->info("browser.click matched_selector={} url_changed={} url_after={}",
             string_param(data, "matchedSelector").value_or(""), changed, url_after);
  std::string what = string_param(data, "text").value_or(string_param(data, "tag").value_or("element"));
  const char* outcome = changed ? " (page navigated)" : read_back ? "" : " (the page could not be read back)";
  co_return ToolOutput::success(fmt::format("Clicked {}{}.", what, outcome), std::move(data));
}

kit::Task<Verification> click_check(const Json&, const ToolOutput& out) {
  auto before = string_param(out.data, "urlBefore");
  if (!before || before->empty()) co_return Verification::not_checked();
  auto after = string_param(out.data, "urlAfter");
  // An empty address is one the click could not read back.
  if (after == before || (after && after->empty())) co_return Verification::not_checked();
  co_return Verification::passed();
}

// ---- search ----

constexpr const char* kGeneralScraper =
    "(() => { const out = []; const blocks = Array.from(document.querySelectorAll("
    "'div.g, li.b_algo, div[data-sokoban-container]')).slice(0, 10); for (const b of blocks) { "
    "const a = b.querySelector('a[href^=\"http\"]'); const h = b.querySelector('h3, h2'); "
    "const s = b.querySelector('div[data-snf], .VwiC3b, .b_caption p, div[role=heading] + div'); "
    "if (!a || !h) continue; out.push({ title: (h.innerText || '').trim().slice(0, 200), url: a.href, "
    "snippet: (s ? (s.innerText || s.textContent || '') : '').trim().slice(0, 280) }); "
    "if (out.length >= 5) break; } return out; })()";
constexpr const char* kDuckDuckGoScraper =
    "(() => { const out = []; const blocks = Array.from(document.querySelectorAll("
    "'article[data-testid=\"result\"]')).slice(0, 5); for (const b of blocks) { "
    "const a = b.querySelector('a[href^=\"http\"]'); const h = b.querySelector('h2'); "
    "const s = b.querySelector('[data-result=\"snippet\"]'); if (!a || !h) continue; "
    "out.push({ title: (h.innerText || '').trim().slice(0, 200), url: a.href, "
    "snippet: (s ? (s.innerText || s.textContent || '') : '').trim().slice(0, 280) }); } return out; })()";
constexpr const char* kYouTubeScraper =
    "(() => { const out = []; const blocks = Array.from(document.querySelectorAll("
    "'ytd-video-renderer, ytd-compact-video-renderer')).slice(0, 5); for (const b of blocks) { "
    "const a = b.querySelector('a#video-title, a#thumbnail'); "
    "const h = b.querySelector('#video-title, yt-formatted-string#video-title'); if (!a || !a.href) continue; "
    "out.push({ title: ((h && (h.innerText || h.textContent)) || a.title || '').trim().slice(0, 200), "
    "url: a.href, snippet: '' }); } return out; })()";

// The engines' public search pages; tests put their own origins in their place.
std::string engine_origin(std::string_view site, std::string_view fallback) {
  std::string o = site_origin(site);
  return o.empty() ? std::string(fallback) : o;
}

kit::Task<ToolResult> search(const Json& params) {
  auto given = string_param(params, "query");
  if (!given) co_return bad("browser.search requires query");
  const std::string query = text::trim(*given);
  if (query.empty()) co_return bad("browser.search query is empty");
  const std::string engine = string_param(params, "engine").value_or("google");
  const std::string q = percent_encode(query);
  std::string url;
  const char* scraper = kGeneralScraper;
  if (engine == "bing") {
    url = engine_origin("bing", "https://www.bing.com") + "/search?q=" + q;
  } else if (engine == "duckduckgo") {
    url = engine_origin("duckduckgo", "https://duckduckgo.com") + "/?q=" + q;
    scraper = kDuckDuckGoScraper;
  } else if (engine == "youtube") {
    url = engine_origin("youtube", "https://www.youtube.com") + "/results?search_query=" + q;
    scraper = kYouTubeScraper;
  } else {
    url = engine_origin("google", "https://www.google.com") + "/search?q=" + q;
  }
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  auto page = co_await open_page(*conn, url);
  if (!page) co_return std::unexpected(page.error());
  (void)co_await page->activate();
  (void)co_await page->wait_for_navigation();
  auto scraped = co_await eval_js(*page, scraper);
  Json results = scraped && scraped->is_array() ? std::move(*scraped) : Json();
  std::string summary = results.is_array()
                            ? fmt::format("Found {} {} results for \"{}\".", results.size(), engine, query)
                            : fmt::format("Opened {} search for \"{}\".", engine, query);
  co_return ToolOutput::success(std::move(summary), Json{{"tabId", page->target_id()},
                                                         {"url", url},
                                                         {"query", query},
                                                         {"engine", engine},
                                                         {"results", std::move(results)}});
}

// ---- YouTube ----

constexpr const char* YOUTUBE_AD_STATE_JS =
    "(() => { const ad = !!document.querySelector('.ad-showing, .ytp-ad-player-overlay, .ytp-ad-text'); "
    "const b = document.querySelector('.ytp-ad-skip-button, .ytp-ad-skip-button-modern, .ytp-skip-ad-button'); "
    "return { ad_showing: ad, skip_visible: !!(b && b.offsetParent !== null) }; })()";
constexpr const char* YOUTUBE_SKIP_CLICK_JS =
    "(() => { const b = document.querySelector('.ytp-ad-skip-button, .ytp-ad-skip-button-modern, "
    ".ytp-skip-ad-button'); if (b) { b.click(); return { clicked: true }; } return { clicked: false }; })()";
constexpr const char* YOUTUBE_PAUSE_JS =
    "(() => { const v = document.querySelector('video'); if (!v) return { ok: false, why: 'no video' }; v.pause(); "
    "return { ok: true, paused: true, t: v.currentTime }; })()";
constexpr const char* YOUTUBE_RESUME_JS =
    "(() => { const v = document.querySelector('video'); if (!v) return { ok: false, why: 'no video' }; "
    "v.play().catch(() => {}); return { ok: true, paused: false, t: v.currentTime }; })()";
constexpr const char* YOUTUBE_NEXT_JS =
    "(() => { const n = document.querySelector('.ytp-next-button, a.ytp-next-button'); "
    "if (n && !n.hasAttribute('disabled')) { n.click(); return { ok: true, via: 'next-button' }; } "
    "const v = document.querySelector('video'); "
    "if (v && Number.isFinite(v.duration)) { v.currentTime = v.duration; return { ok: true, via: 'seek-end' }; } "
    "return { ok: false, why: 'no next button or video' }; })()";

constexpr const char* YOUTUBE_SEARCH_TILE_JS =
    "(() => { const a = document.querySelector('ytd-video-renderer a#video-title[href*=\"/watch?v=\"]') || "
    "document.querySelector('a#video-title[href*=\"/watch?v=\"]') || "
    "document.querySelector('a#thumbnail[href*=\"/watch?v=\"]'); if (!a) return { ok: false }; "
    "const title = (a.innerText || a.title || a.getAttribute('title') || '').trim().slice(0, 200); "
    "const href = a.href; a.scrollIntoView({ block: 'center' }); a.click(); return { ok: true, title, href }; })()";
constexpr const char* YOUTUBE_CHANNEL_TILE_JS =
    "(() => { const a = document.querySelector('ytd-rich-item-renderer a#video-title-link[href*=\"/watch?v=\"]') || "
    "document.querySelector('ytd-grid-video-renderer a#video-title[href*=\"/watch?v=\"]') || "
    "document.querySelector('a#video-title-link[href*=\"/watch?v=\"]') || "
    "document.querySelector('a#thumbnail[href*=\"/watch?v=\"]'); if (!a) return { ok: false }; "
    "const title = (a.innerText || a.title || a.getAttribute('title') || '').trim().slice(0, 200); "
    "const href = a.href; a.scrollIntoView({ block: 'center' }); a.click(); return { ok: true, title, href }; })()";
constexpr const char* YOUTUBE_WATCH_STATE_JS =
    "(() => { const href = location.href; const onWatch = href.includes('/watch?v='); let title = ''; "
    "if (onWatch) { const h = document.querySelector('h1.ytd-watch-metadata yt-formatted-string, h1 "
    "yt-formatted-string'); title = ((h && h.innerText) || document.title || '').trim().slice(0, 200); } "
    "return { onWatch, href, title }; })()";
constexpr const char* YOUTUBE_VIDEO_STATE_JS =
    "(() => { const v = document.querySelector('video'); if (!v) return { ct: 0, paused: true, ready: 0 }; "
    "return { ct: v.currentTime || 0, paused: !!v.paused, ready: v.readyState || 0 }; })()";

std::string text_of(const Json& v, const char* key) {
  return v.is_object() && v.contains(key) && v[key].is_string() ? v[key].get<std::string>() : std::string();
}

// Unicode white space at both ends.
std::string trim_param(const Json& params, const char* name) {
  return text::trim(string_param(params, name).value_or(""));
}

// How long the video has to have played, in seconds, with no advertisement shown before none is expected.
constexpr double kPlayedWithoutAdS = 1.0;

kit::Task<Json> youtube_eval(const CdpPage& page, const char* script) {
  auto v = co_await eval_js(page, script);
  co_return v ? std::move(*v) : Json();
}

// Up to 15 attempts, 200 ms apart, until the script's `hit` flag is set; takes its title and address.
kit::Task<bool> find_video(const CdpPage& page, const char* script, const char* hit, std::string& title,
                           std::string& href) {
  for (int i = 0; i < 15; ++i) {
    Json v = co_await youtube_eval(page, script);
    if (flag(v, hit)) {
      title = text_of(v, "title");
      href = text_of(v, "href");
      co_return true;
    }
    co_await kit::clock()->sleep(std::chrono::milliseconds(200));
  }
  co_return false;
}

kit::Task<ToolResult> youtube(const Json& params) {
  const std::string query = trim_param(params, "query");
  std::string channel = trim_param(params, "channel");
  channel.erase(0, channel.find_first_not_of('@') == std::string::npos ? channel.size()
                                                                         : channel.find_first_not_of('@'));
  channel = text::trim(channel);
  std::string mode = trim_param(params, "mode");
  if (mode.empty()) mode = "search";

  const std::string origin = engine_origin("youtube", "https://www.youtube.com");
  std::string open_url, label;
  if (mode == "search") {
    if (query.empty()) co_return bad("browser.youtube mode=\"search\" requires query");
    open_url = origin + "/results?search_query=" + percent_encode(query);
    label = "search \"" + query + "\"";
  } else if (mode == "latest") {
    if (channel.empty()) co_return bad("browser.youtube mode=\"latest\" requires channel");
    open_url = origin + "/@" + percent_encode(channel) + "/videos";
    label = "@" + channel + " latest video";
  } else if (mode == "live") {
    if (channel.empty()) co_return bad("browser.youtube mode=\"live\" requires channel");
    open_url = origin + "/@" + percent_encode(channel) + "/live";
  } else {
    co_return bad("browser.youtube: unknown mode \"" + mode + "\" (expected search|live|latest)");
  }

  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  auto page = co_await open_page(*conn, open_url);
  if (!page) co_return std::unexpected(page.error());
  const std::string tab_id = page->target_id();
  (void)co_await page->activate();
  (void)co_await page->wait_for_navigation();
  auto clock = kit::clock();
  auto logger = log::get("ostrel::actuator::browser");

  std::string title, href;
  if (mode == "live") {
    const bool hit = co_await find_video(*page, YOUTUBE_WATCH_STATE_JS, "onWatch", title, href);
    if (!hit) {
      Json w = co_await youtube_eval(*page, YOUTUBE_WATCH_STATE_JS);
      std::string host = extract_host(origin).value_or("youtube.com");
      if (host.starts_with("www.")) host.erase(0, 4);
      co_return ToolOutput::failure(
          "",
          fmt::format("@{} is not live right now — {}/@{}/live did not redirect to a watch page.", channel, host,
                      channel),
          Json{{"tabId", tab_id},
               {"mode", "live"},
               {"channel", channel},
               {"url", open_url},
               {"landed_on", text_of(w, "href")},
               {"is_live", false}});
    }
  } else {
    const char* tile = mode == "search" ? YOUTUBE_SEARCH_TILE_JS : YOUTUBE_CHANNEL_TILE_JS;
    if (!co_await find_video(*page, tile, "ok", title, href))
      co_return ToolOutput::failure(
          "", fmt::format("Couldn't find a video tile for {} — page may not have loaded yet.", label),
          Json{{"tabId", tab_id}, {"mode", mode}, {"url", open_url}});
    // The click only starts the navigation: polled before the watch page stands, the list page shows no
    // advertisement and a skippable one would be left playing. A page that never gets there is left to the
    // playback check.
    std::string watch_title, watch_href;
    (void)co_await find_video(*page, YOUTUBE_WATCH_STATE_JS, "onWatch", watch_title, watch_href);
  }

  // The player may start an advertisement a moment after the page stands, so a poll without one does not end
  // the phase: the video itself has to have played for a second with none shown.
  bool ad_seen = false;
  std::string skip_method = "none";
  bool ad_ended = false;
  bool showing_before = false;  // the last look found an advertisement that no click had ended
  for (int i = 0; i < 30 && !ad_ended; ++i) {
    Json a = co_await youtube_eval(*page, YOUTUBE_AD_STATE_JS);
    const bool showing = flag(a, "ad_showing"), skip = flag(a, "skip_visible");
    if (!showing) {
      if (showing_before) skip_method = "wait";
      showing_before = false;
      Json v = co_await youtube_eval(*page, YOUTUBE_VIDEO_STATE_JS);
      if (v.is_object() && v.contains("ct") && v["ct"].is_number() && v["ct"].get<double>() > kPlayedWithoutAdS) {
        ad_ended = true;
        break;
      }
    } else {
      ad_seen = true;
      showing_before = true;
      if (skip) {
        (void)co_await youtube_eval(*page, YOUTUBE_SKIP_CLICK_JS);
        skip_method = "skipped";
        co_await clock->sleep(std::chrono::milliseconds(400));
        Json again = co_await youtube_eval(*page, YOUTUBE_AD_STATE_JS);
        if (!flag(again, "ad_showing")) showing_before = false;
      }
      if (i % 5 == 4) logger->info("browser.youtube ad poll i={} ad_showing={} skip_visible={}", i, showing, skip);
    }
    co_await clock->sleep(std::chrono::milliseconds(200));
  }
  if (!ad_ended && ad_seen && skip_method == "none") skip_method = "wait";

  bool playing = false;
  double current_time = 0.0;
  std::int64_t ready_state = 0;
  for (int i = 0; i < 15; ++i) {
    Json v = co_await youtube_eval(*page, YOUTUBE_VIDEO_STATE_JS);
    current_time = v.is_object() && v.contains("ct") && v["ct"].is_number() ? v["ct"].get<double>() : 0.0;
    ready_state = 0;
    if (v.is_object() && v.contains("ready") && v["ready"].is_number_integer() &&
        (!v["ready"].is_number_unsigned() ||
         v["ready"].get<std::uint64_t>() <= std::uint64_t(std::numeric_limits<std::int64_t>::max())))
      ready_state = v["ready"].get<std::int64_t>();
    const bool paused = !(v.is_object() && v.contains("paused") && v["paused"].is_boolean()) || v["paused"].get<bool>();
    if (!paused && current_time > 0.1 && ready_state > 1) {
      playing = true;
      break;
    }
    if (i % 5 == 4)
      logger->info("browser.youtube playback poll i={} ct={:.2f} paused={} ready={}", i, current_time, paused,
                   ready_state);
    co_await clock->sleep(std::chrono::milliseconds(200));
  }

  // The keys both playback outcomes share; each adds its last one.
  Json data{{"tabId", tab_id},       {"mode", mode},         {"query", query},
            {"channel", channel},    {"title", title},       {"url", href},
            {"ad_seen", ad_seen},    {"skip_method", skip_method},
            {"play_state", playing ? "playing" : "unknown"}, {"current_time", current_time}};
  if (!playing) {
    data["ready_state"] = ready_state;
    co_return ToolOutput::failure(
        "",
        fmt::format("Video opened but did not start playing within 3s (currentTime={:.2f}, readyState={}). Could be "
                    "age-gated, geo-blocked, or behind a long un-skippable ad.",
                    current_time, ready_state),
        std::move(data));
  }
  data["is_live"] = mode == "live";
  std::string summary;
  if (mode == "live") {
    summary = title.empty() ? fmt::format("Playing @{}'s live stream.", channel)
                            : fmt::format("Playing @{} live: {}.", channel, title);
  } else if (mode == "latest") {
    summary = title.empty() ? fmt::format("Playing @{}'s latest video.", channel)
                            : fmt::format("Playing @{}'s latest: {}.", channel, title);
  } else if (title.empty()) {
    summary = fmt::format("Playing first YouTube result for \"{}\".", query);
  } else if (skip_method == "wait") {
    summary = fmt::format("Playing {} (after ad).", title);
  } else if (skip_method == "skipped") {
    summary = fmt::format("Playing {} (skipped ad).", title);
  } else {
    summary = fmt::format("Playing {}.", title);
  }
  co_return ToolOutput::success(std::move(summary), std::move(data));
}

kit::Task<ToolResult> youtube_control(const char* script, const char* done, const char* what) {
  auto page = co_await find_youtube_tab();
  if (!page) co_return std::unexpected(page.error());
  auto v = co_await eval_js(*page, script);
  if (!v) co_return std::unexpected(v.error());
  if (flag(*v, "ok")) co_return ToolOutput::success(done, std::move(*v));
  std::string why = v->is_object() && v->contains("why") && (*v)["why"].is_string()
                        ? (*v)["why"].get<std::string>()
                        : std::string("unknown");
  co_return ToolOutput::failure("", fmt::format("youtube {}: {}", what, why), Json());
}

kit::Task<ToolResult> youtube_pause(const Json&) {
  return youtube_control(YOUTUBE_PAUSE_JS, "Paused YouTube.", "pause");
}
kit::Task<ToolResult> youtube_resume(const Json&) {
  return youtube_control(YOUTUBE_RESUME_JS, "Resumed YouTube.", "resume");
}
kit::Task<ToolResult> youtube_next(const Json&) {
  return youtube_control(YOUTUBE_NEXT_JS, "Advanced to next YouTube video.", "nextvideo");
}

kit::Task<ToolResult> youtube_adskip(const Json&) {
  auto page = co_await find_youtube_tab();
  if (!page) co_return std::unexpected(page.error());
  auto state = co_await eval_js(*page, YOUTUBE_AD_STATE_JS);
  const Json probe = state ? *state : Json();
  if (!flag(probe, "ad_showing"))
    co_return ToolOutput::failure("", "No ad is currently playing on the YouTube tab.",
                                  Json{{"ad_showing", false}, {"skip_visible", false}});
  if (!flag(probe, "skip_visible"))
    co_return ToolOutput::failure("",
                                  "An ad is playing but the Skip button is not yet available — it's still in the "
                                  "unskippable window. Wait and try again.",
                                  Json{{"ad_showing", true}, {"skip_visible", false}});
  auto clicked = co_await eval_js(*page, YOUTUBE_SKIP_CLICK_JS);
  Json result = clicked ? *clicked : Json();
  if (flag(result, "clicked")) co_return ToolOutput::success("Skipped YouTube ad.", std::move(result));
  co_return ToolOutput::failure("", "Skip button vanished between probe and click — retry shortly.",
                                std::move(result));
}

// ---- tool objects ----

using Body = kit::Task<ToolResult> (*)(const Json&);
using Check = kit::Task<Verification> (*)(const Json&, const ToolOutput&);

struct Behaviour {
  std::string_view name;
  Body body;
  std::optional<std::uint64_t> timeout_ms;
  Check check = nullptr;
};

// The tools whose bodies exist; the other declarations wait for theirs.
const Behaviour kBehaviours[] = {
    {"browser.tabs.list", tabs_list, std::nullopt},
    {"browser.tabs.open", tabs_open, 10000, tabs_open_check},
    {"browser.tabs.close", tabs_close, std::nullopt},
    {"browser.tabs.close_all", tabs_close_all, std::nullopt},
    {"browser.tabs.focus", tabs_focus, std::nullopt},
    {"browser.click", click, std::nullopt, click_check},
    {"browser.fill", fill, std::nullopt},
    {"browser.read", read, std::nullopt},
    {"browser.search", search, 10000},
    {"browser.youtube", youtube, 20000},
    {"browser.youtube.pause", youtube_pause, std::nullopt},
    {"browser.youtube.resume", youtube_resume, std::nullopt},
    {"browser.youtube.nextvideo", youtube_next, std::nullopt},
    {"browser.youtube.adskip", youtube_adskip, std::nullopt},
    {"browser.scroll", scroll, std::nullopt},
    {"browser.goto", goto_, 10000, goto_check},
    {"browser.newtab", newtab, std::nullopt},
    {"browser.closetab", closetab, std::nullopt},
    {"browser.back", back, std::nullopt},
    {"browser.refresh", refresh, std::nullopt},
    {"browser.site", site, 10000},
    {"browser.save_image", save_image, 25000, save_image_check},
};

class BrowserTool final : public tools::Tool {
 public:
  BrowserTool(ToolSpec spec, const Behaviour& b) : Tool(std::move(spec)), b_(b) {}
  kit::Task<ToolResult> call(const Json& params, tools::ToolContext&) override { return b_.body(params); }
  kit::Task<Verification> verify(const Json& params, tools::ToolContext& ctx, const ToolOutput& output) override {
    if (!b_.check) return Tool::verify(params, ctx, output);
    return b_.check(params, output);
  }
  std::optional<std::uint64_t> timeout_ms() const override { return b_.timeout_ms; }

 private:
  const Behaviour& b_;
};

}  // namespace

void register_tools(tools::ToolRegistry& registry) {
  for (auto& s : declarations()) {
    auto b = std::find_if(std::begin(kBehaviours), std::end(kBehaviours), [&](auto& e) { return e.name == s.name; });
    if (b != std::end(kBehaviours)) tools::register_(registry, std::make_shared<BrowserTool>(std::move(s), *b));
  }
}

}  // namespace ostrel::actuator::browser
