// The browser tools against a real headless Chromium and pages of a local server.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/tools/registry.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/http_server.hpp"
#include "daemon/tools/browser/browser.hpp"

namespace ostrel::actuator::browser {
namespace {

using ostrel::testing::data_of;
using ostrel::testing::error_of;
using ostrel::testing::HttpReply;
using ostrel::testing::HttpServer;
using ostrel::testing::summary_of;
using tools::ToolError;

tools::ToolResult chrome_call(std::string_view name, Json params = Json::object()) {
  return ostrel::testing::call_browser_tool(name, params);
}
tools::Verification chrome_verify(std::string_view name, const tools::ToolOutput& out) {
  return ostrel::testing::verify_browser_tool(name, out);
}

// Runs a script in the page the tools would act on (or the tab given).
std::expected<Json, ToolError> in_page(std::string script, std::optional<std::string> tab = std::nullopt) {
  return kit::run_sync([](std::string s, std::optional<std::string> tab) -> kit::Task<std::expected<Json, ToolError>> {
    auto page = co_await active_page(std::move(tab));
    if (!page) co_return std::unexpected(page.error());
    co_return co_await eval_js(*page, std::move(s));
  }(std::move(script), std::move(tab)));
}

HttpReply html(std::string title, std::string body = "", int status = 200) {
  HttpReply r = HttpReply::raw("<!doctype html><html><head><title>" + title + "</title></head><body>" + body +
                                   "</body></html>",
                               status);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

// One Chromium and one page server for the whole suite; every test starts with one blank tab.
class BrowserChrome : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = new HttpServer;
    server->route("/page", html("Page", "<p>hello</p>"));
    server->route("/final", html("Final"));
    server->route("/r1", HttpReply::redirect("/r2"));
    server->route("/r2", HttpReply::redirect("/final"));
    server->route("/missing", html("Missing", "", 404));
    server->route("/slow", HttpReply::stalled());
    server->route("/tall", html("Tall", "<div style='height:5000px'>tall</div>"));
    server->route("/counted", [](const ostrel::testing::HttpRequest&) {
      ++loads;
      return html("Counted");
    });
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }

  void SetUp() override {
    ASSERT_EQ(ostrel::testing::use_shared_chromium(), "") << "the browser tests need a headless Chromium";
    // One blank tab in front, whatever the test before left.
    ASSERT_TRUE(ostrel::testing::one_blank_tab());
  }
  void TearDown() override {
    ostrel::testing::forget_browser_connections();
    server->release_stalls();
    browser::testing::reset();
  }

  static std::string at(const char* path) { return server->base_url() + path; }
  static std::size_t tab_count() {
    auto listed = chrome_call("browser.tabs.list");
    return listed ? listed->data["tabs"].size() : 0;
  }

