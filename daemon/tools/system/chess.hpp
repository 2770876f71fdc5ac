#pragma once
// chess.best_move and its engine: fixed-depth alpha-beta with a capture search, material and piece-square
// evaluation, and a move ordering that tries cheap captures of dear pieces first.
#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/chess.hpp"
#include "core/tools/tool.hpp"

namespace ostrel::actuator::chess {

namespace rules = ostrel::chess;
using Score = std::int32_t;

// A side to move that is mated `ply` plies below the searched position scores -(kMateScore - ply).
inline constexpr Score kMateScore = 1'000'000;
inline constexpr Score kRootWindow = 2'000'000;

Score evaluate(const rules::Position& pos);
std::int32_t move_order_key(const rules::Move& m);
// Stable: moves with equal keys keep the rules' order.
void order_moves(rules::MoveList& moves);
Score quiescence(const rules::Position& pos, Score alpha, Score beta, std::uint32_t ply);
// `ply` counts the plies from the search root to `pos`, so that a nearer mate scores higher. A set `stop`
// ends the search early with a meaningless score.
Score negamax(const rules::Position& pos, std::uint32_t depth, Score alpha, Score beta, std::uint32_t ply = 0,
              const std::atomic<bool>* stop = nullptr);

// The move list from the starting position; the error is the whole text for the model.
std::expected<rules::Position, std::string> replay_move_list(std::string_view pgn);
// The pixel centre of a square in the board rectangle of the call, or nothing without a usable rectangle.
std::optional<std::array<std::int32_t, 2>> square_center(const tools::Json& board, rules::Square square);

class BestMoveTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::chess
