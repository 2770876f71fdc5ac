// Filling and reading pages in a real headless Chromium, on pages of a local server.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "core/kit/clock.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_server.hpp"
#include "daemon/tools/browser/browser.hpp"
#include "daemon/tools/browser/browser_listener.hpp"
#include "daemon/tools/desktop/flow.hpp"
#include "daemon/tools/desktop/flow_browser.hpp"

namespace ostrel::actuator::browser {
namespace {

using ostrel::testing::error_of;
using ostrel::testing::HttpReply;
using ostrel::testing::HttpServer;

tools::ToolResult page_call(std::string_view name, Json params = Json::object()) {
  return ostrel::testing::call_browser_tool(name, params);
}

std::expected<Json, ToolError> page_eval(std::string script, std::optional<std::string> tab = std::nullopt) {
  return kit::run_sync([](std::string s, std::optional<std::string> tab) -> kit::Task<std::expected<Json, ToolError>> {
    auto page = co_await active_page(std::move(tab));
    if (!page) co_return std::unexpected(page.error());
    co_return co_await eval_js(*page, std::move(s));
  }(std::move(script), std::move(tab)));
}

HttpReply page_html(std::string head, std::string body) {
  HttpReply r = HttpReply::raw("<!doctype html><html><head>" + head + "</head><body>" + body + "</body></html>");
  r.content_type = "text/html; charset=utf-8";
  return r;
}

std::string repeat(std::string_view unit, std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// Records the events each field receives, so tests see what a page's own scripts would.
constexpr const char* kFormBody =
    "<label for='email'>Your Email Address</label><input id='email'>"
    "<label>E-mail backup <input id='backup'></label>"
    "<input id='name' placeholder='Enter your name'>"
    "<input id='city' aria-label='Home city'>"
    "<textarea id='notes'>old</textarea>"
    "<select id='size'><option value='s'>S</option><option value='m'>M</option></select>"
    "<label for='bio'>Short bio</label><div id='bio' contenteditable='true'>before</div>"
    "<label for='box'>Shipping box</label><div id='box'><span>keep me</span></div>"
    "<script>window.seen = []; for (const t of ['input', 'change']) document.addEventListener(t, (e) => "
    "window.seen.push(e.target.id + ':' + t));</script>";

// A player like the video site's: the page records what the controls did to it.
constexpr const char* kPlayerBody =
    "<video></video><button class='ytp-next-button' disabled></button>"
    "<script>window.did = []; const v = document.querySelector('video'); "
    "Object.defineProperty(v, 'duration', {get: () => 30}); "
    "v.pause = function () { window.did.push('pause'); }; "
    "v.play = function () { window.did.push('play'); return Promise.reject(new Error('blocked')); }; "
    "document.querySelector('.ytp-next-button').onclick = () => window.did.push('next');</script>";

// Results pages that copy each engine's markup. The general page has eight blocks without a link or a heading
// before four good ones, so only two of the good ones fall inside the ten blocks looked at.
std::string general_results() {
  std::string body;
  for (int i = 0; i < 4; ++i) body += "<div class='g'><h3>no link</h3></div>";
  for (int i = 0; i < 4; ++i) body += "<li class='b_algo'><a href='http://127.0.0.1/x'>no heading</a></li>";
  body += "<div class='g'><a href='http://127.0.0.1/long'><h3>  " + repeat("t", 250) + "  </h3></a>"
          "<div class='VwiC3b'>" + repeat("s", 300) + "</div></div>";
  body += "<li class='b_algo'><h2><a href='http://127.0.0.1/bing'>Bing one</a></h2><div class='b_caption'><p>"
          "caption</p></div></li>";
  body += "<div class='g'><a href='http://127.0.0.1/late'><h3>too late</h3></a></div>";
  return body;
}
std::string duckduckgo_results() {
  std::string body = "<article data-testid='result'><h2>no link</h2></article>";
  for (int i = 1; i <= 6; ++i)
    body += "<article data-testid='result'><a href='http://127.0.0.1/d" + std::to_string(i) + "'><h2>Duck " +
            std::to_string(i) + "</h2></a><div data-result='snippet'>snip " + std::to_string(i) + "</div></article>";
  return body;
}
std::string youtube_results() {
  std::string body = "<ytd-video-renderer><a id='video-title'>no href</a></ytd-video-renderer>";
  for (int i = 1; i <= 6; ++i)
    body += "<ytd-video-renderer><a id='video-title' href='/watch?v=" + std::to_string(i) + "'>Video " +
            std::to_string(i) + "</a></ytd-video-renderer>";
  return body;
}

// A page of the video site that plays in place: the tile's click only changes the address, as the site's own
// links do, and the page answers the player probes from a scenario named in its address, counted per probe
// rather than timed; only "adlater" keeps the page's own time: the video plays from the page's start, and 700 ms
// in the player breaks for a skippable advertisement, during which the video's time stands still.
std::string scenario_page(const std::string& tile) {
  return tile +
         "<h1><yt-formatted-string>Live Show</yt-formatted-string></h1><video></video><script>"
         "const p = new URLSearchParams(location.search); const sc = p.get('search_query') || p.get('v') || ''; "
         "for (const a of document.querySelectorAll('a')) a.addEventListener('click', (e) => { e.preventDefault(); "
         "history.pushState(null, '', a.href); }); "
         "const st = { ct: 0, paused: true, ready: 0 }; const v = document.querySelector('video'); "
         "Object.defineProperty(v, 'currentTime', { get: () => st.ct }); "
         "Object.defineProperty(v, 'paused', { get: () => st.paused }); "
         "Object.defineProperty(v, 'readyState', { get: () => st.ready }); "
         "let ads = 0, polls = 0, gone = false, skippedAt = 0; const t0 = performance.now(); "
         "const adNow = () => !gone && performance.now() - t0 >= 700; "
         "const showAd = (on, skip) => { document.querySelectorAll('.ad-showing, .ytp-ad-skip-button')"
         ".forEach((e) => e.remove()); if (!on) return; document.body.insertAdjacentHTML('beforeend', "
         "\"<div class='ad-showing'></div><button class='ytp-ad-skip-button'></button>\"); "
         "const b = document.querySelector('.ytp-ad-skip-button'); if (!skip) b.style.display = 'none'; "
         "b.onclick = () => { gone = true; skippedAt = performance.now(); showAd(false); }; }; "
         "const q = document.querySelector.bind(document); "
         "document.querySelector = (sel) => { "
         "if (sel.startsWith('.ad-showing')) { ++ads; "
         "if (sc.includes('adlater')) showAd(adNow(), true); "
         "else if (sc.includes('skipped')) showAd(!gone, ads >= 2); "
         "else if (sc.includes('waited')) showAd(ads <= 3, false); "
         "else if (sc.includes('stuck')) showAd(true, false); } "
         "if (sel === 'video') { ++polls; "
         "if (sc.includes('adlater')) { st.paused = false; st.ready = 4; st.ct = gone "
         "? (performance.now() - skippedAt) / 1000 : Math.min(performance.now() - t0, 700) / 1000; } "
         "else if (sc.includes('nostart')) { st.ct = polls * 0.5; st.paused = true; st.ready = 4; } "
         "else if (sc.includes('meta')) { st.ct = 2; st.paused = false; st.ready = 1; } "
         "else { st.ct = 1.5; st.paused = false; st.ready = 4; } } "
         "return q(sel); };</script>";
}

// A list page whose clicked tile loads its watch page only when the page is next looked at (for the watch page
// or for an advertisement), and tells the server of that look before the look has its answer.
std::string late_tiles(const std::string& tile) {
  return tile +
         "<script>let clicked = null, told = false; "
         "for (const a of document.querySelectorAll('a')) a.addEventListener('click', (e) => { "
         "e.preventDefault(); clicked = a.href; }); "
         "const looked = () => { if (!clicked || told) return; told = true; const x = new XMLHttpRequest(); "
         "x.open('GET', '/late/looked', false); x.send(); setTimeout(() => { location.href = clicked; }, 0); }; "
         "const q = document.querySelector.bind(document); "
         "document.querySelector = (sel) => { looked(); return q(sel); }; "
         "const includes = String.prototype.includes; "
         "String.prototype.includes = function (...args) { if (args[0] === '/watch?v=') looked(); "
         "return includes.apply(this, args); };</script>";
}

class BrowserPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new HttpServer;
    server->route("/form", page_html("<title>Form</title>", kFormBody));
    server->route("/article", page_html("<title>Short article</title>",
                                        "<article>" + repeat("a", 100) + "</article><main>" +
                                            repeat("m", 2000) + "</main>"));
    server->route("/news", page_html("<title>News</title>", "<article>" + repeat("n", 5000) +
                                                                "</article><p id='x'>para <b>bold</b></p>"));
    server->route("/cyrillic", page_html("<title>Статья</title>", "<article>" + repeat("ж", 3000) + "</article>"));
    // Four-byte letters are two UTF-16 units each, and a broken one sits far past any cut.
    server->route("/emoji", page_html("<title>Faces</title>",
                                      "<article id='f'></article><script>document.getElementById('f').textContent = "
                                      "'a' + '\\u{1F600}'.repeat(2500) + '\\uD800' + 'b'.repeat(50);</script>"));
    // Half of a pair in the title and in the text, as a page's own script may leave it.
    server->route("/half", page_html("<title>Whole</title>",
                                     "<p id='h'></p><script>document.title = 'Half \\uD83D'; "
                                     "document.getElementById('h').textContent = 'before \\uDE00 after';</script>"));
    server->route("/watch", [](const ostrel::testing::HttpRequest& req) {
      if (req.target.find("v=live") != std::string::npos) return page_html("<title>Live</title>", scenario_page(""));
      return page_html("<title>Watch</title>", kPlayerBody);
    });
    server->route("/channel", page_html("<title>Channel</title>", kPlayerBody));
    server->route("/results", [](const ostrel::testing::HttpRequest& req) {
      if (req.target.find("yt-late") != std::string::npos)
        return page_html("<title>R</title>", late_tiles("<ytd-video-renderer><a id='video-title' "
                                                        "href='/late/watch?v=late-skipped'>Late Song</a>"
                                                        "</ytd-video-renderer>"));
      if (req.target.find("yt-notile") != std::string::npos)
        return page_html("<title>R</title>", scenario_page(""));
      if (req.target.find("yt-") != std::string::npos)
        return page_html("<title>R</title>", scenario_page("<ytd-video-renderer><a id='video-title' "
                                                           "href='/watch?v=abc'>  Song A  </a></ytd-video-renderer>"));
      return page_html("<title>R</title>", youtube_results());
    });
    server->route("/@livechan/live", HttpReply::redirect("/watch?v=live1"));
    server->route("/@quiet/live", page_html("<title>Quiet</title>", "<p>offline</p>"));
    server->route("/@late/videos",
                  page_html("<title>Videos</title>", late_tiles("<ytd-rich-item-renderer><a id='video-title-link' "
                                                                "href='/late/watch?v=late-skipped'>Late Song</a>"
                                                                "</ytd-rich-item-renderer>")));
    server->route("/late/watch", page_html("<title>Watch</title>",
                                           scenario_page("") + "<script>fetch('/late/loaded');</script>"));
    server->route("/@chan/videos", page_html("<title>Videos</title>",
                                             scenario_page("<ytd-rich-item-renderer><a id='video-title-link' "
                                                           "href='/watch?v=new'>Newest</a></ytd-rich-item-renderer>")));
    server->route("/search", [](const ostrel::testing::HttpRequest& req) {
      if (req.target.find("q=plain") != std::string::npos) return page_html("<title>S</title>", "<p>nothing</p>");
      if (req.target.find("q=broken") != std::string::npos)
        return page_html("<title>S</title>",
                         "<script>document.querySelectorAll = () => { throw new Error('no'); };</script>");
      return page_html("<title>S</title>", general_results());
    });
    server->route("/", page_html("<title>D</title>", duckduckgo_results()));
    // Click targets: the score's cases, the path's shape and a link that loads a new page.
    server->route("/click", page_html("<title>Click</title>",
        "<div id='main'><span>one</span><button class='a b c d' onclick='window.hit=\"path\"'>Path me</button>"
        "<span>three</span></div>"
        "<span aria-label='Compose a new message' onclick='window.hit=\"compose-long\"'></span>"
        "<div role='button' aria-label='Compose' onclick='window.hit=\"compose\"'>Compose</div>"
        "<button aria-label='compose' onclick='window.hit=\"compose-button\"'>Compose</button>"
        "<button aria-label='compose' onclick='window.hit=\"compose-button-2\"'>Compose</button>"
        "<div role='tab' onclick='window.hit=\"tab-prev\"'>Previous</div>"
        "<div role='tab' onclick='window.hit=\"tab-next\"'>NEXT page</div>"
        "<a href='/final-page'>Sign in</a>"
        "<button style='position:absolute; top:5000px' onclick='window.hit=\"far\"'>Far away</button>"));
    server->route("/final-page", page_html("<title>Signed</title>", "<p>in</p>"));
    server->route("/untitled", page_html("", "<p>" + repeat("u", 300) + "</p>"));
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override {
    ASSERT_EQ(ostrel::testing::use_shared_chromium(), "") << "the browser tests need a headless Chromium";
    ASSERT_TRUE(ostrel::testing::one_blank_tab());
  }
  void TearDown() override {
    ostrel::testing::forget_browser_connections();
    browser::testing::reset();
  }
  static void load(const char* path) {
    auto r = page_call("browser.goto", {{"url", server->base_url() + path}});
    ASSERT_TRUE(r) << r.error().text();
  }
  static Json field(const char* id, const char* prop = "value") {
    auto v = page_eval(std::string("document.getElementById('") + id + "')." + prop);
    return v ? *v : Json("<eval failed>");
  }

  static inline HttpServer* server = nullptr;
};

TEST_F(BrowserPage, FillFindsFieldsBySelectorLabelAndPlaceholder) {
  load("/form");
  // Inputs drop line breaks by design; text areas and editable elements keep them.
  const std::string tricky = "say \"hi\" it's \\ back\nslash </script> ${x}";
  const std::string one_line = "say \"hi\" it's \\ backslash </script> ${x}";
  struct Case {
    Json params;
    const char* id;
    const char* prop;
    std::string want;
    const char* tag;
  };
  const Case cases[] = {
      {{{"selector", "#email"}, {"value", one_line}}, "email", "value", one_line, "input"},
      // Containment after lower-casing and trimming; "E-mail" does not hold "email", so #backup stays empty.
      {{{"label", "  EMAIL "}, {"value", "a@b.c"}}, "email", "value", "a@b.c", "input"},
      {{{"label", "backup"}, {"value", "b@c.d"}}, "backup", "value", "b@c.d", "input"},
      {{{"label", "your name"}, {"value", "Ann"}}, "name", "value", "Ann", "input"},
      {{{"label", "home city"}, {"value", "Oslo"}}, "city", "value", "Oslo", "input"},
      {{{"selector", "#notes"}, {"value", tricky}}, "notes", "value", tricky, "textarea"},
      {{{"selector", "#size"}, {"value", "m"}}, "size", "value", "m", "select"},
      {{{"label", "short bio"}, {"value", tricky}}, "bio", "textContent", tricky, "div"},
      {{{"selector", "#notes"}, {"value", ""}}, "notes", "value", "", "textarea"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    ASSERT_TRUE(page_eval("window.seen = []; true"));
    auto r = page_call("browser.fill", c.params);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->summary, "Filled.");
    EXPECT_EQ(r->data, (Json{{"value", c.params["value"]}, {"tag", c.tag}}));
    EXPECT_EQ(field(c.id, c.prop), Json(c.want));
    auto seen = page_eval("window.seen.join(',')");
    ASSERT_TRUE(seen);
    const std::string id = c.id;
    EXPECT_NE(seen->get<std::string>().find(id + ":input"), std::string::npos) << *seen;
    if (std::string(c.prop) == "value") {
      EXPECT_NE(seen->get<std::string>().find(id + ":change"), std::string::npos) << *seen;
    }
  }
  EXPECT_EQ(field("backup"), Json("b@c.d")) << "the E-mail label was never taken for Email";
}

TEST_F(BrowserPage, FillRefusesWhatItCannotFill) {
  load("/form");
  const Json refused[] = {
      {{"selector", "#nothing"}, {"value", "x"}},
      // The selector wins even when the label would have matched.
      {{"selector", "#nothing"}, {"label", "email"}, {"value", "x"}},
      {{"label", "no such field"}, {"value", "x"}},
      // A container is not a text field: its content stays.
      {{"label", "shipping box"}, {"value", "x"}},
      {{"selector", "#box"}, {"value", "x"}},
  };
  for (const auto& p : refused) {
    SCOPED_TRACE(p.dump());
    auto r = page_call("browser.fill", p);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->summary, "");
    EXPECT_EQ(r->error, "Could not fill target field.");
    EXPECT_TRUE(r->data.is_null());
  }
  EXPECT_EQ(field("box", "innerHTML"), Json("<span>keep me</span>"));
  EXPECT_EQ(field("email"), Json(""));