  static inline HttpServer* server = nullptr;
  static inline std::atomic<int> loads{0};
};

TEST_F(BrowserChrome, GotoReportsStatusRedirectsAndSoftFailures) {
  struct Case {
    const char* path;
    const char* final_path;
    bool ok;
    std::int64_t status;
    std::int64_t redirects;
  };
  const Case cases[] = {
      {"/page", "/page", true, 200, 0},
      {"/r1", "/final", true, 200, 2},
      {"/missing", "/missing", false, 404, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = chrome_call("browser.goto", {{"url", at(c.path)}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->ok, c.ok);
    EXPECT_EQ(r->data["status"], c.status);
    EXPECT_EQ(r->data["redirect_count"], c.redirects);
    EXPECT_EQ(r->data["final_url"], at(c.final_path));
    EXPECT_EQ(r->data["url"], at(c.path));
    EXPECT_EQ(r->data["created_tab"], false);
    if (c.ok) {
      EXPECT_EQ(r->summary, "Loaded " + at(c.final_path) + " (HTTP 200).");
    } else {
      EXPECT_EQ(r->summary, "");
      EXPECT_EQ(r->error, "Loaded " + at(c.final_path) + " but got HTTP 404.");
    }
    EXPECT_EQ(chrome_verify("browser.goto", *r), tools::Verification::passed());
    EXPECT_EQ(in_page("location.href"), Json(at(c.final_path))) << "the tab stays on what it loaded";
  }
  auto listed = chrome_call("browser.tabs.list");
  ASSERT_TRUE(listed) << listed.error().text();
  auto moved = tools::ToolOutput::success("", {{"tabId", listed->data["tabs"][0]["tabId"]},
                                               {"final_url", "http://127.0.0.2:1/x"}});
  EXPECT_EQ(chrome_verify("browser.goto", moved),
            tools::Verification::failed("url mismatch: " + at("/missing") + " vs http://127.0.0.2:1/x"));

  EXPECT_EQ(error_of(chrome_call("browser.goto", {{"url", 5}})), ToolError::bad_params("browser.goto requires url"));
  EXPECT_EQ(error_of(chrome_call("browser.goto", {{"url", "not a url"}})),
            ToolError::bad_params("Invalid URL: not a url"));
  // Chrome refuses the navigation outright: errorText.
  auto refused = chrome_call("browser.goto", {{"url", "http://unresolvable.test/"}});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().message().starts_with("CDP: net::ERR_")) << refused.error().message();
}

TEST_F(BrowserChrome, GotoOpensATabWhenNoneIsOpen) {
  auto all = chrome_call("browser.tabs.close_all", {{"keep_active", false}});
  ASSERT_TRUE(all);
  ASSERT_EQ(tab_count(), 0u) << all->summary << data_of(chrome_call("browser.tabs.list")).dump();
  auto r = chrome_call("browser.goto", {{"url", at("/page")}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Opened new tab to " + at("/page") + " (HTTP 200).");
  EXPECT_EQ(r->data["created_tab"], true);
  EXPECT_EQ(tab_count(), 1u);
  EXPECT_EQ(chrome_verify("browser.goto", *r), tools::Verification::passed());
  ASSERT_TRUE(chrome_call("browser.closetab"));
  EXPECT_EQ(chrome_verify("browser.goto", *r), tools::Verification::failed("tab gone after goto"));
}

TEST_F(BrowserChrome, TabToolsListOpenFocusAndClose) {
  auto first = chrome_call("browser.newtab");
  auto second = chrome_call("browser.newtab");
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->data["tabId"], second->data["tabId"]);
  auto listed = chrome_call("browser.tabs.list");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->summary, "3 tabs open.");

  auto opened = chrome_call("browser.tabs.open", {{"url", at("/page")}});
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(opened->summary, "Opened " + at("/page") + ".");
  EXPECT_EQ(opened->data["load"], true);
  EXPECT_EQ(chrome_verify("browser.tabs.open", *opened), tools::Verification::passed());
  const std::string id = opened->data["tabId"];
  listed = chrome_call("browser.tabs.list");
  ASSERT_TRUE(listed) << listed.error().text();
  bool found = false;
  for (const auto& row : listed->data["tabs"])
    if (row["tabId"] == id) {
      found = true;
      EXPECT_EQ(row["url"], at("/page"));
      EXPECT_EQ(row["title"], "Page");
    }
  EXPECT_TRUE(found);

  EXPECT_EQ(summary_of(chrome_call("browser.tabs.focus", {{"tabId", id}})), "Tab focused.");
  auto closed = chrome_call("browser.tabs.close", {{"tabId", id}});
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->data["tabId"], id);
  EXPECT_EQ(error_of(chrome_call("browser.tabs.close", {{"tabId", id}})), ToolError::external("Tab not found: " + id));
  auto stale = chrome_call("browser.tabs.focus", {{"tabId", id}});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(stale.error().message().starts_with("CDP: ")) << stale.error().message();
  EXPECT_EQ(chrome_verify("browser.tabs.open", *opened), tools::Verification::failed("opened tab not present in browser.pages()"));

  auto all = chrome_call("browser.tabs.close_all", {{"keep_active", false}});
  ASSERT_TRUE(all);
  EXPECT_EQ(all->summary, "Closed 3 tab(s); 0 remaining.");
  EXPECT_EQ(error_of(chrome_call("browser.closetab")), ToolError::external("No open tabs."));
}

TEST_F(BrowserChrome, ATabOpenedWithoutFocusStaysBehindTheOneInFront) {
  auto front = chrome_call("browser.goto", {{"url", at("/page")}});
  ASSERT_TRUE(front) << front.error().text();
  const Json front_tab = front->data["tabId"];
  auto visibility = [](const Json& tab) {
    auto v = in_page("document.visibilityState", tab.get<std::string>());
    return v ? *v : Json("<eval failed: " + v.error().text() + ">");
  };
  ASSERT_EQ(visibility(front_tab), Json("visible"));

  struct Case {
    bool focus;
    const char* in_front;  // "new" or "old"
  };
  for (const Case c : {Case{false, "old"}, Case{true, "new"}}) {
    SCOPED_TRACE(c.focus);
    auto opened = chrome_call("browser.tabs.open", {{"url", at("/final")}, {"focus", c.focus}});
    ASSERT_TRUE(opened) << opened.error().text();
    const Json new_tab = opened->data["tabId"];
    const bool new_in_front = std::string_view(c.in_front) == "new";
    EXPECT_EQ(visibility(new_tab), Json(new_in_front ? "visible" : "hidden"));
    EXPECT_EQ(visibility(front_tab), Json(new_in_front ? "hidden" : "visible"));
    auto listed = chrome_call("browser.tabs.list");
    ASSERT_TRUE(listed) << listed.error().text();
    for (const auto& row : listed->data["tabs"]) {
      if (row["tabId"] == (new_in_front ? new_tab : front_tab)) {
        EXPECT_EQ(row["active"], true) << listed->data.dump();
      }
    }
  }
}

TEST_F(BrowserChrome, APageStillLoadingAfterFourSecondsIsReportedNotFailed) {
  auto r = chrome_call("browser.tabs.open", {{"url", at("/slow")}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->data["load"], false);
}

TEST_F(BrowserChrome, BackScrollRefreshAndSitesWorkOnPages) {
  ASSERT_TRUE(chrome_call("browser.goto", {{"url", at("/page")}}));
  ASSERT_TRUE(chrome_call("browser.goto", {{"url", at("/tall")}}));
  EXPECT_EQ(summary_of(chrome_call("browser.scroll", {{"direction", "down"}})), "Scrolled.");
  EXPECT_EQ(in_page("window.scrollY"), Json(600));
  ASSERT_TRUE(chrome_call("browser.scroll", {{"direction", "up"}, {"amount", 250}}));
  EXPECT_EQ(in_page("window.scrollY"), Json(350));
  ASSERT_TRUE(chrome_call("browser.scroll", {{"direction", "bottom"}}));
  auto at_bottom = in_page("window.scrollY");
  ASSERT_TRUE(at_bottom && at_bottom->is_number()) << (at_bottom ? at_bottom->dump() : at_bottom.error().text());
  EXPECT_GT(at_bottom->get<double>(), 3000);
  ASSERT_TRUE(chrome_call("browser.scroll", {{"direction", "top"}}));
  EXPECT_EQ(in_page("window.scrollY"), Json(0));

  EXPECT_EQ(summary_of(chrome_call("browser.back")), "Went back.");
  EXPECT_TRUE(ostrel::testing::eventually([] { return in_page("location.href") == Json(at("/page")); }));

  ASSERT_TRUE(chrome_call("browser.goto", {{"url", at("/counted")}}));
  const int before = loads;
  auto refreshed = chrome_call("browser.refresh");
  ASSERT_TRUE(refreshed) << refreshed.error().text();
  EXPECT_EQ(refreshed->summary, "Refreshed.");
  EXPECT_TRUE(refreshed->data.is_null());
  EXPECT_EQ(loads, before + 1);
  EXPECT_EQ(in_page("document.readyState"), Json("complete"));

  browser::testing::set_site_origin("hackernews", server->base_url());
  auto site = chrome_call("browser.site", {{"siteName", "HN"}});
  ASSERT_TRUE(site) << site.error().text();
  EXPECT_EQ(site->summary, "Opened HN.");
  EXPECT_EQ(site->data["url"], server->base_url());
  EXPECT_EQ(site->data["loaded"], true);
  EXPECT_EQ(in_page("location.href", site->data["tabId"].get<std::string>()), Json(server->base_url() + "/"));
}

TEST_F(BrowserChrome, ScriptsAnswerByValueAndAThrowMakesTheNextCallReconnect) {
  log::Capture cap;
  EXPECT_EQ(in_page("1 + 1"), Json(2));
  EXPECT_EQ(in_page("undefined"), Json());
  EXPECT_EQ(in_page("new Promise(r => setTimeout(() => r({a: [1, 'x']}), 10))"), Json::parse(R"({"a":[1,"x"]})"));
  {
    // A whole page's text takes seconds to come across on a loaded machine (sanitized JSON), which is no
    // business of this test: the commands' time limit stands still meanwhile, on a connection made before.
    ASSERT_TRUE(kit::run_sync(connect()));
    kit::set_clock(std::make_shared<kit::ManualClock>());
    struct ClockBack {
      ~ClockBack() { kit::set_clock(nullptr); }
    } clock_back;
    EXPECT_EQ(in_page("'x'.repeat(20 * 1024 * 1024).length"), Json(20 * 1024 * 1024));
    auto page_text = in_page("'y'.repeat(20 * 1024 * 1024)");
    ASSERT_TRUE(page_text && page_text->is_string())
        << (page_text ? page_text->dump().substr(0, 200) : page_text.error().text());
    EXPECT_EQ(page_text->get_ref<const std::string&>().size(), 20u * 1024 * 1024)
        << "a whole page's text fits one message";
  }

  auto before = kit::run_sync(connect());
  auto thrown = in_page("(() => { throw new Error('boom'); })()");
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().kind(), ToolError::Kind::External);
  EXPECT_TRUE(thrown.error().message().starts_with("CDP: Error: boom")) << thrown.error().message();
  EXPECT_TRUE(ostrel::testing::eventually(
      [&] { return cap.contains("INFO ostrel::actuator::browser: CDP cache invalidated; next call will reconnect"); }));
  auto after = kit::run_sync(connect());
  ASSERT_TRUE(before && after);
  EXPECT_NE(*before, *after);
  EXPECT_EQ(in_page("2 + 2"), Json(4));
}

TEST_F(BrowserChrome, TwoFirstCallsShareOneSession) {
  ostrel::testing::forget_browser_connections();
  auto a = std::async(std::launch::async, [] { return kit::run_sync(connect()); });
  auto b = std::async(std::launch::async, [] { return kit::run_sync(connect()); });
  auto first = a.get(), second = b.get();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
}

// Chromium going away and coming back: a suite (and so a process) of its own, as it ends the shared browser.
TEST(BrowserChromeRestart, AKilledChromeIsForgottenAndTheNextCallReconnects) {
  ASSERT_EQ(ostrel::testing::use_shared_chromium(), "") << "the browser tests need a headless Chromium";
  auto& chrome = ostrel::testing::Chromium::shared();
  log::Capture cap;
  auto listed = chrome_call("browser.tabs.list");
  ASSERT_TRUE(listed) << listed.error().text();

  chrome.kill();
  EXPECT_TRUE(ostrel::testing::eventually([&] {
    return cap.contains("WARN ostrel::actuator::browser: CDP handler stream ended — Chrome disconnected. Clearing "
                        "cached connection so next browser.* call reconnects.");
  }));
  EXPECT_TRUE(ostrel::testing::eventually(
      [&] { return cap.contains("INFO ostrel::actuator::browser: CDP cache invalidated; next call will reconnect"); }));

  ASSERT_EQ(chrome.start(), "");
  browser::testing::set_endpoint(chrome.endpoint());
  auto again = chrome_call("browser.tabs.list");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_GE(again->data["tabs"].size(), 1u);
  browser::testing::reset();
}

}  // namespace
}  // namespace ostrel::actuator::browser
