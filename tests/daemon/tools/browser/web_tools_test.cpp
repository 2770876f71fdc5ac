#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/permissions.hpp"
#include "core/text.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "daemon/tools/browser/web.hpp"

namespace ostrel::actuator::web {
namespace {

using testing::HttpReply;
using testing::HttpServer;
using tools::Json;
using tools::ToolError;

Address ip(const char* text) { return boost::asio::ip::make_address(text); }

HttpReply html(std::string body, int status = 200) {
  HttpReply r = HttpReply::raw(std::move(body), status);
  r.content_type = "text/html; charset=utf-8";
  return r;
}

// Web sites on 127.0.0.2, reached by names the test resolves; the search engine on 127.0.0.1, which the
// search request reaches unguarded. 127.0.0.1 itself stays blocked for guarded requests.
class WebTools : public ::testing::Test {
 protected:
  HttpServer site{"127.0.0.2"};
  HttpServer engine;  // 127.0.0.1
  HttpServer local;   // 127.0.0.1, what a redirect must never reach
  std::unique_ptr<ScopedTestNetwork> net;

  void SetUp() override { use_names({}); }

  void use_names(std::map<std::string, std::vector<Address>> extra) {
    net.reset();
    TestNetwork n;
    n.names = {{"site.test", {ip("127.0.0.2")}}, {"other.test", {ip("127.0.0.2")}}};
    for (auto& [k, v] : extra) n.names[k] = v;
    n.reachable = boost::asio::ip::make_address_v4("127.0.0.2");
    n.search_origin = engine.base_url();
    net = std::make_unique<ScopedTestNetwork>(std::move(n));
  }

  std::string at(std::string_view host, std::string_view path) const {
    return fmt::format("http://{}:{}{}", host, site.port(), path);
  }

  tools::ToolResult fetch(Json params) {
    WebFetchTool tool(tools::ToolSpec{"web.fetch", "", {}, false});
    tools::ToolContext ctx;
    return kit::run_sync(tool.call(params, ctx));
  }
  tools::ToolResult fetch(std::string url) { return fetch(Json{{"url", std::move(url)}}); }
  tools::ToolResult research(Json params) {
    ResearchTool tool(tools::ToolSpec{"browser.research", "", {}, false});
    tools::ToolContext ctx;
    return kit::run_sync(tool.call(params, ctx));
  }
};

void expect_failed(const tools::ToolResult& r, const std::string& error, const Json& data = nullptr) {
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->summary, "");
  EXPECT_EQ(r->error, error);
  EXPECT_EQ(r->data, data);
}

TEST_F(WebTools, FetchReadsAPageAndFollowsARedirect) {
  site.route("/article", html("<html><head><title>The &amp; Article</title>\n<style>p{}</style></head>"
                              "<body><p>Hello</p> <p>world</p></body></html>"));
  site.route("/old", HttpReply::redirect("/moved"));
  site.route("/moved", HttpReply::redirect(at("other.test", "/article"), 301));

  for (const char* path : {"/article", "/old"}) {
    SCOPED_TRACE(path);
    const std::string given = fmt::format("  HTTP://Site.TEST:{}{}  ", site.port(), path);
    auto r = fetch(given);
    ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().text());
    EXPECT_EQ(r->summary, "Fetched 25 chars from The & Article.");
    EXPECT_EQ(r->data, (Json{{"url", at("site.test", path)},
                             {"title", "The & Article"},
                             {"content", "The & Article Hello world"},
                             {"length", 25},
                             {"truncated", false}}));
  }
  auto first = site.requests().front();
  EXPECT_EQ(first.header("user-agent"), kUserAgent);
  EXPECT_EQ(first.header("host"), fmt::format("site.test:{}", site.port()));
}

TEST_F(WebTools, FetchFailsOnAStatusOutside2xx) {
  site.route("/missing", html("<p>Readable text of the 404 page</p>", 404));
  site.route("/error", html("", 503));
  expect_failed(fetch(at("site.test", "/missing")), fmt::format("HTTP 404 from {}", at("site.test", "/missing")));
  expect_failed(fetch(at("Site.test", "/error")), fmt::format("HTTP 503 from {}", at("site.test", "/error")));
  // A redirect without a Location is an answer like any other.
  site.route("/bare", HttpReply::raw("", 302));
  expect_failed(fetch(at("site.test", "/bare")), fmt::format("HTTP 302 from {}", at("site.test", "/bare")));
}

