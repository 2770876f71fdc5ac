// The path guard on long paths: a path of n components below the profile, its first twenty folders there and
// the rest not yet, resolved and admitted. The cost must grow with the path's length, not with its square:
// eight times the components may cost at most sixteen times as much.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <unistd.h>

#include "bench/goal.hpp"
#include "daemon/tools/files/path_gate.hpp"

namespace fs = std::filesystem;
namespace files = ostrel::actuator::files;

namespace {

fs::path profile_folder() {
  static const fs::path profile = [] {
    const fs::path p = fs::temp_directory_path() / ("ostrel-bench-guard-" + std::to_string(::getpid()));
    fs::path existing = p / "Documents";
    for (int i = 0; i < 20; ++i) existing /= "folder";
    fs::create_directories(existing);
    ::setenv("USERPROFILE", p.c_str(), 1);
    return p;
  }();
  return profile;
}

void BM_GuardLongPath(benchmark::State& state) {
  const auto components = static_cast<std::size_t>(state.range(0));
  std::string path = (profile_folder() / "Documents").string();
  for (std::size_t i = 1; i < components - 4; ++i) path += i <= 20 ? "/folder" : "/n";
  path += "/x.txt";
  for (auto _ : state) {
    auto admitted = files::admit_path(path);
    if (!admitted) state.SkipWithError(admitted.error().message().c_str());
    benchmark::DoNotOptimize(admitted);
  }
}
BENCHMARK(BM_GuardLongPath)->Arg(128)->Arg(1024)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc = ostrel::bench::run_with_goals(
      argc, argv,
      {{.title = "path guard, 1024 against 128 components",
        .run = "BM_GuardLongPath/1024",
        .goal = 16,
        .unit = ostrel::bench::kTimes,
        .versus = "BM_GuardLongPath/128"}});
  std::error_code ec;
  fs::remove_all(profile_folder(), ec);
  return rc;
}