  EXPECT_EQ(error_of(page_call("browser.fill", {{"selector", "#email"}})),
            ToolError::bad_params("browser.fill requires value"));
  EXPECT_EQ(error_of(page_call("browser.fill", {{"selector", "#email"}, {"value", 3}})),
            ToolError::bad_params("browser.fill requires value"));
  EXPECT_EQ(error_of(page_call("browser.fill", {{"value", "x"}, {"label", 4}})),
            ToolError::bad_params("browser.fill requires selector or label"));
  auto thrown = page_call("browser.fill", {{"selector", "[[["}, {"value", "x"}});
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().message().starts_with("CDP: ")) << thrown.error().message();
}

TEST_F(BrowserPage, ReadGivesEachModeWithinItsLimit) {
  struct Case {
    const char* path;
    Json params;
    std::string content;
    const char* named;  // what the summary quotes
  };
  const std::string news = repeat("n", 5000);
  const Case cases[] = {
      {"/news", Json::object(), news.substr(0, 4000), "News"},
      {"/news", {{"max", 50}}, news.substr(0, 200), "News"},
      {"/news", {{"max", 10000}}, news, "News"},
      {"/news", {{"max", -5}}, news.substr(0, 4000), "News"},
      {"/news", {{"max", 2.5}}, news.substr(0, 4000), "News"},
      {"/news", {{"max", "300"}}, news.substr(0, 4000), "News"},
      // The short article falls under the threshold; main is read.
      {"/article", Json::object(), repeat("m", 2000), "Short article"},
      // Two-byte letters: the cut keeps whole letters.
      {"/cyrillic", Json::object(), repeat("ж", 2000), "Статья"},
      {"/cyrillic", {{"max", 201}}, repeat("ж", 100), "Статья"},
      // The 200th unit is the first half of a letter that does not fit; the broken letter further on is never
      // sent, so the read does not stall on a message it cannot decode.
      {"/emoji", Json::object(), "a" + repeat("\U0001F600", 999), "Faces"},
      {"/emoji", {{"max", 200}}, "a" + repeat("\U0001F600", 49), "Faces"},
      {"/emoji", {{"max", 201}}, "a" + repeat("\U0001F600", 50), "Faces"},
      {"/half", Json::object(), "before \uFFFD after", "Half \uFFFD"},
      {"/news", {{"mode", "text"}, {"selector", "#x"}}, "para bold", "News"},
      {"/news", {{"mode", "html"}, {"selector", "#x"}}, "<p id=\"x\">para <b>bold</b></p>", "News"},
      {"/news", {{"mode", "html"}}, news.substr(0, 4000), "News"},
      {"/news", {{"mode", "text"}, {"selector", "#none"}}, "", "News"},
      {"/untitled", Json::object(), repeat("u", 300), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.params.dump());
    load(c.path);
    auto r = page_call("browser.read", c.params);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->ok);
    const std::string url = server->base_url() + c.path;
    EXPECT_EQ(r->data["content"], Json(c.content));
    EXPECT_EQ(r->data["length"], Json(c.content.size()));
    EXPECT_EQ(r->data["url"], Json(url));
    EXPECT_EQ(r->data["title"], Json(c.named ? c.named : ""));
    EXPECT_TRUE(r->data["tabId"].is_string());
    EXPECT_EQ(r->summary, "Read " + std::to_string(c.content.size()) + " chars from \"" +
                              (c.named ? std::string(c.named) : url) + "\".");
  }
  auto thrown = page_call("browser.read", {{"mode", "text"}, {"selector", "[[["}});
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().message().starts_with("CDP: ")) << thrown.error().message();
}

