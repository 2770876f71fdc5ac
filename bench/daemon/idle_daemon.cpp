// The voice daemon left alone: the built program as `--cog` on the stand-in desktop with its microphone and
// speaker, a session open to the local Gemini live stand-in, nobody speaking. The figure is the share of one core
// the whole process uses, less the stand-in's audio engine clock (the system's audio service on Windows); the
// microphone, speaker and engine threads' shares are reported beside it.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/goal.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"

namespace {

namespace fs = std::filesystem;
using namespace ostrel;
namespace testing = ostrel::testing;
using ostrel::testing::GeminiLivePeer;

constexpr ostrel::bench::Unit kPercent{"%", 1};
constexpr auto kSettle = std::chrono::seconds(3);
constexpr auto kMeasured = std::chrono::seconds(10);
// The stand-in's audio engine clock: the system's audio service does that work on Windows, outside the program.
constexpr std::string_view kEngineThread = "sim-audio-pacer";

std::string program_beside_bench() {
  if (const char* bin = std::getenv("OSTREL_BIN")) return bin;
  return (fs::canonical("/proc/self/exe").parent_path().parent_path() / "ostrel-windows").string();
}

// User and system clock ticks of a process or one of its threads, from its stat file; nothing when it is gone.
std::optional<long long> ticks(const fs::path& stat_file) {
  std::ifstream in(stat_file);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(text.substr(close + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // Fields after the name start at the state (3); utime is 14 and stime 15.
  if (fields.size() < 13) return std::nullopt;
  return std::stoll(fields[11]) + std::stoll(fields[12]);
}

std::string thread_name(const fs::path& task) {
  std::ifstream in(task / "comm");
  std::string name;
  std::getline(in, name);
  return name;
}

// Ticks of the process and of each named thread (the system keeps 15 characters of a name).
std::map<std::string, long long> sample(pid_t pid) {
  std::map<std::string, long long> out;
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  if (auto t = ticks(proc / "stat")) out["process"] = *t;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    const auto name = thread_name(task.path());
    if (name != "ostrel-audio-ca" && name != "ostrel-audio-pl" && name != kEngineThread) continue;
    if (auto t = ticks(task.path() / "stat")) out[name] += *t;
  }
  return out;
}

void BM_IdleDaemon(benchmark::State& state) {
  testing::TempDir home;
  testing::write_settings(home.path());
  fs::create_directories(home.path() / "mutexes");
  const nlohmann::json scene = {{"single_instance", {{"folder", (home.path() / "mutexes").string()}}}};
  testing::write_file(home.path() / "scene.json", scene.dump());
  GeminiLivePeer peer;
  const testing::EnvChanges env = {{"USERPROFILE", home.path().string()},
                                   {"OSTREL_SIM_SCENE", (home.path() / "scene.json").string()},
                                   {"GEMINI_LIVE_ENDPOINT", peer.endpoint()},
                                   {"OSTREL_LITEPARSE_INSTALL", "0"},  // no installer work at start
                                   {"OSTREL_LOG", "off"},
                                   {"NO_COLOR", "1"}};
  for (auto _ : state) {
    testing::ChildProcess program({program_beside_bench(), "--cog"}, env);
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (peer.server().connection_count() == 0 && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (peer.server().connection_count() == 0) {
      state.SkipWithError("the daemon never opened its session");
      program.signal(SIGINT);
      program.wait(10000);
      return;
    }
    std::this_thread::sleep_for(kSettle);  // start-up work is over
    const auto before = sample(program.pid());
    const auto started = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(kMeasured);
    const auto after = sample(program.pid());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const double per_tick = 100.0 / (static_cast<double>(::sysconf(_SC_CLK_TCK)) * seconds);
    std::map<std::string, double> share;
    for (const auto& [name, t] : after) {
      auto b = before.find(name);
      if (b != before.end()) share[name] = static_cast<double>(t - b->second) * per_tick;
    }
    state.counters["idle_cpu_percent"] = share["process"] - share[std::string(kEngineThread)];
    state.counters["stand_in_engine_cpu_percent"] = share[std::string(kEngineThread)];
    state.counters["microphone_cpu_percent"] = share["ostrel-audio-ca"];
    state.counters["speaker_cpu_percent"] = share["ostrel-audio-pl"];
    program.signal(SIGINT);
    program.wait(10000);
  }
}
BENCHMARK(BM_IdleDaemon)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  // The two audio threads' shares stand in the run's own report, beside the figure.
  return run_with_goals(argc, argv,
                        {{"idle voice daemon, share of a core", "BM_IdleDaemon/iterations:1/real_time", Better::Lower, 1,
                          kPercent, "idle_cpu_percent"}});
}
