// A script round trip on the cached DevTools connection, and finding the active tab among ten, against a real
// headless Chromium. Goal: a cached call costs a few milliseconds (median) and never reconnects.
#include <benchmark/benchmark.h>

#include "core/kit/async.hpp"
#include "tests/support/chromium.hpp"
#include "tests/support/devtools_peer.hpp"
#include "windows/actuator/browser.hpp"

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

}  // namespace

BENCHMARK_MAIN();