TEST_F(WebTools, FetchCapsTheBodyAndCutsTheText) {
  // Over the cap: the text comes from the first 1,500,000 bytes, and no more than that was kept.
  std::string big = "<title>Big</title><p>" + std::string(kPageCap, 'a');
  big.replace(kPageCap - 3, 3, "END");
  big += std::string(2'000'000 - big.size(), 'Z');
  site.route("/big", html(big));
  auto r = fetch(at("site.test", "/big"));
  ASSERT_TRUE(r && r->ok);
  EXPECT_TRUE(r->data["truncated"]);
  EXPECT_EQ(r->data["length"], kTextCut);

  auto guarded = kit::run_sync(guarded_client(ClientSettings{}, at("site.test", "/big")));
  ASSERT_TRUE(guarded);
  auto resp = kit::run_sync(guarded->client.get(kPageCap));
  ASSERT_TRUE(resp);
  EXPECT_TRUE(resp->truncated);
  ASSERT_EQ(resp->body.size(), kPageCap);
  EXPECT_TRUE(resp->body.ends_with("END"));

  std::string exact = std::string(kPageCap - 3, ' ') + "END";
  site.route("/exact", html(exact));
  r = fetch(at("site.test", "/exact"));
  ASSERT_TRUE(r && r->ok);
  EXPECT_FALSE(r->data["truncated"]);
  EXPECT_EQ(r->data["content"], "END");

  // 10,000 bytes of text: cut at 6000, never inside a character.
  site.route("/ascii", html("<p>" + std::string(10'000, 'x') + "</p>"));
  r = fetch(at("site.test", "/ascii"));
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->data["length"], 6000);
  EXPECT_FALSE(r->data["truncated"]);
  for (const auto& [lead, want] : std::vector<std::pair<std::string, int>>{{"x", 5998}, {"", 6000}, {"xx", 5999}}) {
    std::string euro;
    for (int i = 0; i < 3000; ++i) euro += "\xE2\x82\xAC";
    site.route("/euro", html("<p>" + lead + euro + "</p>"));
    r = fetch(at("site.test", "/euro"));
    ASSERT_TRUE(r && r->ok);
    SCOPED_TRACE(lead);
    EXPECT_EQ(r->data["length"], want);
    EXPECT_TRUE(text::is_valid_utf8(r->data["content"].get<std::string>()));
  }
}

TEST_F(WebTools, FetchNamesTheHostWhenThePageHasNoTitle) {
  site.route("/plain", HttpReply::text(200, "just text"));
  site.route("/empty", html(""));
  auto r = fetch(at("site.test", "/plain"));
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->summary, "Fetched 9 chars from site.test.");
  EXPECT_EQ(r->data["title"], "");
  r = fetch(at("site.test", "/empty"));
  ASSERT_TRUE(r && r->ok);
  EXPECT_EQ(r->summary, "Fetched 0 chars from site.test.");
}

TEST_F(WebTools, FetchRefusesWithTheGuardsTexts) {
  use_names({{"private.test", {ip("10.1.2.3")}},
             {"loop.test", {ip("127.0.0.1")}},
             {"mixed-a.test", {ip("127.0.0.2"), ip("192.168.1.1")}},
             {"mixed-b.test", {ip("192.168.1.1"), ip("127.0.0.2")}},
             {"mapped.test", {ip("::ffff:127.0.0.1")}},
             {"nothing.test", {}},
             {"intranet.test", {ip("10.0.0.7")}}});
  site.route("/to-loopback", HttpReply::redirect(local.base_url() + "/secret"));
  site.route("/to-metadata", HttpReply::redirect("http://169.254.169.254/latest/meta-data/"));
  site.route("/to-intranet", HttpReply::redirect(at("intranet.test", "/")));
  site.route("/to-ftp", HttpReply::redirect("ftp://site.test/file"));
  local.route("/secret", html("<p>never</p>"));
  const std::pair<std::string, std::string> cases[] = {
      {at("site.test", "/to-loopback"), "blocked private IP literal: 127.0.0.1"},
      {at("site.test", "/to-metadata"), "blocked private IP literal: 169.254.169.254"},
      {at("site.test", "/to-intranet"), "intranet.test resolves to a blocked private address (10.0.0.7)"},
      {at("site.test", "/to-ftp"), "scheme ftp not allowed (http/https only)"},
      {at("private.test", "/"), "private.test resolves to a blocked private address (10.1.2.3)"},
      {at("loop.test", "/"), "loop.test resolves to a blocked private address (127.0.0.1)"},
      {at("mixed-a.test", "/"), "mixed-a.test resolves to a blocked private address (192.168.1.1)"},
      {at("mixed-b.test", "/"), "mixed-b.test resolves to a blocked private address (192.168.1.1)"},
      {at("mapped.test", "/"), "mapped.test resolves to a blocked private address (::ffff:127.0.0.1)"},
      {at("nothing.test", "/"), "host nothing.test did not resolve"},
      {fmt::format("http://[::ffff:127.0.0.1]:{}/", local.port()), "blocked private IP literal: ::ffff:127.0.0.1"},
      {fmt::format("http://[::ffff:7f00:2]:{}/", site.port()), "blocked private IP literal: ::ffff:127.0.0.2"},
      {fmt::format("http://0x7f.1:{}/", local.port()), "blocked private IP literal: 127.0.0.1"},
      {fmt::format("http://LOCALHOST:{}/", local.port()), "blocked hostname: localhost"},
      {"site.test/page", "invalid URL: relative URL without a base"},
  };
  for (const auto& [url, error] : cases) {
    SCOPED_TRACE(url);
    expect_failed(fetch(url), error);
  }
  EXPECT_TRUE(local.requests().empty());
  EXPECT_EQ(site.requests().size(), 4u) << "only the four first hops were sent";

  for (const Json& params : {Json::object(), Json{{"url", 42}}, Json{{"url", nullptr}}}) {
    auto r = fetch(params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ToolError::bad_params("web.fetch requires url"));
  }
}

// A site on 127.0.0.2 that answers its first connection with the bytes given, whatever was asked: the test
// server's header fields cannot be as long as a hostile one.
class RawSite {
 public:
  explicit RawSite(std::string answer) {
    acceptor_.async_accept([this, answer = std::move(answer)](boost::system::error_code ec, tcp::socket s) {
      if (ec) return;
      boost::asio::streambuf request;
      boost::asio::read_until(s, request, "\r\n\r\n", ec);
      boost::asio::write(s, boost::asio::buffer(answer), ec);  // fails once the client has hung up
      s.shutdown(tcp::socket::shutdown_both, ec);
    });
    thread_ = std::thread([this] { io_.run(); });
  }
  ~RawSite() {
    io_.stop();
    thread_.join();
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  using tcp = boost::asio::ip::tcp;
  boost::asio::io_context io_{1};
  tcp::acceptor acceptor_{io_, {boost::asio::ip::make_address("127.0.0.2"), 0}};
  std::thread thread_;
};

// A header line longer than the client keeps fails the fetch with words that name the cause, not as memory.
TEST_F(WebTools, FetchNamesAHeaderTooLargeForTheClient) {
  struct Case {
    std::size_t header_bytes;
    std::string error;  // empty: read
  } cases[] = {
      {50'000, ""},
      {2'000'000, "fetch failed: response headers too large (a header line over 100 KB)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header_bytes);
    const std::string body = "<title>Headed</title>";
    RawSite raw(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nX-Long: {}\r\nContent-Length: {}\r\n"
                            "Connection: close\r\n\r\n{}",
                            std::string(c.header_bytes, 'h'), body.size(), body));
    auto r = fetch(fmt::format("http://site.test:{}/headed", raw.port()));
    if (c.error.empty()) {
      ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().text());
      EXPECT_EQ(r->data["title"], "Headed");
    } else {
      expect_failed(r, c.error);
    }
  }
}

TEST_F(WebTools, RedirectsAreCountedAndResolvedHopByHop) {
  for (int i = 0; i < 12; ++i) site.route(fmt::format("/r{}", i), HttpReply::redirect(fmt::format("r{}", i + 1)));
  site.route("/r12", html("<p>end</p>"));
  // Ten redirects in a row are followed; the eleventh is one too many.
  auto r = fetch(at("site.test", "/r2"));
  ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().text());
  EXPECT_EQ(r->data["content"], "end");
  expect_failed(fetch(at("site.test", "/r1")), "fetch failed: too many redirects");
}

TEST_F(WebTools, TheGuardPinsTheFirstAddressAndIgnoresProxies) {
  use_names({{"multi.test", {ip("192.0.0.1"), ip("127.0.0.2")}}, {"two.test", {ip("127.0.0.2"), ip("192.0.0.1")}}});
  auto guarded = kit::run_sync(guarded_client(ClientSettings{}, at("MULTI.test", "/")));
  ASSERT_TRUE(guarded);
  EXPECT_EQ(guarded->client.pin().host, "multi.test");
  EXPECT_EQ(guarded->client.pin().address, ip("192.0.0.1"));
  EXPECT_EQ(guarded->client.pin().port, site.port());

  site.route("/", html("<title>Pinned</title>"));
  testing::ScopedEnv p1("http_proxy", local.base_url().c_str());
  testing::ScopedEnv p2("HTTP_PROXY", local.base_url().c_str());
  testing::ScopedEnv p3("all_proxy", local.base_url().c_str());
  testing::ScopedEnv p4("no_proxy", nullptr);
  auto r = fetch(at("two.test", "/"));
  ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().text());
  EXPECT_EQ(r->data["title"], "Pinned");
  EXPECT_TRUE(local.requests().empty()) << "went through the proxy";
}

