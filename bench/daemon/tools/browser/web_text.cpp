// Page text of a large article page (1.5 MB, the most a fetch reads): element removal, tag stripping, entity
// decoding and white-space collapse, and the title. Both must stay linear in the page size; the goal is well
// under 100 ms per page. Also the result extraction from a search results page of 50 results, and from results
// pages of 1.5 MB: one of real results, and three hostile ones (tens of thousands of result attributes with no
// link opening before them, with one link opening far above and no address near them, or with anchors that never
// close), each read through once; the goal for each is under 100 ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "bench/goal.hpp"
#include "daemon/tools/browser/web.hpp"

namespace {

using namespace ostrel::actuator;

std::string article_page(std::size_t bytes) {
  std::string page = "<html><head><TITLE lang=\"en\"> Big &amp; busy article </TITLE>"
                     "<style>body{margin:0}</style><script>var x = 1 < 2;</script></head><body>";
  std::size_t n = 0;
  while (page.size() < bytes) {
    page += fmt::format(
        "<div class=\"para\"><p>Paragraph {} with <b>bold</b>, <a href=\"/l{}\">a link</a> &amp; an entity&nbsp;"
        "and caf\xC3\xA9 text.</p><svg width=\"10\"><path d=\"M0 0\"/></svg><noscript>js</noscript></div>\n",
        n, n);
    ++n;
  }
  page.resize(bytes);
  return page;
}

std::string results_page(int count) {
  std::string page = "<html><body><div class=\"results\">";
  for (int i = 0; i < count; ++i) {
    page += fmt::format(
        "<div class=\"result results_links web-result\"><div class=\"links_main\"><h2 class=\"result__title\">"
        "<a rel=\"nofollow\" class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite{}.example%2F"
        "article%3Fid%3D{}&amp;rut=abcdef\">Result <b>{}</b> &amp; more</a></h2><a class=\"result__snippet\" "
        "href=\"#\">A snippet of text that describes the result in a sentence or two.</a></div></div>\n",
        i, i, i);
  }
  return page + "</div></body></html>";
}

void HtmlToText(benchmark::State& state) {
  const std::string page = article_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(web::html_to_text(page));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(HtmlToText)->Arg(150'000)->Arg(1'500'000)->Unit(benchmark::kMillisecond)->Complexity(benchmark::oN);

void ExtractTitle(benchmark::State& state) {
  // The title sits at the top; a page without one is searched to its end.
  std::string page = article_page(1'500'000);
  if (state.range(0) == 0) page.replace(page.find("<TITLE"), 6, "<TITEL");
  for (auto _ : state) benchmark::DoNotOptimize(web::extract_title(page));
}
BENCHMARK(ExtractTitle)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

void ExtractResults(benchmark::State& state) {
  const std::string page = results_page(50);
  for (auto _ : state) benchmark::DoNotOptimize(web::extract_results(page));
}
BENCHMARK(ExtractResults)->Unit(benchmark::kMicrosecond);

std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

// 0: real results; 1: bare attributes; 2: one link opening far above; 3: anchors that never close.
std::string big_results_page(int shape) {
  constexpr std::size_t kBytes = 1'500'000;
  const std::string real = results_page(10);
  switch (shape) {
    case 1: return repeated("class=\"result__a\"", kBytes - real.size()) + real;
    case 2: return "<a name=\"top\"></a>" + repeated("<p class=\"result__a\">x</p>\n", kBytes - real.size() - 20) + real;
    case 3:
      return real + repeated("<a class=\"result__a\" href=\"//duckduckgo.com/l/?uddg=https%3A%2F%2Fsite.example%2F\">x\n",
                             kBytes - real.size());
    default: {
      std::string page = results_page(static_cast<int>(kBytes / 480));
      page.resize(std::min(page.size(), kBytes));
      return page;
    }
  }
}

void ExtractResultsBigPage(benchmark::State& state) {
  const std::string page = big_results_page(static_cast<int>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    auto results = web::extract_results(page);
    found = results.size();
    benchmark::DoNotOptimize(results);
  }
  state.counters["results"] = static_cast<double>(found);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(ExtractResultsBigPage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"page text of a 1.5 MB page", "HtmlToText/1500000", Better::Lower, 100, kMillis},
                            {"results of a 1.5 MB results page", "ExtractResultsBigPage/0", Better::Lower, 100, kMillis},
                            {"results of a 1.5 MB page of bare result attributes", "ExtractResultsBigPage/1",
                             Better::Lower, 100, kMillis},
                            {"results of a 1.5 MB page with one link opening far above", "ExtractResultsBigPage/2",
                             Better::Lower, 100, kMillis},
                            {"results of a 1.5 MB page of anchors that never close", "ExtractResultsBigPage/3",
                             Better::Lower, 100, kMillis},
                        });
}
