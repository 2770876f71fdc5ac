// file.list of a folder of 200,000 entries through the dispatcher: the answer must come within the call's own
// limit of 5 s, and the memory the listing took must be given back once the answer is in.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "bench/goal.hpp"
#include "core/kit/async.hpp"
#include "core/permissions.hpp"
#include "core/tools/registry.hpp"
#include "core/world_model/world_model.hpp"
#include "daemon/cognition/dispatch.hpp"
#include "daemon/tools/files/files.hpp"

namespace fs = std::filesystem;
using namespace ostrel;

namespace {

constexpr int kEntries = 200'000;

const fs::path& huge_folder() {
  static const fs::path folder = [] {
    const fs::path p = fs::temp_directory_path() / ("ostrel-bench-list-" + std::to_string(::getpid()));
    fs::create_directories(p);
    for (int i = 0; i < kEntries; ++i) {
      const std::string name = (p / ("entry-" + std::to_string(i) + ".txt")).string();
      const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    return p;
  }();
  return folder;
}

// Resident memory of the process, in megabytes.
double resident_mb() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0, resident = 0;
  statm >> pages >> resident;
  return static_cast<double>(resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void BM_ListHugeFolder(benchmark::State& state) {
  permissions::table().replace({});
  auto registry = tools::ToolRegistry::make();
  actuator::files::register_tools(*registry);
  world_model::WorldModel world;
  const std::string args = nlohmann::json{{"dirHint", huge_folder().string()}}.dump();
  const double before = resident_mb();
  bool answered = true;
  bool checked = false;
  for (auto _ : state) {
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "file.list", args));
    answered = answered && env.ok;
    checked = checked || !env.verified.empty();
    benchmark::DoNotOptimize(env);
  }
  if (!answered) state.SkipWithError("file.list did not answer ok");
  if (checked) state.SkipWithError("file.list reported a check it does not have");
  state.counters["kept_mb"] = resident_mb() - before;
}
BENCHMARK(BM_ListHugeFolder)->Iterations(3)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  const int rc = bench::run_with_goals(
      argc, argv,
      {{.title = "file.list of 200,000 entries, answer", .run = "BM_ListHugeFolder/iterations:3/real_time",
        .goal = 5, .unit = bench::kSeconds},
       {.title = "file.list of 200,000 entries, memory kept after the answer (MB)",
        .run = "BM_ListHugeFolder/iterations:3/real_time", .goal = 64, .unit = bench::kCount, .counter = "kept_mb"}});
  std::error_code ec;
  fs::remove_all(huge_folder(), ec);
  return rc;
}
