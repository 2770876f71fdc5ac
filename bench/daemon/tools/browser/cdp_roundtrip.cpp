// A script round trip on the cached DevTools connection, and finding the active tab among ten, against a real
// headless Chromium. Goal: a cached call costs a few milliseconds (median) and never reconnects.
// Also reading the main content of a page of about 1 MB (one evaluate; goal: a few tens of milliseconds) and one
// tab listener poll over 25 tabs against a local DevTools peer (goal: inside its 100 ms period).
#include <benchmark/benchmark.h>

#include "bench/goal.hpp"
#include "core/kit/async.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/http_server.hpp"
#include "daemon/tools/browser/browser.hpp"
#include "daemon/tools/browser/browser_listener.hpp"

namespace {

using namespace ostrel;
namespace browser = actuator::browser;

bool chrome_ready(benchmark::State& state) {
  auto& chrome = ostrel::testing::Chromium::shared();
  if (auto why = chrome.start(); !why.empty()) {
    state.SkipWithError(why.c_str());
    return false;
  }
  browser::testing::set_endpoint(chrome.endpoint());
  return true;
}

void BM_EvaluateOnCachedConnection(benchmark::State& state) {
  if (!chrome_ready(state)) return;
  if (!ostrel::testing::call_browser_tool("browser.newtab")) {
    state.SkipWithError("no tab");
    return;
  }
  auto first = kit::run_sync(browser::connect());
  for (auto _ : state) {
    auto v = kit::run_sync([]() -> kit::Task<bool> {
      auto page = co_await browser::active_page();
      if (!page) co_return false;
      auto r = co_await browser::eval_js(*page, "1 + 1");
      co_return r.has_value();
    }());
    if (!v) state.SkipWithError("evaluate failed");
  }
  auto last = kit::run_sync(browser::connect());
  if (!first || !last || *first != *last) state.SkipWithError("reconnected during the run");
}
BENCHMARK(BM_EvaluateOnCachedConnection)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_ActivePageOverTenTabs(benchmark::State& state) {
  if (!chrome_ready(state)) return;
  for (int i = 0; i < 10; ++i) (void)ostrel::testing::call_browser_tool("browser.newtab");
  for (auto _ : state) {
    auto ok = kit::run_sync([]() -> kit::Task<bool> { co_return (co_await browser::active_page()).has_value(); }());
    if (!ok) state.SkipWithError("no active page");
  }
}
BENCHMARK(BM_ActivePageOverTenTabs)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

void BM_ReadMainOfOneMegabyte(benchmark::State& state) {
  if (!chrome_ready(state)) return;
  ostrel::testing::HttpServer server;
  std::string body = "<main>";
  for (int i = 0; i < 10000; ++i) body += "<p>" + std::string(96, 'a' + i % 26) + "</p>";
  body += "</main>";
  auto page = ostrel::testing::HttpReply::raw("<!doctype html><html><head><title>Big</title></head><body>" + body +
                                              "</body></html>");
  page.content_type = "text/html; charset=utf-8";
  server.route("/big", page);
  if (!ostrel::testing::call_browser_tool("browser.goto", {{"url", server.base_url() + "/big"}})) {
    state.SkipWithError("page did not load");
    return;
  }
  for (auto _ : state) {
    auto r = ostrel::testing::call_browser_tool("browser.read", {{"mode", "main"}});
    if (!r || r->data["length"] != 4000) state.SkipWithError("read failed");
  }
}
BENCHMARK(BM_ReadMainOfOneMegabyte)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

// The listener's poll as the daemon runs it, over 25 tabs against a peer that answers at once, so the figure is
// the program's own share. The visible tab is the last one, so every tab is probed: the most a poll costs.
void BM_ListenerPollOverTwentyFiveTabs(benchmark::State& state) {
  ostrel::testing::DevToolsPeer peer;
  std::vector<ostrel::testing::PeerPage> pages;
  for (int i = 0; i < 25; ++i) {
    const std::string n = std::to_string(i);
    pages.push_back({"T" + n, "https://site" + n + ".test/page", "Tab " + n, i == 24});
  }
  peer.set_pages(pages);
  kit::run_sync(browser::invalidate_cache());
  browser::testing::set_endpoint(peer.endpoint());
  for (auto _ : state) {
    auto tabs = kit::run_sync(actuator::browser_listener::poll());
    if (!tabs || tabs->size() != 25 || !tabs->back().active) state.SkipWithError("poll failed");
  }
  kit::run_sync(browser::invalidate_cache());
  browser::testing::reset();
}
BENCHMARK(BM_ListenerPollOverTwentyFiveTabs)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly();

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"script round trip on the cached connection (median)",
                             "BM_EvaluateOnCachedConnection/repeats:5_median", Better::Lower, 5, kMillis},
                            {"main content of a 1 MB page (median)", "BM_ReadMainOfOneMegabyte/repeats:5_median",
                             Better::Lower, 50, kMillis},
                            {"tab listener poll over 25 tabs (median)",
                             "BM_ListenerPollOverTwentyFiveTabs/repeats:5_median", Better::Lower, 100, kMillis},
                        });
}
