// The shared DevTools connection and the browser tools against a scripted DevTools peer: failed and slow
// connects, dropped sessions, and visibility answers chosen by the test.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>

#include "core/cdp/client.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/tools/registry.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/silent_listener.hpp"
#include "daemon/tools/browser/browser.hpp"
#include "daemon/tools/browser/browser_listener.hpp"
#include "daemon/cognition/envelope.hpp"

namespace ostrel::actuator::browser {
namespace {

using namespace std::chrono_literals;
using ostrel::testing::DevToolsPeer;
using ostrel::testing::data_of;
using ostrel::testing::error_of;
using ostrel::testing::PeerPage;
using ostrel::testing::summary_of;
using tools::ToolError;

tools::ToolResult peer_call(std::string_view name, Json params = Json::object()) {
  return ostrel::testing::call_browser_tool(name, params);
}
tools::Verification peer_verify(std::string_view name, const tools::ToolOutput& out) {
  return ostrel::testing::verify_browser_tool(name, out);
}

// The tab id of what a page lookup found.
std::expected<std::string, ToolError> id_of(kit::Task<std::expected<CdpPage, ToolError>> lookup) {
  return kit::run_sync([](kit::Task<std::expected<CdpPage, ToolError>> t) -> kit::Task<std::expected<std::string, ToolError>> {
    auto page = co_await std::move(t);
    if (!page) co_return std::unexpected(page.error());
    co_return page->target_id();
  }(std::move(lookup)));
}

const char* const kInvalidated = "INFO ostrel::actuator::browser: CDP cache invalidated; next call will reconnect";

// Every test starts with an empty cache, pointed at a peer of its own.
class BrowserPeer : public ::testing::Test {
 protected:
  BrowserPeer() {
    ostrel::testing::forget_browser_connections();
    browser::testing::set_endpoint(peer.endpoint());
  }
  ~BrowserPeer() override {
    ostrel::testing::forget_browser_connections();
    browser::testing::reset();
  }
  std::vector<std::string> page_ids() const {
    std::vector<std::string> ids;
    for (const auto& p : peer.pages()) ids.push_back(p.id);
    return ids;
  }
  std::vector<std::string> evaluated() const {
    std::vector<std::string> out;
    for (const auto& c : peer.commands())
      if (c["method"] == "Runtime.evaluate") out.push_back(c["params"]["expression"]);
    return out;
  }
  DevToolsPeer peer;
};

// Runs connect on another thread while the test moves the manual clock through `steps`.
std::string failed_connect_text(kit::ManualClock& clock, const std::vector<int>& steps) {
  auto result = std::async(std::launch::async, [] { return kit::run_sync(connect()); });
  for (int ms : steps) {
    if (!ostrel::testing::eventually([&] { return clock.has_sleeper(std::chrono::milliseconds(ms)); })) {
      ADD_FAILURE() << "no wait of " << ms << " ms";
      break;
    }
    clock.advance(std::chrono::milliseconds(ms));
  }
  auto r = result.get();
  if (r) return "connected";
  EXPECT_EQ(r.error().kind(), ToolError::Kind::External);
  return r.error().message();
}

std::string connection_error(const std::string& endpoint, const std::string& last) {
  return "Chrome's debug port at " + endpoint + " isn't reachable after 5 attempts (" + last +
         "). Ask Ostrel to open Chrome first — app.open spawns a Ostrel-specific Chrome profile with the debug port "
         "enabled, separate from the user's regular Chrome.";
}

TEST_F(BrowserPeer, ConnectGivesUpAfterFiveAttemptsWithTheirPauses) {
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  // Nothing listening: each attempt is refused at once, and only the four pauses pass.
  std::string refused_endpoint;
  {
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor a(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    refused_endpoint = "http://127.0.0.1:" + std::to_string(a.local_endpoint().port());
  }
  browser::testing::set_endpoint(refused_endpoint);
  const auto before = clock->steady_ms();
  EXPECT_EQ(failed_connect_text(*clock, {200, 400, 600, 800}), connection_error(refused_endpoint, "Connection refused"));
  EXPECT_EQ(clock->steady_ms() - before, 2000);

  // A discovery that never answers: every attempt runs out of its second.
  browser::testing::set_endpoint(peer.endpoint());
  peer.stall_discovery();
  EXPECT_EQ(failed_connect_text(*clock, {1000, 200, 1000, 400, 1000, 600, 1000, 800, 1000}),
            connection_error(peer.endpoint(), "connect timed out after 1s"));
  kit::set_clock(nullptr);
}

TEST_F(BrowserPeer, TwoFirstCallsShareOneSession) {
  auto a = std::async(std::launch::async, [] { return kit::run_sync(connect()); });
  auto b = std::async(std::launch::async, [] { return kit::run_sync(connect()); });
  auto first = a.get(), second = b.get();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);
  EXPECT_EQ(peer.connections(), 1u);
}

TEST_F(BrowserPeer, ADroppedSessionIsForgottenAndTheNextCallReconnects) {
  log::Capture cap;
  auto first = kit::run_sync(connect());
  ASSERT_TRUE(first);
  peer.drop_sessions();
  EXPECT_TRUE(ostrel::testing::eventually([&] { return cap.contains(kInvalidated); }));
  EXPECT_TRUE(cap.contains("WARN ostrel::actuator::browser: CDP handler stream ended — Chrome disconnected. Clearing "
                           "cached connection so next browser.* call reconnects."));
  // The old handle is still usable as a value; its commands fail with the client's text.
  auto pages = kit::run_sync((*first)->browser().pages());
  EXPECT_FALSE(pages);
  auto again = kit::run_sync(connect());
  ASSERT_TRUE(again);
  EXPECT_NE(*again, *first);
  EXPECT_EQ(peer.connections(2), 2u);
}

TEST_F(BrowserPeer, InvalidatingAnEmptyCacheLogsNothing) {
  log::Capture cap;
  kit::run_sync(invalidate_cache());
  EXPECT_FALSE(cap.contains("CDP cache invalidated"));
}

TEST_F(BrowserPeer, TheActiveTabIsTheFirstVisibleElseTheFirst) {
  struct Case {
    const char* what;
    std::vector<PeerPage> pages;
    const char* active_page;
    std::optional<std::string> active_row;
  };
  const Case cases[] = {
      {"two windows side by side",
       {{"A", "https://a.test/", "A", false}, {"B", "https://b.test/", "B", true}, {"C", "https://c.test/", "C", true}},
       "B", "B"},
      {"Chrome minimised", {{"A", "https://a.test/", "A", false}, {"B", "https://b.test/", "B", false}}, "A",
       std::nullopt},
      {"a probe that throws counts as hidden",
       {{"A", "https://a.test/", "A", std::nullopt}, {"B", "https://b.test/", "B", true}}, "B", "B"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.set_pages(c.pages);
    EXPECT_EQ(id_of(active_page()), c.active_page);
    auto listed = peer_call("browser.tabs.list");
    ASSERT_TRUE(listed);
    std::optional<std::string> active;
    for (const auto& row : listed->data["tabs"]) {
      if (row["active"] == true) {
        EXPECT_FALSE(active) << "two active rows";
        active = row["tabId"];
      }
    }
    EXPECT_EQ(active, c.active_row);
  }
  EXPECT_EQ(peer.connections(), 1u) << "failed probes clear nothing";

  auto listed = peer_call("browser.tabs.list");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->summary, "2 tabs open.");
  EXPECT_EQ(listed->data["tabs"][0], Json::parse(R"({"active":false,"tabId":"A","title":"A","url":"https://a.test/"})"));
  peer.set_pages({{"A", "https://a.test/", "", false}});
  EXPECT_EQ(summary_of(peer_call("browser.tabs.list")), "1 tab open.");
  peer.set_pages({});
  auto none = peer_call("browser.tabs.list");
  ASSERT_TRUE(none) << none.error().text();
  EXPECT_EQ(none->summary, "0 tabs open.");
  EXPECT_EQ(none->data, Json::parse(R"({"tabs":[]})"));
  EXPECT_EQ(error_of(id_of(active_page())), ToolError::external("No open tabs."));
  EXPECT_EQ(error_of(id_of(active_page("A"))), ToolError::external("No open tabs."));
  peer.set_pages({{"A", "https://a.test/", "A", false}});
  EXPECT_EQ(error_of(id_of(active_page("a"))), ToolError::external("Tab not found: a"));
}

// A tab whose page does not answer (busy laying out a huge document) holds up neither the tab list, where it
// is marked as not answering, nor the lookup of the tab a tool acts on, where it counts as hidden.
TEST_F(BrowserPeer, AHungTabIsMarkedAndHoldsUpNoOtherTab) {
  PeerPage hung{"B", "https://b.test/", "B"};
  hung.scripts_hang = true;
  peer.set_pages({{"A", "https://a.test/", "A", false}, hung, {"C", "https://c.test/", "C", true}});
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  struct ClockBack {
    ~ClockBack() { kit::set_clock(nullptr); }
  } clock_back;
  // Once the three probes went out and only the hung one still waits, its time runs out.
  auto cut_the_hung_probe = [&](std::size_t probes) {
    if (ostrel::testing::eventually([&] {
          return evaluated().size() == probes && clock->sleepers_within(kTabAnswerLimit) == 1;
        })) {
      clock->advance(kTabAnswerLimit);
    } else {
      ADD_FAILURE() << "no limit of its own on the hung tab's probe";
      clock->advance(cdp::kCommandLimit);
    }
  };

  auto listing = std::async(std::launch::async, [] { return peer_call("browser.tabs.list"); });
  cut_the_hung_probe(3);
  auto listed = listing.get();
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->summary, "3 tabs open.");
  EXPECT_EQ(listed->data["tabs"], Json::parse(R"([
      {"active":false,"tabId":"A","title":"A","url":"https://a.test/"},
      {"active":false,"answering":false,"tabId":"B","title":"B","url":"https://b.test/"},
      {"active":true,"tabId":"C","title":"C","url":"https://c.test/"}])"));

  auto looking = std::async(std::launch::async, [] { return id_of(active_page()); });
  cut_the_hung_probe(6);
  EXPECT_EQ(looking.get(), "C");

  // The tab listener probes one tab after another until it finds the one in front.
  auto polling = std::async(std::launch::async, [] { return kit::run_sync(browser_listener::poll()); });
  cut_the_hung_probe(8);
  auto polled = polling.get();
  ASSERT_TRUE(polled) << polled.error();
  std::vector<std::string> active;
  for (const auto& tab : *polled)
    if (tab.active) active.push_back(tab.tab_id);
  EXPECT_EQ(active, std::vector<std::string>{"C"});
  EXPECT_EQ(peer.connections(), 1u) << "a tab that does not answer clears nothing";
}

TEST_F(BrowserPeer, ClosingToolsCountAndKeepWhatTheyShould) {
  // Chrome never reuses a target id, so every case has tabs of its own.
  auto three = [](std::string tag, bool b_visible) {
    return std::vector<PeerPage>{{tag + "A", "https://www.youtube.com/watch?v=1", "A", false},
                                 {tag + "B", "https://b.test/", "B", b_visible},
                                 {tag + "C", "https://m.YOUTUBE.com/", "C", false}};
  };
  struct Case {
    const char* what;
    std::vector<PeerPage> pages;
    Json params;
    const char* summary;
    Json data;
    std::vector<std::string> left;
  };
  auto with_refusal = three("3", false);
  with_refusal[1].close_fails = true;
  const Case cases[] = {
      {"the active tab is kept", three("1", true), Json::object(), "Closed 2 tab(s); 1 remaining.",
       Json::parse(R"({"closed":2,"failed":0,"remaining":1,"total":3})"), {"1B"}},
      {"keep_active false closes all", three("2", true), Json{{"keep_active", false}}, "Closed 3 tab(s); 0 remaining.",
       Json::parse(R"({"closed":3,"failed":0,"remaining":0,"total":3})"), {}},
      {"a close that fails", with_refusal, Json{{"keep_active", false}},
       "Closed 2 tab(s) (1 could not be closed); 1 remaining.",
       Json::parse(R"({"closed":2,"failed":1,"remaining":1,"total":3})"), {"3B"}},
      {"url filter in any letter case", three("4", false), Json{{"url_contains", "YouTube"}, {"keep_active", "no"}},
       "Closed 2 tab(s); 1 remaining.", Json::parse(R"({"closed":2,"failed":0,"remaining":1,"total":3})"), {"4B"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    peer.set_pages(c.pages);
    auto r = peer_call("browser.tabs.close_all", c.params);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->summary, c.summary);
    EXPECT_EQ(r->data, c.data);
    EXPECT_EQ(page_ids(), c.left);
  }

  // Without a visible tab, the close tools take the first one.
  peer.set_pages(three("5", false));
  auto closed = peer_call("browser.tabs.close");
  ASSERT_TRUE(closed);
  EXPECT_EQ(closed->summary, "Closed tab.");
  EXPECT_EQ(closed->data, (Json{{"tabId", "5A"}}));
  EXPECT_EQ(data_of(peer_call("browser.tabs.close", {{"tabId", "5C"}})), (Json{{"tabId", "5C"}}));
  EXPECT_EQ(error_of(peer_call("browser.tabs.close", {{"tabId", "5C"}})), ToolError::external("Tab not found: 5C"));
  EXPECT_EQ(data_of(peer_call("browser.closetab")), (Json{{"tabId", "5B"}}));
  EXPECT_EQ(error_of(peer_call("browser.closetab")), ToolError::external("No open tabs."));
}

TEST_F(BrowserPeer, ClosingATabEndsTheScriptsWaitingOnItAtOnce) {
  peer.set_pages({{"A", "https://a.test/", "A", false}, {"B", "https://b.test/", "B", false, false, true}});
  // The tab listener's read probes B, which is being closed and answers nothing.
  auto polled = std::async(std::launch::async, [] { return kit::run_sync(browser_listener::poll()); });
  auto probes_b = [&] {
    for (const auto& c : peer.commands())
      if (c["method"] == "Runtime.evaluate" && c.value("sessionId", "") == "S-B") return true;
    return false;
  };
  ASSERT_TRUE(ostrel::testing::eventually(probes_b));
  EXPECT_EQ(data_of(peer_call("browser.tabs.close", {{"tabId", "B"}})), (Json{{"tabId", "B"}}));
  // Well inside the 30 s a command may wait for its answer.
  ASSERT_EQ(polled.wait_for(10s), std::future_status::ready) << "the probe waited on a closed tab";
  auto tabs = polled.get();
  ASSERT_TRUE(tabs) << tabs.error();
  EXPECT_EQ(tabs->size(), 2u) << "read before the close";
  EXPECT_FALSE(std::any_of(tabs->begin(), tabs->end(), [](const auto& t) { return t.active; }));
  auto again = kit::run_sync(browser_listener::poll());
  ASSERT_TRUE(again) << again.error();
  ASSERT_EQ(again->size(), 1u);
  EXPECT_EQ(again->front().tab_id, "A");
}

TEST_F(BrowserPeer, AFailedCommandIsReportedAndTheNextCallReconnects) {
  log::Capture cap;
  peer.set_pages({{"A", "https://a.test/", "A", true}});
  EXPECT_EQ(data_of(peer_call("browser.tabs.focus", {{"tabId", "A"}})), (Json{{"tabId", "A"}}));
  EXPECT_EQ(error_of(peer_call("browser.tabs.focus", {{"tabId", "gone"}})),
            ToolError::external("CDP: No target with given id found"));
  EXPECT_TRUE(ostrel::testing::eventually([&] { return cap.contains(kInvalidated); }));
  EXPECT_EQ(error_of(peer_call("browser.tabs.focus", {{"tabId", 7}})),
            ToolError::bad_params("browser.tabs.focus requires tabId"));
  ASSERT_TRUE(peer_call("browser.tabs.focus", {{"tabId", "A"}}));
  EXPECT_EQ(peer.connections(2), 2u);
}

// A tab closed a moment ago may still be listed and answer an activation; for the tools it is gone.
TEST_F(BrowserPeer, AClosedTabIsGoneWhileChromeStillWindsItUp) {
  PeerPage closing{"L", "https://l.test/", "L", true};
  closing.lingers = true;
  peer.set_pages({{"A", "https://a.test/", "A"}, closing});
  EXPECT_EQ(data_of(peer_call("browser.tabs.close", {{"tabId", "L"}})), (Json{{"tabId", "L"}}));
  EXPECT_EQ(peer.pages().size(), 2u) << "Chrome still lists it";
  EXPECT_EQ(error_of(peer_call("browser.tabs.close", {{"tabId", "L"}})), ToolError::external("Tab not found: L"));
  EXPECT_EQ(error_of(peer_call("browser.tabs.focus", {{"tabId", "L"}})),
            ToolError::external("CDP: No target with given id found"));
}

TEST_F(BrowserPeer, FindsTheYouTubeTabWatchPagesFirst) {
  const std::string home = site_origin("youtube") + "/", watch = site_origin("youtube") + "/watch?v=1";
  peer.set_pages({{"A", home, "", true}, {"B", "https://b.test/", "", true}, {"C", watch, "", false}});
  EXPECT_EQ(*id_of(find_youtube_tab()), "C");
  peer.set_pages({{"B", "https://b.test/", "", true}, {"A", home, "", false}});
  EXPECT_EQ(*id_of(find_youtube_tab()), "A");
  peer.set_pages({{"B", "https://b.test/", "", true}});
  EXPECT_EQ(error_of(id_of(find_youtube_tab())),
            ToolError::external("No YouTube tab open — call browser.youtube to play something first."));
}

TEST_F(BrowserPeer, ScrollWritesItsStatementAfterTheTabLookup) {
  peer.set_pages({});
  EXPECT_EQ(error_of(peer_call("browser.scroll", {{"direction", "Down"}})), ToolError::external("No open tabs."));
  EXPECT_EQ(error_of(peer_call("browser.scroll")), ToolError::bad_params("browser.scroll requires direction"));
  peer.set_pages({{"A", "https://a.test/", "A", true}, {"B", "https://b.test/", "B", false}});
  EXPECT_EQ(error_of(peer_call("browser.scroll", {{"direction", "Down"}})),
            ToolError::bad_params("Invalid direction: Down"));
  struct Case {
    Json params;
    const char* statement;
    double amount;
  };
  const Case cases[] = {
      {{{"direction", "down"}}, "window.scrollBy({top: 600});", 600},
      {{{"direction", "up"}, {"amount", 250.5}}, "window.scrollBy({top: -250.5});", 250.5},
      {{{"direction", "up"}, {"amount", -40}}, "window.scrollBy({top: --40});", -40},  // as given
      {{{"direction", "down"}, {"amount", "300"}}, "window.scrollBy({top: 600});", 600},
      {{{"direction", "top"}}, "window.scrollTo({top: 0});", 600},
      {{{"direction", "bottom"}, {"amount", 50}}, "window.scrollTo({top: document.body.scrollHeight});", 50},
      {{{"direction", "down"}, {"amount", 10}, {"tabId", "B"}}, "window.scrollBy({top: 10});", 10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.params.dump());
    auto r = peer_call("browser.scroll", c.params);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->summary, "Scrolled.");
    EXPECT_EQ(r->data, (Json{{"direction", c.params["direction"]}, {"amount", c.amount}}));
    EXPECT_EQ(evaluated().back(), "(() => { " + std::string(c.statement) + " return true; })()");
  }
  auto last = peer.commands().back();
  EXPECT_EQ(last["sessionId"], "S-B");
}

TEST_F(BrowserPeer, OpeningToolsCheckTheirParametersAndReportTheNewTab) {
  EXPECT_EQ(error_of(peer_call("browser.tabs.open")), ToolError::bad_params("browser.tabs.open requires url"));
  EXPECT_EQ(error_of(peer_call("browser.tabs.open", {{"url", "javascript:alert(1)"}})),
            ToolError::bad_params("Invalid URL: javascript:alert(1)"));
  auto opened = peer_call("browser.tabs.open", {{"url", "127.0.0.1:8080/page"}, {"focus", false}});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->summary, "Opened https://127.0.0.1:8080/page.");
  EXPECT_EQ(opened->data, Json::parse(R"({"load":true,"tabId":"N1","url":"https://127.0.0.1:8080/page"})"));
  auto activations = [&] {
    const auto all = peer.commands();
    return std::count_if(all.begin(), all.end(), [](auto& c) { return c["method"] == "Target.activateTarget"; });
  };
  EXPECT_EQ(activations(), 0) << "focus false";
  auto created = [&] {
    std::vector<Json> params;
    for (const auto& c : peer.commands())
      if (c["method"] == "Target.createTarget") params.push_back(c["params"]);
    return params;
  };
  ASSERT_EQ(created().size(), 1u);
  EXPECT_EQ(created().back(), (Json{{"url", "https://127.0.0.1:8080/page"}, {"background", true}}))
      << "a tab left behind is created in the background";
  EXPECT_EQ(peer_verify("browser.tabs.open", *opened), tools::Verification::passed());
  peer.set_pages({});
  EXPECT_EQ(peer_verify("browser.tabs.open", *opened),
            tools::Verification::failed("opened tab not present in browser.pages()"));
  EXPECT_EQ(peer_verify("browser.tabs.open", tools::ToolOutput::success("x")), tools::Verification::not_checked());

  ASSERT_TRUE(peer_call("browser.tabs.open", {{"url", "a.test"}, {"focus", "false"}}));
  EXPECT_EQ(activations(), 1) << "focus of another type";
  EXPECT_EQ(created().back(), (Json{{"url", "https://a.test"}})) << "only the address";

  EXPECT_EQ(error_of(peer_call("browser.site")), ToolError::bad_params("browser.site requires siteName"));
  for (const char* refused : {"google", "gmail.com", "   ", ""})
    EXPECT_EQ(error_of(peer_call("browser.site", {{"siteName", refused}})),
              ToolError::bad_params(std::string("Unknown site: ") + refused));
  auto gmail = peer_call("browser.site", {{"siteName", " Gmail "}});
  ASSERT_TRUE(gmail);
  EXPECT_EQ(gmail->summary, "Opened  Gmail .");
  EXPECT_EQ(gmail->data["url"], site_origin("gmail"));
  EXPECT_EQ(gmail->data["loaded"], true);
  EXPECT_EQ(data_of(peer_call("browser.site", {{"siteName", "HN"}}))["url"],
            data_of(peer_call("browser.site", {{"siteName", "hackernews"}}))["url"]);

  auto blank = peer_call("browser.newtab");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->summary, "Opened new tab.");
  EXPECT_EQ(peer.pages().back().url, "about:blank");
  EXPECT_EQ(blank->data, (Json{{"tabId", peer.pages().back().id}}));
}

// A page may set an address or a title of any length: what each tab gives the answer is bounded, so a tab of
// hundreds of kilobytes neither swells the answer nor pushes the tabs after it, the active one too, out of what
// the model is shown.
TEST_F(BrowserPeer, AHugeAddressOrTitleIsCutAndEveryTabStaysListed) {
  const std::string huge_url = "https://a.test/" + std::string(200'000, 'x');
  std::string huge_title;
  for (int i = 0; i < 100'000; ++i) huge_title += "\u00e9";  // cut between characters, not bytes
  std::vector<PeerPage> pages;
  for (int i = 0; i < 11; ++i) {
    const std::string id = "P" + std::to_string(i);
    pages.push_back({id, "https://" + id + ".test/", id, i == 10});
  }
  pages[4].url = huge_url;
  pages[6].title = huge_title;
  peer.set_pages(pages);

  auto listed = peer_call("browser.tabs.list");
  ASSERT_TRUE(listed) << listed.error().text();
  EXPECT_EQ(listed->summary, "11 tabs open.");
  const Json shown = realtime_cog::cap_data(listed->data, true);
  ASSERT_EQ(shown["tabs"].size(), 11u) << shown.dump().substr(0, 400);
  EXPECT_EQ(shown["tabs"][10]["active"], true);
  EXPECT_EQ(shown["tabs"][4]["url"], huge_url.substr(0, 256) + "\u2026(199759 more characters)");
  EXPECT_EQ(shown["tabs"][6]["title"], huge_title.substr(0, 256) + "\u2026(99872 more characters)");
  EXPECT_EQ(shown["tabs"][5]["url"], "https://P5.test/");

  // Opening the address takes it whole; the answer names its head.
  auto opened = peer_call("browser.tabs.open", {{"url", huge_url}});
  ASSERT_TRUE(opened) << opened.error().text();
  EXPECT_EQ(peer.pages().back().url, huge_url);
  const std::string head = huge_url.substr(0, 256) + "\u2026(199759 more characters)";
  EXPECT_EQ(opened->summary, "Opened " + head + ".");
  EXPECT_EQ(opened->data["url"], head);
  const std::string refused = "javascript:" + std::string(200'000, 'j');
  EXPECT_EQ(error_of(peer_call("browser.tabs.open", {{"url", refused}})),
            ToolError::bad_params("Invalid URL: " + refused.substr(0, 256) + "\u2026(199755 more characters)"));
}

TEST_F(BrowserPeer, GotoVerificationComparesAddressesLoosely) {
  struct Case {
    const char* current;
    Json data;
    tools::Verification want;
  };
  const Case cases[] = {
      {"https://a.test/x/", {{"tabId", "A"}, {"final_url", "https://a.test/x"}}, tools::Verification::passed()},
      {"HTTPS://a.test/x", {{"tabId", "A"}, {"final_url", "https://a.test/x"}}, tools::Verification::passed()},
      {"https://A.TEST/other", {{"tabId", "A"}, {"final_url", "https://a.test/x"}}, tools::Verification::passed()},
      {"https://a.test/x", {{"tabId", "A"}, {"url", "https://a.test/x"}}, tools::Verification::passed()},
      {"https://b.test/x", {{"tabId", "A"}, {"final_url", "https://a.test/x"}},
       tools::Verification::failed("url mismatch: https://b.test/x vs https://a.test/x")},
      {"https://a.test/x", {{"final_url", "https://a.test/x"}}, tools::Verification::not_checked()},
      {"https://a.test/x", {{"tabId", "A"}}, tools::Verification::not_checked()},
      {"https://a.test/x", {{"tabId", "Z"}, {"final_url", "https://a.test/x"}},
       tools::Verification::failed("tab gone after goto")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump() + " at " + c.current);
    peer.set_pages({{"A", c.current, "", true}});
    EXPECT_EQ(peer_verify("browser.goto", tools::ToolOutput::success("", c.data)), c.want);
  }
}

// Something holds the DevTools port and never answers (a hung or starting Chrome, another program): on the
// real clock, every call runs through its attempts and ends with the connection error.
TEST_F(BrowserPeer, ASilentPortEndsEveryCallWithTheConnectionError) {
  ostrel::testing::SilentListener silent;
  browser::testing::set_endpoint(silent.url());
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto started = std::chrono::steady_clock::now();
    auto listed = peer_call("browser.tabs.list");
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(), connection_error(silent.url(), "connect timed out after 1s"));
    // Five attempts of a second and four pauses; the bound only allows for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);
  }
  EXPECT_GE(silent.accepted(), 15u);
}

// Browser::open from the test's thread (its result has no empty state, which run_sync needs).
std::expected<cdp::Browser::Opened, cdp::Error> open_browser(std::string endpoint, std::chrono::milliseconds limit) {
  using Opening = std::optional<std::expected<cdp::Browser::Opened, cdp::Error>>;
  auto opening = [](std::string endpoint, std::chrono::milliseconds limit) -> kit::Task<Opening> {
    co_return co_await cdp::Browser::open(std::move(endpoint), limit);
  };
  return std::move(*kit::run_sync(opening(std::move(endpoint), limit)));
}

// Opening attempts cut at every point of their way, from before the lookup to the wait for the discovery's
// answer: each ends as timed out, and none outlives its call.
TEST(CdpOpen, AttemptsCutAnywhereEndTimedOut) {
  ostrel::testing::SilentListener silent;
  for (int i = 0; i < 60; ++i) {
    auto opened = open_browser(silent.url(), std::chrono::milliseconds(i % 12));
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().timed_out) << opened.error().text;
  }
}

// A message nested far deeper than any reader may follow is refused as unreadable, and the session goes on.
TEST(CdpOpen, AMessageNestedTooDeeplyIsRefusedAndTheSessionGoesOn) {
  DevToolsPeer peer;
  peer.set_pages({{"A", "https://a.test/", "A"}});
  auto opened = open_browser(peer.endpoint(), 10s);
  ASSERT_TRUE(opened) << opened.error().text;
  const std::string deep[] = {
      R"({"method":"Page.frameStoppedLoading","params":)" + ostrel::testing::deep_object(200'000) + "}",
      ostrel::testing::deep_array(200'000),
  };
  for (const auto& text : deep) {
    peer.send_raw(text);
    auto item = kit::run_sync(opened->handler.next());
    ASSERT_TRUE(item);
    ASSERT_FALSE(*item);
    EXPECT_EQ(item->error().text, "message from Chrome is not a JSON object");
  }
  auto listing = std::async(std::launch::async, [&] { return kit::run_sync(opened->browser->pages()); });
  auto answer = kit::run_sync(opened->handler.next());
  ASSERT_TRUE(answer && *answer);
  auto pages = listing.get();
  ASSERT_TRUE(pages) << pages.error().text;
  ASSERT_EQ(pages->size(), 1u);
  EXPECT_EQ((*pages)[0].target_id(), "A");
}


// Chrome writes half of a surrogate pair (a page's text cut inside an emoji) as a lone escape: it reads as U+FFFD.
// A reply that cannot be read at all still answers its command at once, as a failure, when its id can be found.
TEST(CdpOpen, EveryReplyAnswersItsCommand) {
  DevToolsPeer peer;
  PeerPage hanging{"A", "https://a.test/", "A"};
  hanging.scripts_hang = true;  // the test writes the replies
  peer.set_pages({hanging});
  auto opened = open_browser(peer.endpoint(), 10s);
  ASSERT_TRUE(opened) << opened.error().text;
  // The handler is polled until the peer drops the session, however the test ends.
  struct Polling {
    DevToolsPeer& peer;
    std::thread thread;
    ~Polling() {
      peer.drop_sessions();
      thread.join();
    }
  } polling{peer, std::thread([handler = opened->handler]() mutable {
              while (kit::run_sync(handler.next())) {
              }
            })};
  const cdp::Page page(opened->browser, "A");
  struct Case {
    const char* what;
    std::string result;  // the reply's `result`, as Chrome writes it
    std::expected<Json, std::string> want;
  };
  const std::string deep = ostrel::testing::deep_array(300);
  const Case cases[] = {
      {"a lone first half", R"({"result":{"type":"string","value":"Half \ud83d"}})", Json("Half \uFFFD")},
      {"a lone second half", R"({"result":{"type":"string","value":"\uDE00 x"}})", Json("\uFFFD x")},
      {"a first half before a whole pair", R"({"result":{"type":"string","value":"\ud83d\ud83d\ude00"}})",
       Json("\uFFFD\U0001F600")},
      {"a whole pair", R"({"result":{"type":"string","value":"\ud83d\ude00"}})", Json("\U0001F600")},
      {"an escaped backslash", R"({"result":{"type":"string","value":"\\ud83d"}})", Json("\\ud83d")},
      {"nested too deep", R"({"result":{"type":"object","value":)" + deep + "}}",
       std::unexpected("unreadable reply from Chrome: nesting deeper than 256 levels")},
      {"not JSON", R"({"result":{"type":"boolean","value":tru}})", std::unexpected("unreadable reply from Chrome")},
  };
  std::size_t sent = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto evaluating = std::async(std::launch::async, [&page] { return kit::run_sync(page.evaluate("x")); });
    ++sent;
    Json command;
    ASSERT_TRUE(ostrel::testing::eventually([&] {
      std::size_t seen = 0;
      for (const auto& cmd : peer.commands())
        if (cmd["method"] == "Runtime.evaluate" && ++seen == sent) command = cmd;
      return seen == sent;
    }));
    peer.send_raw(R"({"id":)" + command["id"].dump() + R"(,"result":)" + c.result + R"(,"sessionId":"S-A"})");
    ASSERT_EQ(evaluating.wait_for(20s), std::future_status::ready) << "the command was left waiting";
    auto got = evaluating.get();
    if (c.want) {
      EXPECT_EQ(got ? *got : Json("<failed: " + got.error().text + ">"), *c.want);
    } else {
      ASSERT_FALSE(got) << got->dump();
      EXPECT_TRUE(got.error().text.starts_with(c.want.error())) << got.error().text;
    }
  }
}

}  // namespace
}  // namespace ostrel::actuator::browser