TEST_F(WebTools, FetchReachesAnIpv6HostByItsLiteralAndByName) {
  HttpServer six{"::1"};
  const std::string base = six.base_url();
  ASSERT_EQ(base, fmt::format("http://[::1]:{}", six.port()));
  six.route("/page", html("<title>Six</title> <p>over IPv6</p>"));
  six.route("/old", HttpReply::redirect(base + "/page"));
  net.reset();
  TestNetwork n;
  n.names = {{"six.test", {ip("::1")}}};
  n.reachable = ip("::1");
  net = std::make_unique<ScopedTestNetwork>(std::move(n));

  const std::string by_name = fmt::format("http://six.test:{}", six.port());
  const std::pair<std::string, std::string> cases[] = {
      {base + "/page", base + "/page"},
      {base + "/old", base + "/old"},
      {by_name + "/page", by_name + "/page"},
      {by_name + "/old", by_name + "/old"},  // a redirect to the literal
  };
  for (const auto& [url, reported] : cases) {
    SCOPED_TRACE(url);
    auto r = fetch(url);
    ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().text());
    EXPECT_EQ(r->data["url"], reported);
    EXPECT_EQ(r->data["content"], "Six over IPv6");
  }
  auto first = six.wait_request(0);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->header("host"), fmt::format("[::1]:{}", six.port()));
}

