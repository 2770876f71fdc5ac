// file.grep's search against ripgrep on one thread, on the same generated tree and query with the same matching:
// fixed string, ASCII case folding, depth 4 below the root, hidden entries skipped, no ignore files, 1 MiB
// limit. The tree stays inside the search's caps, so both read every file. Prints both times and the ratio.
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <fstream>
#include <random>
#include <string>

#include "bench/goal.hpp"
#include "daemon/tools/files/file_grep.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// 180 files of about 256 KiB of words in five folder levels, the needle on a few lines.
void make_tree(const fs::path& root) {
  std::mt19937 rng(7);
  const char* words[] = {"alpha", "Beta", "gamma", "delta", "EPSILON", "zeta", "theta", "iota", "kappa", "lambda"};
  fs::path dir = root;
  for (int f = 0; f < 180; ++f) {
    if (f % 36 == 0 && f > 0) dir /= "level" + std::to_string(f / 36);
    fs::create_directories(dir);
    std::string body;
    while (body.size() < 256 * 1024) {
      for (int w = 0; w < 12; ++w) {
        body += words[rng() % 10];
        body += ' ';
      }
      body += '\n';
    }
    if (f % 9 == 0) body += "the Quarterly BUDGET review\n";
    std::ofstream(dir / ("file" + std::to_string(f) + ".txt"), std::ios::binary) << body;
  }
}

double best_of(int runs, auto fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("ostrel-grep-bench-" + std::to_string(::getpid()));
  make_tree(root);
  std::size_t hits = 0;
  std::uint64_t scanned = 0;
  const double ours = best_of(5, [&] {
    auto r = ostrel::actuator::file_grep::search(root, "quarterly budget", std::nullopt);
    hits = r.hits.size();
    scanned = r.files_scanned;
  });
  const std::string rg = "rg -j1 -F -i --no-ignore --max-depth 5 --max-filesize 1M -c 'quarterly budget' '" +
                         root.string() + "' > /dev/null";
  std::printf("file_grep search: %.2f ms (%zu hits, %llu files)\n", ours, hits, static_cast<unsigned long long>(scanned));
  std::optional<double> ratio;
  if (std::system("command -v rg > /dev/null") == 0) {
    const double theirs = best_of(5, [&] {
      if (std::system(rg.c_str()) == -1) std::perror("rg");
    });
    std::printf("rg -j1:           %.2f ms\n", theirs);
    std::printf("ratio:            %.2fx (goal: at most 2x)\n", ours / theirs);
    ratio = ours / theirs;
  } else {
    std::printf("rg is not installed: our figure alone\n");
  }
  std::fflush(stdout);
  ostrel::bench::report_goal("file_grep search beside rg -j1", ratio, ostrel::bench::Better::Lower, 2,
                             ostrel::bench::kTimes);
  fs::remove_all(root);
  return 0;
}
