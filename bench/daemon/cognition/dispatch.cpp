// One tool call through every gate of the dispatcher and into its envelope, and the data cap on large results.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include "bench/goal.hpp"
#include "core/kit/async.hpp"
#include "core/permissions.hpp"
#include "core/secrets.hpp"
#include "core/tools/registry.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace {

using namespace ostrel;
using nlohmann::json;

class NoopTool : public tools::Tool {
 public:
  NoopTool() : Tool(tools::ToolSpec{"bench.noop", "Does nothing.", json::object(), false}) {}
  boost::asio::awaitable<tools::ToolResult> call(const json&, tools::ToolContext&) override {
    co_return tools::ToolOutput::success("nothing done", json{{"n", 1}});
  }
  boost::asio::awaitable<tools::Verification> verify(const json&, tools::ToolContext&,
                                                     const tools::ToolOutput&) override {
    co_return tools::Verification::passed();
  }
};

constexpr int kBatch = 200;

// Times the process's threads gave up the processor to wait (each a wake-up of some thread), all threads together.
long waits_so_far() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

// Per call: registry lookup, permission lookup, argument parse, snapshot, the call under its time limit,
// verification, the envelope and its JSON. A batch runs in one task so that the hop onto the runtime is paid once.
void BM_DispatchNoop(benchmark::State& state) {
  auto registry = tools::ToolRegistry::make();
  tools::register_(*registry, std::make_shared<NoopTool>());
  permissions::table().replace({{"bench.noop", permissions::PermissionDecision::Allow},
                                {"file.delete", permissions::PermissionDecision::Deny}});
  world_model::WorldModel world;
  const long waits_before = waits_so_far();
  for (auto _ : state) {
    auto sizes = kit::run_sync([](auto registry, auto world) -> kit::Task<std::size_t> {
      std::size_t total = 0;
      for (int i = 0; i < kBatch; ++i) {
        auto env = co_await realtime_cog::dispatch_tool_call(registry, world, "bench.noop", R"({"x":1})");
        total += realtime_cog::envelope_to_json(env).dump().size();
      }
      co_return total;
    }(registry, world));
    benchmark::DoNotOptimize(sizes);
  }
  // On a loaded machine the times are noisy; the waits per call show the hops between threads directly.
  state.counters["waits_per_call"] =
      benchmark::Counter(static_cast<double>(waits_so_far() - waits_before) / static_cast<double>(kBatch),
                         benchmark::Counter::kAvgIterations);
  state.counters["per_call"] =
      benchmark::Counter(kBatch, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_DispatchNoop)->UseRealTime()->Repetitions(9)->ReportAggregatesOnly(true)->Unit(benchmark::kMicrosecond);

json array_of_bytes(std::size_t bytes) {
  json a = json::array();
  std::size_t size = 2;
  for (int i = 0; size < bytes; ++i) {
    json row = {{"id", i}, {"path", "C:\\Users\\me\\Documents\\file_" + std::to_string(i) + ".txt"}, {"size", i * 37}};
    size += row.dump().size() + 1;
    a.push_back(std::move(row));
  }
  return a;
}

// The cap on an array result of the given size: it must grow in step with the size, not faster.
void BM_CapArray(benchmark::State& state) {
  auto data = array_of_bytes(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = data;
    state.ResumeTiming();
    auto capped = realtime_cog::cap_data(std::move(copy));
    benchmark::DoNotOptimize(capped);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_CapArray)->RangeMultiplier(2)->Range(1 << 17, 1 << 21)->Complexity(benchmark::oN)->Unit(benchmark::kMillisecond);

// A tool that answers with a file's worth of text, as file.read of a 5-MB file does.
class BigAnswerTool : public tools::Tool {
 public:
  explicit BigAnswerTool(std::string content)
      : Tool(tools::ToolSpec{"bench.big", "Answers with a large text.", json::object(), false}),
        content_(std::move(content)) {}
  boost::asio::awaitable<tools::ToolResult> call(const json&, tools::ToolContext&) override {
    co_return tools::ToolOutput::success("read", json{{"content", content_}, {"size_bytes", content_.size()}});
  }

 private:
  std::string content_;
};

// Prose with hyphenated words, numbers and assignments, the kind of text a credential scan would look at.
std::string five_megabytes_of_text() {
  const std::string line =
      "2026-12-18 task-force-meeting: risk-assessment-review at 10, order 100200300400501, user=dana, "
      "path C:\\Users\\dana\\Documents\\desk-booking-policy.docx\n";
  std::string out;
  out.reserve(5 * 1024 * 1024 + line.size());
  while (out.size() < 5 * 1024 * 1024) out += line;
  return out;
}

// The whole call for a 5-MB answer with the program's keys registered, as in a running daemon: what the user waits
// for between the tool's answer and the envelope.
void BM_DispatchBigAnswer(benchmark::State& state) {
  secrets::add("bench-registered-key-0001");
  secrets::add("bench-device-token-0002");
  auto registry = tools::ToolRegistry::make();
  tools::register_(*registry, std::make_shared<BigAnswerTool>(five_megabytes_of_text()));
  permissions::table().replace({});
  world_model::WorldModel world;
  for (auto _ : state) {
    auto env = kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "bench.big", "{}"));
    if (!env.ok) state.SkipWithError("the call failed");
    benchmark::DoNotOptimize(env);
  }
}
BENCHMARK(BM_DispatchBigAnswer)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  using namespace ostrel::bench;
  return run_with_goals(argc, argv,
                        {
                            {"no-op tool dispatch (median per call)", "BM_DispatchNoop/repeats:9/real_time_median",
                             Better::Lower, 10, kMicros, "per_call"},
                            {"dispatch of a 5-MB answer (median)", "BM_DispatchBigAnswer/repeats:5/real_time_median",
                             Better::Lower, 40, kMillis},
                        });
}
