// file.grep's search beside ripgrep on one thread (rg -j1), on trees of real C and C++ headers: both look for
// the same fixed string without regard to ASCII case, and must report the same (path, line) matches.
//
// The trees are packed from the headers under /usr/include (Boost's headers alone for the first, every header
// for the second), whole headers concatenated in path order into files of at most 1 MiB, at most 200 of them,
// in folders at most 4 levels deep: inside the search's caps, so both programs read every file. rg runs with
// the flags that make it read the same files the same way:
//   --no-ignore        no .gitignore/.ignore rules (the search has none)
//   --max-depth 5      folders down to 4 levels below the root, hence files 5 levels down
//   --max-filesize 1M  a file of more than 1 MiB is skipped, one of exactly 1 MiB is read
//   --no-unicode       -i folds ASCII letters only, as the search does (no Kelvin sign for k, no long s for s)
//   -E none            bytes as they are, no BOM sniffing
// Hidden entries and links are skipped by both by default. The packed headers hold no NUL byte, so binary
// detection plays no part. rg's figure includes its process start; ours is the search call alone.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "bench/goal.hpp"
#include "daemon/tools/files/file_grep.hpp"

extern char** environ;

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
namespace grep = ostrel::actuator::file_grep;

namespace {

constexpr std::size_t kPackBytes = 1'000'000;  // below the 1 MiB file limit, whole headers only

struct Tree {
  std::string title;
  std::string query;  // a word found on fewer lines than the hit cap, so that both report every match
  fs::path root;
  std::uintmax_t bytes = 0;
  std::size_t files = 0;
};

// The regular files under `from`, sorted by path, links not followed.
std::vector<fs::path> headers_under(const fs::path& from) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(from, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Packs headers from `from` into `root` until about `target` bytes; each pack goes 0 to 4 folders deep.
Tree pack(std::string title, std::string query, const fs::path& from, const fs::path& root, std::uintmax_t target) {
  Tree tree{std::move(title), std::move(query), root};
  std::string pack_bytes;
  auto flush = [&] {
    if (pack_bytes.empty()) return;
    const std::size_t i = tree.files++;
    fs::path dir = root;
    for (std::size_t level = 0; level < i % 5; ++level) dir /= "d" + std::to_string((i / 5 + level) % 3);
    fs::create_directories(dir);
    std::ofstream(dir / ("pack" + std::to_string(i) + ".h"), std::ios::binary) << pack_bytes;
    tree.bytes += pack_bytes.size();
    pack_bytes.clear();
  };
  for (const auto& header : headers_under(from)) {
    if (tree.bytes + pack_bytes.size() >= target || tree.files >= 199) break;
    std::ifstream in(header, std::ios::binary);
    std::stringstream body;
    body << in.rdbuf();
    std::string text = body.str();
    if (text.empty() || text.size() > kPackBytes || text.find('\0') != std::string::npos) continue;
    if (text.back() != '\n') text += '\n';
    if (pack_bytes.size() + text.size() > kPackBytes) flush();
    pack_bytes += text;
  }
  flush();
  return tree;
}

template <class F>
double best_of(int runs, F fn) {
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  return best;
}

using Matches = std::set<std::pair<std::string, std::uint32_t>>;

// Runs rg with its output in `out`; false when it could not run or failed.
bool run_rg(const std::vector<std::string>& args, const fs::path& out) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  if (::waitpid(pid, &status, 0) < 0) return false;
  // 1 means no match, which is an answer too.
  return WIFEXITED(status) && (WEXITSTATUS(status) == 0 || WEXITSTATUS(status) == 1);
}

// rg's "path:line:" lines.
Matches read_rg(const fs::path& out) {
  Matches m;
  std::ifstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    const auto a = line.find(':');
    const auto b = a == std::string::npos ? a : line.find(':', a + 1);
    if (b == std::string::npos) continue;
    m.emplace(line.substr(0, a), static_cast<std::uint32_t>(std::stoul(line.substr(a + 1, b - a - 1))));
  }
  return m;
}

}  // namespace

int main() {
  const fs::path base = fs::temp_directory_path() / ("ostrel-grep-bench-" + std::to_string(::getpid()));
  const fs::path rg_out = base / "rg.out";
  const bool have_rg = std::system("command -v rg > /dev/null") == 0;
  std::printf("fixed strings, ASCII case folding\n");
  if (have_rg)
    std::printf("rg -j1 --no-config -F -i --no-unicode -E none --no-ignore --max-depth 5 --max-filesize 1M -n "
                "(see the header of this benchmark for why each flag)\n");
  else
    std::printf("rg is not installed: our figures alone\n");

  std::vector<Tree> trees;
  trees.push_back(pack("96 MB of Boost headers", "hash table", "/usr/include/boost", base / "boost", 96'000'000));
  trees.push_back(pack("182 MB of /usr/include", "kelvin", "/usr/include", base / "all", 182'000'000));

  std::optional<double> worst_ratio;
  bool ratio_measured = have_rg;
  std::size_t disagree = 0;
  for (const auto& tree : trees) {
    grep::SearchResult found;
    const double ours = best_of(7, [&] { found = grep::search(tree.root, tree.query, std::nullopt); });
    std::printf("\n%s: %zu files, %.1f MB, query \"%s\"\n", tree.title.c_str(), tree.files,
                static_cast<double>(tree.bytes) / 1e6, tree.query.c_str());
    std::printf("  file_grep search: %8.2f ms  (%zu hits, %llu files read)\n", ours, found.hits.size(),
                static_cast<unsigned long long>(found.files_scanned));
    if (!have_rg) continue;
    const std::vector<std::string> args{"rg", "-j1", "--no-config", "-F", "-i", "--no-unicode", "-E", "none",
                                        "--no-ignore", "--max-depth", "5", "--max-filesize", "1M", "-n",
                                        tree.query, tree.root.string()};
    bool ran = true;
    const double theirs = best_of(7, [&] { ran = run_rg(args, rg_out) && ran; });
    if (!ran) {
      std::printf("  rg failed\n");
      ratio_measured = false;
      ++disagree;
      continue;
    }
    const Matches rg_matches = read_rg(rg_out);
    Matches our_matches;
    for (const auto& h : found.hits) our_matches.emplace(h.path, h.line);
    const bool agree = rg_matches == our_matches;
    disagree += agree ? 0 : 1;
    const double ratio = ours / theirs;
    worst_ratio = std::max(worst_ratio.value_or(0), ratio);
    std::printf("  rg -j1:           %8.2f ms  (%zu matches)\n", theirs, rg_matches.size());
    std::printf("  ratio:            %8.2fx (goal: at most 1.5x)\n", ratio);
    std::printf("  matches:          %s\n", agree ? "the same (path, line) pairs" : "DIFFERENT");
    if (found.hits.size() >= grep::kHitsCap)
      std::printf("  (the search stops at %zu hits: this tree holds too many matches to compare)\n", grep::kHitsCap);
  }
  std::fflush(stdout);
  ostrel::bench::report_goal("file_grep search beside rg -j1 (worst tree)", ratio_measured ? worst_ratio : std::nullopt,
                             ostrel::bench::Better::Lower, 1.5, ostrel::bench::kTimes);
  ostrel::bench::report_goal("file_grep trees whose matches differ from rg's",
                             have_rg ? std::optional<double>(static_cast<double>(disagree)) : std::nullopt,
                             ostrel::bench::Better::Lower, 0, ostrel::bench::kCount);
  fs::remove_all(base);
  return 0;
}