TEST_F(BrowserPage, YouTubeControlsActOnTheWatchPage) {
  browser::testing::set_site_origin("youtube", server->base_url());
  EXPECT_EQ(error_of(page_call("browser.youtube.pause")),
            ToolError::external("No YouTube tab open — call browser.youtube to play something first."));
  load("/watch?v=1");
  auto results = page_call("browser.tabs.open", {{"url", server->base_url() + "/channel"}});
  ASSERT_TRUE(results) << results.error().text();
  const std::string results_tab = results->data["tabId"];
  auto watch_tab = [&]() -> std::optional<std::string> {
    auto listed = page_call("browser.tabs.list");
    if (!listed) return std::nullopt;
    for (const auto& t : listed->data["tabs"])
      if (t["tabId"] != results_tab) return t["tabId"].get<std::string>();
    return std::nullopt;
  }();
  ASSERT_TRUE(watch_tab);

  struct Case {
    const char* tool;
    const char* prepare;  // run in the watch tab first
    bool ok;
    const char* text;     // summary, or error when not ok
    Json data;
  };
  const Case cases[] = {
      {"browser.youtube.pause", "", true, "Paused YouTube.", {{"ok", true}, {"paused", true}, {"t", 0}}},
      // The browser refuses to play; the control still reports what it asked for.
      {"browser.youtube.resume", "", true, "Resumed YouTube.", {{"ok", true}, {"paused", false}, {"t", 0}}},
      // A disabled next button: the video jumps to its end.
      {"browser.youtube.nextvideo", "", true, "Advanced to next YouTube video.", {{"ok", true}, {"via", "seek-end"}}},
      {"browser.youtube.nextvideo", "document.querySelector('.ytp-next-button').removeAttribute('disabled')", true,
       "Advanced to next YouTube video.", {{"ok", true}, {"via", "next-button"}}},
      {"browser.youtube.adskip", "", false, "No ad is currently playing on the YouTube tab.",
       {{"ad_showing", false}, {"skip_visible", false}}},
      {"browser.youtube.adskip",
       "document.body.insertAdjacentHTML('beforeend', \"<div class='ad-showing'></div>"
       "<button class='ytp-ad-skip-button' style='display:none'></button>\")",
       false,
       "An ad is playing but the Skip button is not yet available — it's still in the unskippable window. Wait and "
       "try again.",
       {{"ad_showing", true}, {"skip_visible", false}}},
      {"browser.youtube.adskip",
       "const b = document.querySelector('.ytp-ad-skip-button'); b.style.display = ''; "
       "b.onclick = () => window.did.push('skip')",
       true, "Skipped YouTube ad.", {{"clicked", true}}},
      // The button goes right after the probe has seen it.
      {"browser.youtube.adskip",
       "const b = document.querySelector('.ytp-ad-skip-button'); Object.defineProperty(b, 'offsetParent', "
       "{get() { queueMicrotask(() => b.remove()); return document.body; }})",
       false, "Skip button vanished between probe and click — retry shortly.", {{"clicked", false}}},
      {"browser.youtube.pause", "document.querySelector('video').remove()", false, "youtube pause: no video", Json()},
      {"browser.youtube.resume", "", false, "youtube resume: no video", Json()},
      {"browser.youtube.nextvideo", "document.querySelector('.ytp-next-button').remove()", false,
       "youtube nextvideo: no next button or video", Json()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.tool) + " " + c.text);
    if (*c.prepare) {
      ASSERT_TRUE(page_eval(std::string("(() => { ") + c.prepare + "; return true; })()", watch_tab));
    }
    auto r = page_call(c.tool);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->ok, c.ok);
    EXPECT_EQ(c.ok ? r->summary : r->error, c.text);
    EXPECT_EQ(c.ok ? r->error : r->summary, "");
    EXPECT_EQ(r->data, c.data);
  }
  EXPECT_EQ(page_eval("window.did", watch_tab), (Json{"pause", "play", "next", "skip"}));
  EXPECT_EQ(page_eval("window.did", results_tab), Json::array()) << "the results tab in front is left alone";
}

