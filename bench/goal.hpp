#pragma once
// Every benchmark program ends with one line per goal, which scripts/bench collects into its table:
//   goal: <title> | <figure> | <goal> | met|missed
// A figure that could not be measured (an outside program missing, a run that failed) reads "not measured".
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <unistd.h>

#include <fmt/format.h>

namespace ostrel::bench {

// The unit a figure is shown in, and how many of it make one second (1 for a plain number).
struct Unit {
  std::string_view label;
  double per_second;
};
inline constexpr Unit kSeconds{"s", 1};
inline constexpr Unit kMillis{"ms", 1e3};
inline constexpr Unit kMicros{"µs", 1e6};
inline constexpr Unit kTimes{"x", 1};
inline constexpr Unit kCount{"", 1};

enum class Better { Lower, Higher };

// Prints the goal line; `figure` is already in `unit`.
inline void report_goal(std::string_view title, std::optional<double> figure, Better better, double goal, Unit unit) {
  const char* sign = better == Better::Lower ? "≤" : "≥";
  const std::string wanted = fmt::format("{} {:g}{}{}", sign, goal, unit.label.empty() ? "" : " ", unit.label);
  if (!figure) {
    fmt::print("goal: {} | not measured | {} | missed\n", title, wanted);
  } else {
    const bool met = better == Better::Lower ? *figure <= goal : *figure >= goal;
    fmt::print("goal: {} | {:.4g}{}{} | {} | {}\n", title, *figure, unit.label.empty() ? "" : " ", unit.label, wanted,
               met ? "met" : "missed");
  }
  std::fflush(stdout);
}

// A goal on one run of a Google Benchmark program, named as the run prints it (aggregates end in "_median").
// The figure is the run's real time per iteration, or the named counter (a counter counts seconds when the unit
// is a time unit); with `versus`, the figure is the ratio of the run's to the other run's.
struct Goal {
  std::string title;
  std::string run;
  Better better = Better::Lower;
  double goal = 0;
  Unit unit = kMillis;
  std::string counter = {};
  std::string versus = {};
};

namespace detail {

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  CollectingReporter() : ConsoleReporter(::isatty(STDOUT_FILENO) ? OO_Color : OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      if (!r.error_occurred) runs_.emplace(r.benchmark_name(), r);
    }
  }
  const Run* find(const std::string& name) const {
    auto it = runs_.find(name);
    return it == runs_.end() ? nullptr : &it->second;
  }

 private:
  std::map<std::string, Run> runs_;
};

// In seconds for a time, else the counter as it stands.
inline std::optional<double> raw_figure(const detail::CollectingReporter& rep, const std::string& run,
                                        const std::string& counter) {
  const auto* r = rep.find(run);
  if (r == nullptr) return std::nullopt;
  if (counter.empty()) return r->GetAdjustedRealTime() / benchmark::GetTimeUnitMultiplier(r->time_unit);
  auto it = r->counters.find(counter);
  if (it == r->counters.end()) return std::nullopt;
  return it->second.value;
}

}  // namespace detail

// Runs the program's benchmarks with the usual flags, then prints its goal lines.
inline int run_with_goals(int argc, char** argv, const std::vector<Goal>& goals) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  detail::CollectingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (const auto& g : goals) {
    auto figure = detail::raw_figure(reporter, g.run, g.counter);
    if (figure && !g.versus.empty()) {
      auto other = detail::raw_figure(reporter, g.versus, g.counter);
      figure = other && *other > 0 ? std::optional(*figure / *other) : std::nullopt;
    } else if (figure) {
      *figure *= g.unit.per_second;
    }
    report_goal(g.title, figure, g.better, g.goal, g.unit);
  }
  return 0;
}

}  // namespace ostrel::bench
