// chess.best_move at its deepest search (depth 5) on a few positions: the median time of a call.
#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "bench/goal.hpp"
#include "core/kit/async.hpp"
#include "daemon/tools/system/chess.hpp"

namespace {

using namespace ostrel;

struct Case {
  const char* name;
  const char* key;  // "fen" or "pgn"
  const char* value;
};

constexpr Case kCases[] = {
    {"start", "fen", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"},
    {"open game", "pgn", "1. e4 e5 2. Nf3 Nc6 3. Bc4 Bc5"},
    {"rook ending", "fen", "8/5pk1/6p1/8/3R4/6P1/r4PK1/8 w - - 0 40"},
};
constexpr int kRuns = 3;

}  // namespace

int main() {
  actuator::chess::BestMoveTool tool{tools::ToolSpec{"chess.best_move", "", tools::Json::object(), false}};
  for (const Case& c : kCases) {
    std::vector<double> ms;
    std::string san;
    for (int i = 0; i < kRuns; ++i) {
      tools::ToolContext ctx;
      const auto t = std::chrono::steady_clock::now();
      auto r = kit::run_sync(tool.call(tools::Json{{c.key, c.value}, {"depth", 5}}, ctx));
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count());
      if (!r) {
        fmt::print("{}: {}\n", c.name, r.error().text());
        return 1;
      }
      san = r->data.value("san", "");
    }
    std::sort(ms.begin(), ms.end());
    fmt::print("chess.best_move depth 5, {}: median {:.1f} ms over {} calls (best move {})\n", c.name,
               ms[ms.size() / 2], kRuns, san);
    // Half the tool's default time limit, so a loaded machine still answers.
    ostrel::bench::report_goal(fmt::format("chess.best_move depth 5, {} (median)", c.name), ms[ms.size() / 2],
                               ostrel::bench::Better::Lower, 2500, ostrel::bench::kMillis);
  }
}
