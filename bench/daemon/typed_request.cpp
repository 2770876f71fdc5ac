// One typed request end to end against the local Gemini live stand-in with no scripted delay: a fresh session,
// the request, one tool call, the reply, the trace. The time per iteration is our own overhead per turn.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/goal.hpp"
#include "core/kit/background.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/watchers/ambient_emitter.hpp"
#include "daemon/boot.hpp"
#include "daemon/cognition/providers/registration.hpp"
#include "daemon/cognition/text_turn.hpp"

namespace {

using namespace ostrel;
namespace testing = ostrel::testing;
using ostrel::testing::GeminiLivePeer;
namespace gl = ostrel::testing::gemini_live;

void BM_TypedRequestEndToEnd(benchmark::State& state) {
  log::set_filter("off");
  testing::TempDir profile;
  testing::ScopedEnv up("USERPROFILE", profile.path().c_str());
  auto desktop = platform::sim::install_fresh();
  desktop->folders->set_profile(profile.path());
  testing::write_settings(profile.path());

  GeminiLivePeer peer;
  peer.script({{GeminiLivePeer::Trigger::UserText,
                {gl::output_transcription("Checking. "), gl::tool_call({{"c1", "ambient_summary", {}}})}},
               {GeminiLivePeer::Trigger::ToolResponse, {gl::output_transcription("Quiet."), gl::turn_complete()}}});
  testing::ScopedEnv ep("GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str());

  auto settings = settings::load();
  auto booted = kit::run_sync(main::boot(settings));
  auto layer = context_layer::ContextLayer::make();
  main::register_context_providers(*layer, booted.world);
  auto sink = ambient_emitter::init_sink(world_model::store_handle(booted.world));

  // The timing lines go to standard output; keep the benchmark's own report readable.
  std::fflush(stdout);
  int saved = ::dup(1);
  int devnull = ::open("/dev/null", O_WRONLY);
  ::dup2(devnull, 1);
  for (auto _ : state) {
    auto r = kit::run_sync(realtime_cog::run_text_turn(settings, booted.registry, booted.world, layer, sink,
                                                       "what did I do today"));
    if (!r) state.SkipWithError(r.error().chain().c_str());
  }
  kit::run_sync(kit::background_writes().settle());
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(devnull);
}
BENCHMARK(BM_TypedRequestEndToEnd)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same request as the user runs it: the built program as a whole process, start and exit included.
std::string program_beside_bench() {
  if (const char* bin = std::getenv("OSTREL_BIN")) return bin;
  return (std::filesystem::canonical("/proc/self/exe").parent_path().parent_path() / "ostrel-windows").string();
}

// Threads of our child process (the program under test), or 0 when there is none.
long child_threads() {
  const auto self = std::to_string(::getpid());
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    std::ifstream stat(entry.path() / "stat");
    std::string pid, comm, st, ppid;
    // The command name is in parentheses and has no spaces for our program.
    if (!(stat >> pid >> comm >> st >> ppid) || ppid != self) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("Threads:", 0) == 0) return std::stol(line.substr(8));
    }
  }
  return 0;
}

void BM_TypedRequestProcess(benchmark::State& state) {
  testing::TempDir profile;
  testing::write_settings(profile.path());
  // The most threads the program ran when it connected: blocking threads start as work arrives, so a typed
  // request must not start the whole pool before it even talks to the service.
  std::atomic<long> threads_at_connect{0};
  GeminiLivePeer peer;
  peer.server().on_connection([&threads_at_connect](testing::WsConnection&) {
    const long n = child_threads();
    long seen = threads_at_connect.load();
    while (n > seen && !threads_at_connect.compare_exchange_weak(seen, n)) {
    }
  });
  peer.script({{GeminiLivePeer::Trigger::UserText,
                {gl::output_transcription("Checking. "), gl::tool_call({{"c1", "ambient_summary", {}}})}},
               {GeminiLivePeer::Trigger::ToolResponse, {gl::output_transcription("Quiet."), gl::turn_complete()}}});
  const std::map<std::string, std::optional<std::string>> env = {{"USERPROFILE", profile.path().string()},
                                                                 {"GEMINI_LIVE_ENDPOINT", peer.endpoint()},
                                                                 {"OSTREL_LOG", "off"},
                                                                 {"NO_COLOR", "1"}};
  const std::vector<std::string> argv = {program_beside_bench(), "what", "did", "I", "do", "today"};
  for (auto _ : state) {
    auto r = testing::run_process(argv, env);
    if (r.exit_code != 0) state.SkipWithError(r.err.c_str());
  }
  state.counters["threads_at_connect"] = static_cast<double>(threads_at_connect.load());
}
BENCHMARK(BM_TypedRequestProcess)->Unit(benchmark::kMillisecond)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(
      argc, argv,
      {
          {"typed request, our overhead per turn", "BM_TypedRequestEndToEnd/min_time:2.000", Better::Lower, 50,
           kMillis},
          {"typed request as a process", "BM_TypedRequestProcess/min_time:3.000/real_time", Better::Lower, 1000,
           kMillis},
          {"typed request: threads before connecting", "BM_TypedRequestProcess/min_time:3.000/real_time", Better::Lower,
           12, kCount, "threads_at_connect"},
      });
}