TEST_F(BrowserPage, SearchOpensTheEnginesPageAndScrapesAtMostFive) {
  const std::string base = server->base_url();
  for (const char* engine : {"google", "bing", "duckduckgo", "youtube"})
    browser::testing::set_site_origin(engine, base);
  const Json general = Json::array({{{"title", repeat("t", 200)}, {"url", "http://127.0.0.1/long"}, {"snippet", repeat("s", 280)}},
                                    {{"title", "Bing one"}, {"url", "http://127.0.0.1/bing"}, {"snippet", "caption"}}});
  Json duck = Json::array(), videos = Json::array();
  // The first block of each page has no link and still counts among the five looked at.
  for (int i = 1; i <= 4; ++i) {
    const std::string n = std::to_string(i);
    duck.push_back({{"title", "Duck " + n}, {"url", "http://127.0.0.1/d" + n}, {"snippet", "snip " + n}});
    videos.push_back({{"title", "Video " + n}, {"url", base + "/watch?v=" + n}, {"snippet", ""}});
  }
  struct Case {
    Json params;
    std::string url;
    std::string engine;
    Json results;
    std::string summary;
  };
  const Case cases[] = {
      {{{"query", " news today "}}, base + "/search?q=news%20today", "google", general,
       "Found 2 google results for \"news today\"."},
      {{{"query", "news"}, {"engine", "bing"}}, base + "/search?q=news", "bing", general,
       "Found 2 bing results for \"news\"."},
      // An engine it does not know is searched on the general page under its own name.
      {{{"query", "news"}, {"engine", "YouTube"}}, base + "/search?q=news", "YouTube", general,
       "Found 2 YouTube results for \"news\"."},
      {{{"query", "ducks"}, {"engine", "duckduckgo"}}, base + "/?q=ducks", "duckduckgo", duck,
       "Found 4 duckduckgo results for \"ducks\"."},
      {{{"query", "кот"}, {"engine", "youtube"}}, base + "/results?search_query=%D0%BA%D0%BE%D1%82", "youtube",
       Json(), ""},
      {{{"query", "plain"}}, base + "/search?q=plain", "google", Json::array(), "Found 0 google results for \"plain\"."},
      {{{"query", "broken"}}, base + "/search?q=broken", "google", Json(), "Opened google search for \"broken\"."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = page_call("browser.search", c.params);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->data["url"], Json(c.url));
    EXPECT_EQ(r->data["engine"], Json(c.engine));
    EXPECT_EQ(r->data["query"], c.params["query"].get<std::string>().find(' ') == 0 ? Json("news today")
                                                                                   : c.params["query"]);
    if (c.engine == "youtube") {
      EXPECT_EQ(r->data["results"], videos);
      EXPECT_EQ(r->summary, "Found 4 youtube results for \"кот\".");
    } else {
      EXPECT_EQ(r->data["results"], c.results);
      EXPECT_EQ(r->summary, c.summary);
    }
  }
  EXPECT_EQ(error_of(page_call("browser.search")), ToolError::bad_params("browser.search requires query"));
  EXPECT_EQ(error_of(page_call("browser.search", {{"query", "   "}})),
            ToolError::bad_params("browser.search query is empty"));
}