// ---- browser.research ----

std::string results_page(const std::vector<std::pair<std::string, std::string>>& results) {
  std::string page = "<html><head><title>search</title></head><body>\n";
  page += "<div class=\"result result--ad\"><a class=\"result__a\" "
          "href=\"https://duckduckgo.com/y.js?ad_domain=shop.example&amp;u3=https%3A%2F%2Fshop.example\">Ad</a></div>\n";
  for (const auto& [target, title] : results) {
    std::string encoded;
    for (unsigned char c : target) {
      if (std::isalnum(c) || c == '.' || c == '-') {
        encoded += static_cast<char>(c);
      } else {
        encoded += fmt::format("%{:02X}", c);
      }
    }
    page += fmt::format("<div class=\"result\"><h2 class=\"result__title\"><a rel=\"nofollow\" class=\"result__a\" "
                        "href=\"//duckduckgo.com/l/?uddg={}&amp;rut=abc\">{}</a></h2></div>\n",
                        encoded, title);
  }
  return page + "</body></html>";
}

class Research : public WebTools {
 protected:
  void results(const std::vector<std::pair<std::string, std::string>>& list) {
    engine.route("/html/", html(results_page(list)));
  }
  std::string search_url(std::string_view encoded) const {
    return fmt::format("{}/html/?q={}", engine.base_url(), encoded);
  }
};

