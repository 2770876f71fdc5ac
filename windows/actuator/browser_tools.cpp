// The browser tool catalogue and the bodies of the tab, navigation, scroll, reload and known-site tools.
#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "windows/actuator/browser.hpp"
#include "windows/actuator/browser_image.hpp"
#include "windows/actuator/web.hpp"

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

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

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
kit::Task<std::expected<CdpPage, ToolError>> open_page(const Conn& conn, std::string url) {
  auto held = co_await conn->lock();
  auto page = co_await conn->browser().new_page(std::move(url));
  if (!page) co_return std::unexpected(map_cdp_error(page.error()));
  co_return std::move(*page);
}

// Whether the page finished its navigation (or failed it) within 4 s.
kit::Task<bool> loaded_within_4s(const CdpPage& page) {
  auto r = co_await kit::with_timeout(page.wait_for_navigation(), std::chrono::milliseconds(4000));
  co_return r.has_value();
}

std::string summary_of_count(std::size_t n) { return fmt::format("{} tab{} open.", n, n == 1 ? "" : "s"); }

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
    auto probe = co_await page.evaluate(kVisibilityProbe);
    co_return Row{Json{{"tabId", page.target_id()}, {"title", title->value_or("")}, {"url", url->value_or("")}},
                  probe && *probe == Json(true)};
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
  if (!url) co_return bad("Invalid URL: " + *given);
  const bool focus = bool_param(params, "focus").value_or(true);
  auto conn = co_await connect();
  if (!conn) co_return std::unexpected(conn.error());
  auto page = co_await open_page(*conn, *url);
  if (!page) co_return std::unexpected(page.error());
  if (focus) (void)co_await page->activate();
  const bool load = co_await loaded_within_4s(*page);
  co_return ToolOutput::success("Opened " + *url + ".", Json{{"tabId", page->target_id()}, {"url", *url}, {"load", load}});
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
      auto v = co_await p.evaluate(kVisibilityProbe);
      if (v && *v == Json(true)) {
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
    Json report = probe->is_string() ? Json::parse(probe->get<std::string>(), nullptr, false) : Json();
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
