// The browser group's pure helpers and its catalogue of declarations.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "core/tools/registry.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/browser/browser.hpp"

namespace ostrel::actuator::browser {
namespace {

TEST(BrowserText, PercentEncodeKeepsOnlyUnreservedBytes) {
  const std::pair<std::string, std::string> cases[] = {
      {"a b&c", "a%20b%26c"},
      {"~x-y_z.w", "~x-y_z.w"},
      {"", ""},
      {"AZaz09", "AZaz09"},
      {"é", "%C3%A9"},                  // two bytes, two escapes
      {"a+b=c/d?e#f", "a%2Bb%3Dc%2Fd%3Fe%23f"},
      {"50%", "50%25"},
      {std::string("\x00\x7f", 2), "%00%7F"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(percent_encode(in), out) << in;
}

TEST(BrowserText, QuoteJsStringWritesAJsonLiteral) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"plain", "\"plain\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"\b\f\n\r\t", "\"\\b\\f\\n\\r\\t\""},
      {std::string("\x01\x1f", 2), "\"\\u0001\\u001f\""},
      {"</script>", "\"</script>\""},
      {"ünï", "\"ünï\""},
      {"'); alert(1); ('", "\"'); alert(1); ('\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote_js_string(in), out) << in;
}

TEST(BrowserText, CanonicalizeUrlLowersTheSchemeAndDropsOneSlash) {
  const std::pair<std::string, std::string> cases[] = {
      {"HTTP://127.0.0.1:8080/A/", "http://127.0.0.1:8080/A"},
      {"http://", "http://"},
      {"file:///", "file://"},
      {"https://Example.COM/Path?Q=1", "https://Example.COM/Path?Q=1"},
      {"https://a.test//", "https://a.test/"},
      {"no scheme/", "no scheme"},
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(canonicalize_url(in), out) << in;
}

TEST(BrowserText, ExtractHostCutsAtPathQueryAndFragment) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"http://127.0.0.1:9222/json?x#y", "127.0.0.1:9222"},
      {"about:blank", std::nullopt},
      {"https://user@Host.Test?q", "user@Host.Test"},
      {"https://h#frag/x", "h"},
      {"https://", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(extract_host(in), out) << in;
}

TEST(BrowserText, MediaDirLiesInTheStateFolder) {
  {
    ostrel::testing::ScopedEnv profile("USERPROFILE", "/home/someone");
    EXPECT_EQ(media_dir(), std::filesystem::path("/home/someone/.ostrel/media"));
  }
  ostrel::testing::ScopedProfileEnv none(nullptr);
  EXPECT_EQ(media_dir(), std::filesystem::temp_directory_path() / ".ostrel" / "media");
}

TEST(BrowserText, EveryKnownSiteIsAnHttpsOriginWithoutPath) {
  for (const char* site : {"youtube", "gmail", "maps", "github", "twitter", "reddit", "chatgpt", "claude", "spotify",
                           "netflix", "twitch", "linkedin", "instagram", "facebook", "whatsapp", "notion",
                           "wikipedia", "stackoverflow", "hackernews", "amazon", "drive", "calendar", "docs",
                           "perplexity"}) {
    const std::string origin = site_origin(site);
    SCOPED_TRACE(site);
    EXPECT_TRUE(origin.starts_with("https://"));
    auto host = extract_host(origin);
    ASSERT_TRUE(host);
    EXPECT_EQ("https://" + *host, origin) << "path, query or slash after the host";
  }
}

// ---- the catalogue ----

struct ParamRow {
  const char* tool;
  const char* param;
  const char* type;
  bool required;
  std::vector<std::string> enumeration;
  const char* description;
};

const char* const kTab = "Target tab ID from browser.tabs.list. Omit to use the active tab.";

const std::vector<ParamRow>& param_rows() {
  static const std::vector<ParamRow> rows = {
      {"browser.tabs.open", "url", "string", true, {}, "Absolute URL to load."},
      {"browser.tabs.open", "focus", "boolean", false, {}, "Bring the new tab to the front (default true)."},
      {"browser.tabs.close", "tabId", "string", false, {}, kTab},
      {"browser.tabs.close_all", "keep_active", "boolean", false, {}, "Keep the currently-active tab open (default true)."},
      {"browser.tabs.close_all", "url_contains", "string", false, {},
       "Only close tabs whose URL contains this substring. Omit to close all (subject to keep_active)."},
      {"browser.tabs.focus", "tabId", "string", true, {}, "Target tab ID from browser.tabs.list."},
      {"browser.click", "tabId", "string", false, {}, kTab},
      {"browser.click", "selector", "string", false, {}, "CSS selector of the element to click."},
      {"browser.click", "text", "string", false, {}, "Visible text of a link or button to click."},
      {"browser.click", "ariaLabel", "string", false, {},
       "Value of the element's aria-label attribute (exact or substring). Preferred for icon buttons in modern SPAs."},
      {"browser.click", "role", "string", false, {}, "ARIA role of the element (e.g. \"button\", \"link\", \"menuitem\")."},
      {"browser.fill", "tabId", "string", false, {}, kTab},
      {"browser.fill", "selector", "string", false, {}, "CSS selector of the input."},
      {"browser.fill", "label", "string", false, {}, "Visible label text near the input (e.g. \"Email\")."},
      {"browser.fill", "value", "string", true, {}, "Value to enter into the field."},
      {"browser.read", "tabId", "string", false, {}, kTab},
      {"browser.read", "mode", "string", false, {"main", "text", "html"}, "What region to read — defaults to main content."},
      {"browser.read", "selector", "string", false, {}, "Required when mode=\"text\" or mode=\"html\"."},
      {"browser.read", "max", "integer", false, {}, "Truncate output to this many characters (default 4000)."},
      {"browser.save_image", "tabId", "string", false, {}, kTab},
      {"browser.save_image", "url_contains", "string", false, {},
       "Only consider images whose URL contains this substring (case-insensitive)."},
      {"browser.save_image", "alt_contains", "string", false, {},
       "Only consider images whose alt text contains this substring (case-insensitive)."},
      {"browser.save_image", "out_path", "string", false, {},
       "Where to save. Omit to write ~/.ostrel/media/web_<timestamp>.<ext> with the extension sniffed from the bytes."},
      {"browser.scroll", "tabId", "string", false, {}, kTab},
      {"browser.scroll", "direction", "string", true, {"up", "down", "top", "bottom"}, "Scroll direction."},
      {"browser.scroll", "amount", "number", false, {}, "Pixels to scroll (default 600). Ignored for top/bottom."},
      {"browser.search", "query", "string", true, {}, "Search query text."},
      {"browser.search", "engine", "string", false, {"google", "duckduckgo", "bing", "youtube"},
       "Search engine to use (default google)."},
      {"browser.youtube", "query", "string", false, {},
       "Search query — required for mode=\"search\" (default). What to play: song, artist, or video name."},
      {"browser.youtube", "channel", "string", false, {},
       "YouTube channel handle without the @ — required for mode=\"live\" and mode=\"latest\". Example: \"ooKrelvan\"."},
      {"browser.youtube", "mode", "string", false, {"search", "live", "latest"}, "How to find the video (default \"search\")."},
      {"browser.goto", "url", "string", true, {}, "Absolute URL to navigate to."},
      {"browser.site", "siteName", "string", true,
       {"youtube", "gmail", "mail", "maps", "github", "twitter", "x", "reddit", "chatgpt", "openai", "claude",
        "spotify", "netflix", "twitch", "linkedin", "instagram", "facebook", "whatsapp", "notion", "wikipedia",
        "stackoverflow", "hackernews", "hn", "amazon", "drive", "calendar", "gcal", "docs", "perplexity"},
       "Recognised site alias. For anything not listed, use browser.tabs.open."},
  };
  return rows;
}

struct ToolRow {
  const char* name;
  bool confirm;
  const char* description;  // quoted whole; empty for the three long ones
};

const ToolRow kToolRows[] = {
    {"browser.tabs.list", false,
     "List all open Chrome tabs with their IDs, URLs, and titles. Call first when the user refers to a specific tab "
     "(\"close the gmail tab\") so subsequent steps have the ID."},
    {"browser.tabs.open", false,
     "Open a URL in a new Chrome tab. Prefer this over browser.goto when the user wants something \"in a new tab\" or "
     "when the current tab shouldn't be navigated away from."},
    {"browser.tabs.close", true, "Close a Chrome tab by ID. Omit `tabId` to close the active tab."},
    {"browser.tabs.close_all", true,
     "Close MANY Chrome tabs in ONE reliable call — use this for \"close all the tabs\" / \"close everything\" / "
     "\"close all but this one\" instead of calling browser.tabs.close many times (that races and leaves tabs open). "
     "By default closes every tab except the active one. Options: keep_active=false to close literally all; "
     "url_contains to only close tabs whose URL contains a substring (e.g. \"youtube\"). Returns how many were closed "
     "and how many remain."},
    {"browser.tabs.focus", false, "Bring a specific Chrome tab to the front by ID."},
    {"browser.click", false, ""},
    {"browser.fill", false,
     "Type a value into a form field in a Chrome tab. Identify the field with `selector` (CSS) or `label` (the visible "
     "label text next to the input). Replaces existing content."},
    {"browser.read", false,
     "Extract text content from a Chrome tab. `mode=\"main\"` (default) returns the main article/content; "
     "`mode=\"text\"` returns the innerText of `selector`; `mode=\"html\"` returns the outerHTML of `selector`. Use to "
     "read articles, summarize a page, or check what a button is currently labeled."},
    {"browser.save_image", false, ""},
    {"browser.scroll", false,
     "Scroll a Chrome tab by `amount` pixels in `direction`. Use when the target element isn't visible yet or the user "
     "says \"scroll down\" / \"keep going\"."},
    {"browser.search", false,
     "Run a search query in a new tab. Engines: google (default), duckduckgo, bing, youtube. Use engine=\"youtube\" "
     "when the user wants to find a video, song, or channel — not generic google. For \"play <X> on YouTube\" prefer "
     "browser.youtube, which searches AND clicks the first video in one step."},
    {"browser.youtube", false, ""},
    {"browser.youtube.pause", false,
     "Pause the currently-playing YouTube video in the most recently-active YouTube tab. Use for \"pause this video\" "
     "/ \"pause the video\" when YouTube is the active player. For system-wide pause that works for any media app, "
     "prefer media.toggle / media.pause."},
    {"browser.youtube.resume", false, "Resume the paused YouTube video in the most recently-active YouTube tab."},
    {"browser.youtube.nextvideo", false,
     "Advance to the next video in YouTube's auto-play queue. Use ONLY for explicit \"next video\" / \"skip this "
     "video\" / \"play the next one\" requests where the user wants a *different* video. Do NOT use to skip an ad — "
     "for that, call browser.youtube.adskip. After this returns, the player is on an entirely different video, so do "
     "not use it as a recovery when playback stalls."},
    {"browser.youtube.adskip", false,
     "Click the YouTube \"Skip Ad\" button when a skippable pre-roll ad is showing. Use this — NOT nextvideo — when "
     "the user says \"skip the ad\" or when browser.youtube returned a 'behind an ad' error. Returns ok:false when no "
     "skip button is currently visible (ad is unskippable or no ad is playing); the caller should then wait, not try "
     "again immediately."},
    {"browser.goto", false,
     "Navigate the active tab to a URL. Use when the user wants to replace what's in the current tab; for a fresh tab "
     "use browser.tabs.open instead."},
    {"browser.newtab", false, "Open a fresh blank tab in Chrome."},
    {"browser.closetab", true, "Close the currently active Chrome tab. For a specific tab by ID use browser.tabs.close."},
    {"browser.back", false, "Navigate the active Chrome tab back one history entry."},
    {"browser.refresh", false, "Reload the active Chrome tab."},
    {"browser.site", false,
     "Open a known site by short name in a new tab. Recognised aliases: youtube, gmail/mail, maps, github, twitter/x, "
     "reddit, chatgpt/openai, claude, spotify, netflix, twitch, linkedin, instagram, facebook, whatsapp, notion, "
     "wikipedia, stackoverflow, hackernews/hn, amazon, drive, calendar/gcal, docs, perplexity. For anything else use "
     "browser.tabs.open with the canonical URL."},
};

TEST(BrowserCatalogue, DeclaresTheTwentyTwoToolsWordForWord) {
  const auto specs = declarations();
  ASSERT_EQ(specs.size(), std::size(kToolRows));
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const auto& s = specs[i];
    const auto& want = kToolRows[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(s.name, want.name) << "order";
    EXPECT_EQ(s.requires_confirmation, want.confirm);
    if (*want.description) {
      EXPECT_EQ(s.description, want.description);
    }
    const auto& p = s.parameters;
    EXPECT_EQ(p.at("type"), "object");
    ASSERT_TRUE(p.at("properties").is_object()) << "parameterless tools declare an empty object";

    tools::Json props = tools::Json::object();
    tools::Json required = tools::Json::array();
    for (const auto& row : param_rows()) {
      if (row.tool != s.name) continue;
      tools::Json e{{"type", row.type}, {"description", row.description}};
      if (!row.enumeration.empty()) e["enum"] = row.enumeration;
      if (std::string_view(row.param) == "max") e["minimum"] = 1;
      props[row.param] = e;
      if (row.required) required.push_back(row.param);
    }
    EXPECT_EQ(p.at("properties"), props);
    if (required.empty()) {
      EXPECT_FALSE(p.contains("required"));
    } else {
      EXPECT_EQ(p.at("required"), required);
    }
  }
}

TEST(BrowserCatalogue, ClickAndFillCarryTheirAnyOfSets) {
  const auto specs = declarations();
  auto find = [&](std::string_view n) {
    return *std::find_if(specs.begin(), specs.end(), [&](const auto& s) { return s.name == n; });
  };
  const auto click = find("browser.click").parameters;
  EXPECT_EQ(click.at("anyOf"), tools::Json::parse(R"([{"required":["selector"]},{"required":["text"]},
                                                      {"required":["ariaLabel"]},{"required":["role"]}])"));
  const auto fill = find("browser.fill").parameters;
  EXPECT_EQ(fill.at("anyOf"), tools::Json::parse(R"([{"required":["selector"]},{"required":["label"]}])"));
  std::size_t with_any_of = 0, with_minimum = 0;
  for (const auto& s : specs) {
    with_any_of += s.parameters.contains("anyOf");
    for (const auto& [k, v] : s.parameters.at("properties").items()) with_minimum += v.contains("minimum");
  }
  EXPECT_EQ(with_any_of, 2u);
  EXPECT_EQ(with_minimum, 1u) << "only browser.read's max declares a bound";

  // The three long descriptions keep their rules to the model.
  const std::string c = find("browser.click").description;
  EXPECT_TRUE(c.starts_with("Click an element in a Chrome tab. One of the following MUST be provided:"));
  EXPECT_NE(c.find("STRONGLY PREFERRED for Gmail / YouTube / Twitter / modern SPAs where buttons have icons instead of "
                   "visible text"),
            std::string::npos);
  EXPECT_TRUE(c.ends_with(
      "Combine `role` with `text` or `ariaLabel` for tighter matching. If no element matches, call `browser_read` "
      "mode=main to inspect the page, then retry with what you actually see. Do NOT guess CSS selectors from memory — "
      "modern SPAs use generated class names that change between page loads."));
  const std::string img = find("browser.save_image").description;
  EXPECT_TRUE(img.starts_with(
      "Download an image from a Chrome tab NATIVELY to a local file and return the saved path. Picks the LARGEST "
      "visible image by default; narrow with `url_contains` (substring of the image URL) or `alt_contains` (substring "
      "of its alt text)."));
  EXPECT_NE(img.find("browser.save_image → open the returned path in Paint/the editor"), std::string::npos);
  const std::string yt = find("browser.youtube").description;
  EXPECT_TRUE(yt.starts_with("Open a YouTube video and verify playback. Three modes:"));
  EXPECT_TRUE(yt.ends_with("Returns playback state. If a search hit the wrong account, the `data.url` and `data.title` "
                           "fields tell you so the model can retry with mode=live/latest + channel."));
  EXPECT_EQ(std::count(yt.begin(), yt.end(), '\n'), 8) << "paragraphs separated by blank lines";
  EXPECT_NE(yt.find("\n\n• mode=\"live\""), std::string::npos);
}

TEST(BrowserCatalogue, RegistersTheToolsWhoseBodiesExist) {
  auto reg = tools::ToolRegistry::make();
  register_tools(*reg);
  const auto names = tools::list_names(*reg);
  // All 22 declarations have their bodies, 3 with confirmation.
  std::vector<std::string> built;
  for (const auto& s : declarations()) built.push_back(s.name);
  ASSERT_EQ(built.size(), 22u);
  EXPECT_EQ(names, built) << "in declaration order";
  EXPECT_EQ(std::count_if(names.begin(), names.end(), [&](auto& n) { return tools::requires_confirmation(*reg, n); }),
            3);
  const auto specs = declarations();
  for (const auto& n : names) {
    auto t = tools::get(*reg, n);
    auto s = std::find_if(specs.begin(), specs.end(), [&](auto& d) { return d.name == n; });
    EXPECT_EQ(t->spec().parameters, s->parameters) << n;
  }
  const std::pair<const char*, std::optional<std::uint64_t>> limits[] = {
      {"browser.tabs.open", 10000}, {"browser.goto", 10000}, {"browser.site", 10000},
      {"browser.save_image", 25000},
      {"browser.tabs.list", std::nullopt}, {"browser.scroll", std::nullopt}, {"browser.refresh", std::nullopt}};
  for (const auto& [n, ms] : limits) EXPECT_EQ(tools::get(*reg, n)->timeout_ms(), ms) << n;
}

}  // namespace
}  // namespace ostrel::actuator::browser