TEST_F(Research, PicksTheFirstFetchableResultAndListsAlternates) {
  std::vector<std::pair<std::string, std::string>> list = {{"http://10.0.0.5/", "private literal"},
                                                           {"ftp://site.test/", "other scheme"}};
  for (int i = 1; i <= 10; ++i) list.emplace_back(at("site.test", fmt::format("/p{}", i)), fmt::format("Result {}", i));
  results(list);
  site.route("/p1", html("<title>Page &amp; One</title>\n<p>First  page\ntext</p>"));

  auto r = research(Json{{"query", "  what is one  "}});
  ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().text());
  EXPECT_EQ(r->summary, "Researched what is one: fetched 26 chars from Page & One.");
  Json alternates = Json::array();
  for (int i = 2; i <= 5; ++i)
    alternates.push_back({{"url", at("site.test", fmt::format("/p{}", i))}, {"title", fmt::format("Result {}", i)}});
  EXPECT_EQ(r->data, (Json{{"query", "what is one"},
                           {"picked_url", at("site.test", "/p1")},
                           {"picked_title", "Page & One"},
                           {"main_text", "Page & One First page text"},
                           {"length", 26},
                           {"truncated", false},
                           {"alternates", alternates}}));
  auto searched = engine.wait_request(0);
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->target, "/html/?q=what+is+one");
  EXPECT_EQ(searched->header("user-agent"), kUserAgent);
}

TEST_F(Research, EncodesTheQueryAndFallsBackToTheResultTitle) {
  results({{at("site.test", "/untitled"), "Caf&eacute; <b>guide</b>"}, {at("site.test", "/untitled"), "twice"}});
  site.route("/untitled", html("<p>Body</p>"));
  auto r = research(Json{{"query", "café au lait?/&"}});
  ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().text());
  auto searched = engine.wait_request(0);
  ASSERT_TRUE(searched);
  EXPECT_EQ(searched->target, "/html/?q=caf%C3%A9+au+lait%3F%2F%26");
  EXPECT_EQ(r->data["picked_title"], "Caf&eacute; guide");
  // Results are not de-duplicated.
  EXPECT_EQ(r->data["alternates"], (Json::array({{{"url", at("site.test", "/untitled")}, {"title", "twice"}}})));
  EXPECT_EQ(r->summary, "Researched café au lait?/&: fetched 4 chars from Caf&eacute; guide.");
}

TEST_F(Research, FailuresCarryTheirData) {
  use_names({{"priv.test", {ip("10.0.0.9")}}});
  auto query = [&](std::string q) { return research(Json{{"query", std::move(q)}}); };
  const Json searched = {{"query", "ads"}, {"search_url", search_url("ads")}};

  results({});
  expect_failed(query("ads"), "no usable results for ads from duckduckgo", searched);

  std::vector<std::pair<std::string, std::string>> nine;
  for (int i = 0; i < 8; ++i) nine.emplace_back(fmt::format("http://192.168.0.{}/", i + 1), "lan");
  nine.emplace_back(at("site.test", "/ninth"), "ninth");
  results(nine);
  expect_failed(query("ads"), "no fetchable results for ads", searched);

  results({{at("priv.test", "/"), "private name"}, {at("site.test", "/alt"), "alt"}});
  expect_failed(query("ads"), "picked-result blocked: priv.test resolves to a blocked private address (10.0.0.9)");

  site.route("/down", html("<p>maintenance</p>", 503));
  site.route("/to-local", HttpReply::redirect(local.base_url() + "/"));
  const Json alt = Json::array({{{"url", at("site.test", "/alt")}, {"title", "alt"}}});
  results({{at("site.test", "/down"), "down"}, {at("site.test", "/alt"), "alt"}});
  expect_failed(query("ads"), fmt::format("picked result returned HTTP 503 ({})", at("site.test", "/down")),
                Json{{"query", "ads"}, {"picked_url", at("site.test", "/down")}, {"alternates", alt}});

  results({{at("site.test", "/to-local"), "hop"}, {at("site.test", "/alt"), "alt"}});
  expect_failed(query("ads"), "picked-result blocked: blocked private IP literal: 127.0.0.1");
  EXPECT_TRUE(local.requests().empty());

  std::uint16_t closed_port;
  {
    HttpServer gone{"127.0.0.2"};
    closed_port = gone.port();
  }
  const std::string dead = fmt::format("http://site.test:{}/", closed_port);
  results({{dead, "dead"}, {at("site.test", "/alt"), "alt"}});
  auto r = query("ads");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->error.starts_with(fmt::format("picked-result fetch failed ({}): ", dead))) << r->error;
  EXPECT_EQ(r->data, (Json{{"query", "ads"}, {"picked_url", dead}, {"alternates", alt}}));

  engine.route("/html/", html("busy", 500));
  expect_failed(query("ads"), "search returned HTTP 500");

  for (const auto& [params, error] : std::vector<std::pair<Json, ToolError>>{
           {Json::object(), ToolError::bad_params("browser.research requires query")},
           {Json{{"query", 3}}, ToolError::bad_params("browser.research requires query")},
           {Json{{"query", " \t "}}, ToolError::bad_params("browser.research query is empty")}}) {
    auto bad = research(params);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error(), error);
  }
}

