// browser.history over a History of 100,000 rows (copy, count, a 500-row select; goal: under a second, well
// inside the tool's 8 s), and the bookmark walk over 20,000 entries.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "bench/goal.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/browser/browser_history.hpp"

namespace {

using namespace ostrel;
using nlohmann::json;
namespace fs = std::filesystem;

struct Profile {
  Profile() : env("LOCALAPPDATA", local.path().c_str()) {}
  fs::path folder() const { return local.path() / "Google" / "Chrome" / "User Data" / "Default"; }
  ostrel::testing::TempDir local;
  ostrel::testing::ScopedEnv env;
};

void History(benchmark::State& state) {
  Profile p;
  fs::create_directories(p.folder());
  sqlite3* db = nullptr;
  sqlite3_open((p.folder() / "History").c_str(), &db);
  sqlite3_exec(db,
               "CREATE TABLE urls(id INTEGER PRIMARY KEY, url LONGVARCHAR, title LONGVARCHAR, "
               "last_visit_time INTEGER NOT NULL DEFAULT 0);"
               "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
               "INSERT INTO urls(url, title, last_visit_time) SELECT 'https://site' || i || '.example/page', "
               "'Page number ' || i, 13000000000000000 + i * 1000000 FROM n;",
               nullptr, nullptr, nullptr);
  sqlite3_close(db);
  const json params{{"limit", 500}};
  for (auto _ : state) {
    auto out = actuator::browser_history::read_history(params);
    if (!out.ok) state.SkipWithError(out.error.c_str());
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(History)->Unit(benchmark::kMillisecond);

void BookmarkWalk(benchmark::State& state) {
  json folders = json::array();
  for (int f = 0; f < 200; ++f) {
    json children = json::array();
    for (int i = 0; i < 100; ++i)
      children.push_back({{"type", "url"}, {"name", "Bookmark " + std::to_string(i)},
                          {"url", "https://example.com/" + std::to_string(f) + "/" + std::to_string(i)}});
    folders.push_back({{"type", "folder"}, {"name", "Folder " + std::to_string(f)}, {"children", children}});
  }
  const json root{{"type", "folder"}, {"name", "Bookmarks bar"}, {"children", folders}};
  for (auto _ : state) {
    json entries = json::array();
    actuator::browser_history::walk_bookmarks(root, "bookmark_bar", entries, 0);
    benchmark::DoNotOptimize(entries);
  }
}
BENCHMARK(BookmarkWalk)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"browser.history over 100,000 rows", "History", Better::Lower, 1000, kMillis},
                        });
}
