// Legal move generation, one thread: perft from the start and from a middle-game position, beside Stockfish's
// `go perft` on the same positions and depths when the `stockfish` program is installed (goal: at least 0.3
// times its nodes per second). Both count the last ply in bulk.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <optional>
#include <string>

#include <unistd.h>

#include <fmt/format.h>

#include "bench/goal.hpp"
#include "core/chess.hpp"

namespace {

using namespace ostrel;

struct Case {
  const char* name;
  const char* fen;
  unsigned depth;
};

constexpr Case kCases[] = {
    {"start", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", 6},
    {"middle game", "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1", 5},
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

// Debian installs it among the games, which are not always on PATH.
std::string stockfish_program() {
  if (std::system("command -v stockfish >/dev/null 2>&1") == 0) return "stockfish";
  if (access("/usr/games/stockfish", X_OK) == 0) return "/usr/games/stockfish";
  return {};
}

std::optional<double> stockfish_run(const Case& c, unsigned depth, std::uint64_t& nodes) {
  const std::string cmd =
      fmt::format("printf 'uci\\nisready\\nposition fen {}\\ngo perft {}\\nquit\\n' | {} 2>/dev/null", c.fen,
                  depth, stockfish_program());
  const auto t = std::chrono::steady_clock::now();
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return std::nullopt;
  char line[512];
  bool counted = false;
  while (std::fgets(line, sizeof line, p)) {
    unsigned long long n = 0;
    if (std::sscanf(line, "Nodes searched: %llu", &n) == 1) {
      nodes = n;
      counted = true;
    }
  }
  if (pclose(p) != 0 || !counted) return std::nullopt;
  return seconds_since(t);
}

// The quickest of a few runs, so that one slow process start (its network read from a cold disk) does not count.
std::optional<double> quickest_run(const Case& c, unsigned depth, std::uint64_t& nodes, int runs) {
  std::optional<double> best;
  for (int i = 0; i < runs; ++i) {
    const auto t = stockfish_run(c, depth, nodes);
    if (!t) return std::nullopt;
    if (!best || *t < *best) best = t;
  }
  return best;
}

// Stockfish's start-up (loading its network) is measured with depth-1 runs and taken off.
std::optional<double> stockfish_seconds(const Case& c, std::uint64_t& nodes) {
  std::uint64_t one = 0;
  const auto base = quickest_run(c, 1, one, 3);
  const auto full = quickest_run(c, c.depth, nodes, 2);
  if (!base || !full) return std::nullopt;
  return std::max(*full - *base, 1e-6);
}

}  // namespace

int main() {
  const bool have_stockfish = !stockfish_program().empty();
  for (const Case& c : kCases) {
    const auto pos = *chess::Position::from_fen(c.fen);
    const auto t = std::chrono::steady_clock::now();
    const std::uint64_t nodes = chess::perft(pos, c.depth);
    const double ours = seconds_since(t);
    const double ours_nps = static_cast<double>(nodes) / ours;
    fmt::print("perft {} depth {}: {} nodes in {:.3f} s, {:.1f} M nodes/s\n", c.name, c.depth, nodes, ours,
               ours_nps / 1e6);
    const auto title = fmt::format("perft {} depth {}, ours beside stockfish", c.name, c.depth);
    const auto report = [&](std::optional<double> ratio) {
      ostrel::bench::report_goal(title, ratio, ostrel::bench::Better::Higher, 0.3, ostrel::bench::kTimes);
    };
    if (!have_stockfish) {
      fmt::print("  stockfish is not installed: our figure alone\n");
      report(std::nullopt);
      continue;
    }
    std::uint64_t sf_nodes = 0;
    const auto sf = stockfish_seconds(c, sf_nodes);
    if (!sf) {
      fmt::print("  stockfish did not answer the perft\n");
      report(std::nullopt);
      continue;
    }
    const double sf_nps = static_cast<double>(sf_nodes) / *sf;
    fmt::print("  stockfish: {} nodes in {:.3f} s, {:.1f} M nodes/s; ours/stockfish {:.2f} (goal 0.30){}\n", sf_nodes,
               *sf, sf_nps / 1e6, ours_nps / sf_nps, sf_nodes == nodes ? "" : " NODE COUNTS DIFFER");
    report(sf_nodes == nodes ? std::optional(ours_nps / sf_nps) : std::nullopt);
  }
}