// Results pages of the three shapes that once made the extraction read the page again for every attribute:
// tens of thousands of result attributes with no link opening before them, with one link opening far above and
// no address near them, or with anchors that never close. Each is read through once, the call answers well within
// its limit, and the one real result on the page is still found and picked.
TEST_F(Research, HostileResultsPagesAreAnsweredWithinTheLimit) {
  permissions::table().replace({});
  auto registry = tools::ToolRegistry::make();
  tools::register_(*registry, std::make_shared<ResearchTool>(tools::ToolSpec{"browser.research", "", {}, false}));
  world_model::WorldModel world;
  site.route("/real", html("<title>Real page</title><p>What it says.</p>"));
  const std::string real = results_page({{at("site.test", "/real"), "Real"}});
  auto repeated = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
  };
  constexpr std::size_t kFiller = 1'400'000;
  const struct {
    const char* shape;
    std::string page;
  } cases[] = {
      {"bare attributes", repeated("class=\"result__a\"", kFiller) + real},
      {"one link opening far above", "<a name=\"top\"></a>" + repeated("<p class=\"result__a\">x</p>\n", kFiller) + real},
      {"anchors that never close",
       real + repeated("<a class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite.test%2Fx\">x\n",
                       kFiller)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shape);
    ASSERT_LT(c.page.size(), kPageCap);
    engine.route("/html/", html(c.page));
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "browser.research", R"({"query":"real"})"));
    ASSERT_TRUE(env.ok) << env.error;
    ASSERT_TRUE(env.data);
    EXPECT_EQ((*env.data)["picked_url"], at("site.test", "/real"));
    EXPECT_EQ((*env.data)["picked_title"], "Real page");
    EXPECT_EQ((*env.data)["alternates"], Json::array());
  }
}

// The extraction looks at its call as it goes, and one that is no longer wanted reads no further.
TEST_F(Research, AnExtractionNoLongerWantedStops) {
  std::vector<std::pair<std::string, std::string>> many;
  for (int i = 0; i < 2000; ++i) many.emplace_back(fmt::format("https://site{}.example/", i), "r");
  const std::string page = results_page(many);
  EXPECT_EQ(extract_results(page).size(), 2000u);
  int looks = 0;
  const auto cut = extract_results(page, [&] { return ++looks < 2; });
  EXPECT_EQ(looks, 2);
  EXPECT_LT(cut.size(), 2000u);
  EXPECT_TRUE(extract_results(page, [] { return false; }).empty());
}

TEST_F(Research, MarksAPickedPageOverTheCapAsTruncated) {
  results({{at("site.test", "/huge"), "Huge"}});
  site.route("/huge", html("<title>Huge</title>" + std::string(2'000'000, 'h')));
  auto r = research(Json{{"query", "huge"}});
  ASSERT_TRUE(r && r->ok) << (r ? r->error : r.error().text());
  EXPECT_TRUE(r->data["truncated"]);
  EXPECT_EQ(r->data["length"], kTextCut);
}

}  // namespace
}  // namespace ostrel::actuator::web