TEST_F(BrowserPage, YouTubeReachesEachOutcome) {
  const std::string base = server->base_url();
  browser::testing::set_site_origin("youtube", base);
  std::string host = browser::extract_host(base).value_or("");
  // The tool's polls run on the manual clock: each of its pauses passes as soon as it is taken.
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  struct ClockBack {
    ~ClockBack() { kit::set_clock(nullptr); }
  } clock_back;
  std::jthread advancer([clock](std::stop_token stop) {
    while (!stop.stop_requested()) {
      bool moved = false;
      for (auto ms : {100, 200, 400})
        if (!moved && clock->has_sleeper(std::chrono::milliseconds(ms))) {
          clock->advance(std::chrono::milliseconds(ms));
          moved = true;
        }
      if (!moved) std::this_thread::yield();
    }
  });

  const std::string watch = base + "/watch?v=abc";
  struct Case {
    Json params;
    bool ok;
    std::string text;  // summary, or error when not ok
    Json data;         // the keys checked
  };
  const Case cases[] = {
      {{{"query", " yt-plain "}}, true, "Playing Song A.",
       {{"mode", "search"}, {"query", "yt-plain"}, {"title", "Song A"}, {"url", watch}, {"ad_seen", false},
        {"skip_method", "none"}, {"play_state", "playing"}, {"current_time", 1.5}, {"is_live", false}}},
      {{{"query", "yt-skipped"}}, true, "Playing Song A (skipped ad).",
       {{"ad_seen", true}, {"skip_method", "skipped"}, {"play_state", "playing"}}},
      {{{"query", "yt-waited"}}, true, "Playing Song A (after ad).", {{"ad_seen", true}, {"skip_method", "wait"}}},
      // An advertisement that outlasts its phase is left to the playback check.
      {{{"query", "yt-stuck"}}, true, "Playing Song A (after ad).", {{"ad_seen", true}, {"skip_method", "wait"}}},
      {{{"query", "yt-nostart"}}, false,
       "Video opened but did not start playing within 3s (currentTime=9.00, readyState=4). Could be age-gated, "
       "geo-blocked, or behind a long un-skippable ad.",
       {{"play_state", "unknown"}, {"current_time", 9.0}, {"ready_state", 4}, {"url", watch}, {"title", "Song A"}}},
      {{{"query", "yt-meta"}}, false,
       "Video opened but did not start playing within 3s (currentTime=2.00, readyState=1). Could be age-gated, "
       "geo-blocked, or behind a long un-skippable ad.",
       {{"ready_state", 1}}},
      {{{"query", "yt-notile é x"}}, false,
       "Couldn't find a video tile for search \"yt-notile é x\" — page may not have loaded yet.",
       {{"mode", "search"}, {"url", base + "/results?search_query=yt-notile%20%C3%A9%20x"}}},
      {{{"mode", "latest"}, {"channel", "@@chan "}, {"query", "ignored"}}, true, "Playing @chan's latest: Newest.",
       {{"channel", "chan"}, {"query", "ignored"}, {"url", base + "/watch?v=new"}, {"is_live", false}}},
      {{{"mode", "live"}, {"channel", "livechan"}}, true, "Playing @livechan live: Live Show.",
       {{"url", base + "/watch?v=live1"}, {"is_live", true}, {"title", "Live Show"}}},
      {{{"mode", "live"}, {"channel", "quiet"}}, false,
       "@quiet is not live right now — " + host + "/@quiet/live did not redirect to a watch page.",
       {{"mode", "live"}, {"channel", "quiet"}, {"url", base + "/@quiet/live"}, {"landed_on", base + "/@quiet/live"},
        {"is_live", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = page_call("browser.youtube", c.params);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->ok, c.ok) << r->error;
    EXPECT_EQ(c.ok ? r->summary : r->error, c.text);
    EXPECT_TRUE(r->data["tabId"].is_string());
    for (const auto& [key, want] : c.data.items()) EXPECT_EQ(r->data[key], want) << key;
  }

  const std::pair<Json, std::string> refused[] = {
      {{{"mode", " Live "}, {"channel", "x"}}, "browser.youtube: unknown mode \"Live\" (expected search|live|latest)"},
      {{{"channel", "x"}}, "browser.youtube mode=\"search\" requires query"},
      {{{"mode", "latest"}, {"channel", "@@ "}}, "browser.youtube mode=\"latest\" requires channel"},
      {{{"mode", "live"}}, "browser.youtube mode=\"live\" requires channel"},
  };
  for (const auto& [params, text] : refused)
    EXPECT_EQ(error_of(page_call("browser.youtube", params)), ToolError::bad_params(text)) << params.dump();
}

// The player shows its advertisement only 700 ms after the page started, long after the tool's first look: the
// tool keeps looking until the video itself has played a while, and skips it. On the program's own clock.
TEST_F(BrowserPage, YouTubeSkipsAnAdvertisementThePlayerShowsLate) {
  browser::testing::set_site_origin("youtube", server->base_url());
  auto r = page_call("browser.youtube", {{"query", "yt-adlater"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok) << r->error;
  EXPECT_EQ(r->summary, "Playing Song A (skipped ad).");
  EXPECT_EQ(r->data["ad_seen"], true);
  EXPECT_EQ(r->data["skip_method"], "skipped");
  EXPECT_EQ(r->data["play_state"], "playing");
}

// The tile's link loads a new page, as a click on a real results page does, but only once the tool has looked
// at the page after the click: the look itself tells the server (a synchronous request, done before the tool
// has its answer), so the test clock stands still from then until the watch page has loaded. A tool that
// looks for the advertisement before the watch page stands sees the list page instead.
TEST_F(BrowserPage, YouTubeLooksForTheAdvertisementOnTheLoadedWatchPage) {
  const std::string base = server->base_url();
  browser::testing::set_site_origin("youtube", base);
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  struct ClockBack {
    ~ClockBack() { kit::set_clock(nullptr); }
  } clock_back;
  std::atomic<bool> looked{false}, loaded{false};
  server->route("/late/looked", [&looked](const ostrel::testing::HttpRequest&) {
    looked = true;
    return HttpReply::raw("");
  });
  server->route("/late/loaded", [&loaded](const ostrel::testing::HttpRequest&) {
    loaded = true;
    return HttpReply::raw("");
  });
  struct RoutesBack {
    ~RoutesBack() {
      for (const char* path : {"/late/looked", "/late/loaded"}) server->route(path, HttpReply::raw("", 404));
    }
  } routes_back;
  // Every pause passes at once, except between the look and the watch page's load; after a generous real time
  // they pass anyway, so that a tool waiting for something else fails instead of hanging.
  std::atomic<std::chrono::steady_clock::time_point> hold_until{};
  std::jthread advancer([clock, &looked, &loaded, &hold_until](std::stop_token stop) {
    while (!stop.stop_requested()) {
      const bool held = looked && !loaded && std::chrono::steady_clock::now() < hold_until.load();
      bool moved = false;
      for (auto ms : {100, 200, 400})
        if (!held && !moved && clock->has_sleeper(std::chrono::milliseconds(ms))) {
          clock->advance(std::chrono::milliseconds(ms));
          moved = true;
        }
      if (!moved) std::this_thread::yield();
    }
  });

  const Json cases[] = {{{"query", "yt-late"}}, {{"mode", "latest"}, {"channel", "late"}}};
  for (const auto& params : cases) {
    SCOPED_TRACE(params.dump());
    looked = loaded = false;
    hold_until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    auto r = page_call("browser.youtube", params);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(looked);
    EXPECT_TRUE(r->ok) << r->error;
    EXPECT_EQ(r->data["url"], base + "/late/watch?v=late-skipped");
    EXPECT_EQ(r->data["ad_seen"], true);
    EXPECT_EQ(r->data["skip_method"], "skipped");
    EXPECT_EQ(r->data["play_state"], "playing");
  }
}

TEST_F(BrowserPage, ClickPicksByEachStrategyAndSeesNavigation) {
  load("/click");
  const std::string page = server->base_url() + "/click";
  struct Case {
    Json params;
    const char* hit;  // what the page recorded
    const char* summary;
    Json data;        // the keys checked
  };
  const Case cases[] = {
      // The selector wins over every other parameter.
      {{{"selector", "#main button"}, {"text", "Sign in"}}, "path", "Clicked button.",
       {{"tag", "button"},
        {"matchedSelector", "html > body:nth-child(2) > div#main > button.a.b.c:nth-child(2)"},
        {"originalSelector", "#main button"}}},
      // Equal scores go to the earlier button; the div scores less (role bonus 20 instead of 30).
      {{{"ariaLabel", "compose"}}, "compose-button", "Clicked Compose.",
       {{"matchedScore", 115}, {"originalAriaLabel", "compose"}, {"text", "Compose"}}},
      {{{"ariaLabel", "COMPOSE"}, {"role", "button"}}, "compose-button", "Clicked Compose.", {{"matchedScore", 115}}},
      // An empty span: kind 10, ends with the query 30, ten letters longer 10, no size so not on screen.
      {{{"ariaLabel", "new message"}}, "compose-long", "Clicked Compose a new message.",
       {{"matchedScore", 10 + 30 + 10}, {"tag", "span"}}},
      {{{"role", "tab"}}, "tab-prev", "Clicked Previous.", {{"matchedScore", 25}, {"originalText", ""}}},
      {{{"role", "tab"}, {"text", " Next "}}, "tab-next", "Clicked NEXT page.",
       {{"originalRole", "tab"}, {"originalText", "next"}}},
      // Off screen: no 15 for being seen.
      {{{"text", "far away"}}, "far", "Clicked Far away.", {{"matchedScore", 100}, {"originalText", "far away"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    ASSERT_TRUE(page_eval("window.hit = ''; window.scrollTo(0, 0); true"));
    auto r = page_call("browser.click", c.params);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->ok) << r->error;
    EXPECT_EQ(r->summary, c.summary);
    EXPECT_EQ(r->data["ok"], true);
    EXPECT_EQ(r->data["urlBefore"], page);
    EXPECT_EQ(r->data["urlAfter"], page);
    for (const auto& [key, want] : c.data.items()) EXPECT_EQ(r->data[key], want) << key;
    EXPECT_EQ(page_eval("window.hit"), Json(c.hit));
    EXPECT_EQ(ostrel::testing::verify_browser_tool("browser.click", *r), tools::Verification::not_checked());
  }

  struct Miss {
    Json params;
    const char* text;
  };
  const Miss misses[] = {
      {{{"selector", "#nothing"}, {"text", "Sign in"}}, "selector \"#nothing\""},
      {{{"ariaLabel", "compose"}, {"role", "link"}}, "ariaLabel \"compose\""},
      {{{"role", "tab"}, {"text", "last"}}, "role \"tab\""},
      {{{"text", "Nowhere"}}, "text \"Nowhere\""},
  };
  for (const auto& m : misses) {
    SCOPED_TRACE(m.params.dump());
    auto r = page_call("browser.click", m.params);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->error, std::string("No element matched ") + m.text +
                            ". Call browser_read mode=main to see what's actually on the page, then retry.");
    EXPECT_TRUE(r->data.is_null());
  }
  EXPECT_EQ(error_of(page_call("browser.click", {{"tabId", "x"}, {"index", 1}})),
            ToolError::bad_params("browser.click requires one of: selector, text, ariaLabel, role"));
  auto empty_selector = page_call("browser.click", {{"selector", ""}});
  ASSERT_FALSE(empty_selector);
  EXPECT_TRUE(empty_selector.error().message().starts_with("CDP: ")) << empty_selector.error().text();

  auto signed_in = page_call("browser.click", {{"text", "sign in"}});
  ASSERT_TRUE(signed_in) << signed_in.error().text();
  EXPECT_EQ(signed_in->summary, "Clicked Sign in (page navigated).");
  EXPECT_EQ(signed_in->data["urlAfter"], server->base_url() + "/final-page");
  EXPECT_EQ(ostrel::testing::verify_browser_tool("browser.click", *signed_in), tools::Verification::passed());
}

// The tab closed, or Chrome gone, in the moment after the click: the page could not be read back, which is no
// navigation, and the check has nothing to go by.
TEST_F(BrowserPage, AClickWhosePageIsGoneAfterwardsSaysSo) {
  auto& chrome = ostrel::testing::Chromium::shared();
  struct Case {
    const char* what;
    std::function<void()> end;
  } cases[] = {
      {"tab closed", [] { ASSERT_TRUE(page_call("browser.closetab")); }},
      {"Chrome ended", [&chrome] { chrome.kill(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(chrome.start(), "");
    browser::testing::set_endpoint(chrome.endpoint());
    load("/click");
    auto clock = std::make_shared<kit::ManualClock>();
    kit::set_clock(clock);
    struct ClockBack {
      ~ClockBack() { kit::set_clock(nullptr); }
    } clock_back;
    auto clicking = std::async(std::launch::async, [] { return page_call("browser.click", {{"text", "sign in"}}); });
    ASSERT_TRUE(ostrel::testing::eventually([&] { return clock->has_sleeper(std::chrono::milliseconds(250)); }));
    c.end();
    clock->advance(std::chrono::milliseconds(250));
    auto r = clicking.get();
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->summary, "Clicked Sign in (the page could not be read back).");
    EXPECT_EQ(r->data["urlAfter"], "");
    EXPECT_EQ(ostrel::testing::verify_browser_tool("browser.click", *r), tools::Verification::not_checked());
  }
}

TEST_F(BrowserPage, WaitConditionsReadThePagesOfTheSharedConnection) {
  load("/news");
  flow_browser::install();
  auto holds = [](flow::WaitPredicateKind kind, std::string value) {
    return kit::run_sync(flow::check_predicate(kind, std::move(value)));
  };
  EXPECT_TRUE(holds(flow::WaitPredicateKind::UrlContains, "/NEWS")) << "values match without regard to case";
  EXPECT_TRUE(holds(flow::WaitPredicateKind::DomReady, "/news"));
  EXPECT_TRUE(holds(flow::WaitPredicateKind::DomReady, ""));
  EXPECT_FALSE(holds(flow::WaitPredicateKind::UrlContains, "/elsewhere"));
  EXPECT_FALSE(holds(flow::WaitPredicateKind::DomReady, "/elsewhere"));
  flow::set_browser_connect(nullptr);
  EXPECT_FALSE(holds(flow::WaitPredicateKind::UrlContains, "/news")) << "no browser: the condition never holds";
}

TEST_F(BrowserPage, TheTabListenerFollowsTabsOpenedAndClosed) {
  load("/news");
  world_model::WorldModel world(0);
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<std::atomic<bool>>(false);
  kit::spawn([](world_model::WorldModel w, std::shared_ptr<std::atomic<bool>> stop,
                std::shared_ptr<std::atomic<bool>> done) -> kit::Task<void> {
    // A named hooks value: g++ 12 destroys a braced temporary in a co_await argument twice.
    browser_listener::testing::Hooks hooks{browser_listener::poll, browser::invalidate_cache, std::move(stop)};
    co_await browser_listener::testing::run_with(std::move(w), std::move(hooks));
    done->store(true);
  }(world, stop, done));
  auto titles = [&] {
    std::vector<std::string> out;
    for (const auto& t : world_model::snapshot(world).tabs) out.push_back(t.title);
    return out;
  };
  EXPECT_TRUE(ostrel::testing::eventually([&] { return titles() == std::vector<std::string>{"News"}; }));

  auto opened = page_call("browser.tabs.open", {{"url", server->base_url() + "/form"}});
  ASSERT_TRUE(opened) << opened.error().text();
  const std::string id = opened->data["tabId"];
  EXPECT_TRUE(ostrel::testing::eventually([&] {
    auto tabs = world_model::snapshot(world).tabs;
    return tabs.size() == 2 && std::any_of(tabs.begin(), tabs.end(), [&](const world_model::TabInfo& t) {
             return t.tab_id == id && t.title == "Form" && t.url == server->base_url() + "/form";
           });
  })) << ::testing::PrintToString(titles());

  ASSERT_TRUE(page_call("browser.tabs.close", {{"tabId", id}}));
  EXPECT_TRUE(ostrel::testing::eventually([&] { return titles() == std::vector<std::string>{"News"}; }))
      << ::testing::PrintToString(titles());
  stop->store(true);
  EXPECT_TRUE(ostrel::testing::eventually([&] { return done->load(); }));
}

}  // namespace
}  // namespace ostrel::actuator::browser
