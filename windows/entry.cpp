// The process entry: build the runtime, run the top-level task on it, shut it down.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/kit/async.hpp"
#include "platform/platform.hpp"
#include "windows/main.hpp"

int main(int argc, char** argv) {
  using namespace ostrel;
  std::size_t workers = kit::worker_count_from_env();
  if (workers == 0) {
    std::fprintf(stderr, "Failed building the Runtime: %s must be a positive whole number\n", kit::kWorkersEnv);
    return 101;
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  main::set_process_args(std::move(args));

  std::string scene_error = platform::install_default();
  if (!scene_error.empty()) std::fprintf(stderr, "[Tamrivo] desktop scene not loaded: %s\n", scene_error.c_str());

  kit::run_sync(main::run());
  std::fflush(stdout);
  kit::runtime().shutdown();
  return 0;
}
