#include "daemon/tools/system/chess.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/utf8.hpp"

namespace ostrel::actuator::chess {
namespace {

using rules::Move;
using rules::MoveList;
using rules::Position;
using rules::Role;
using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

constexpr std::uint32_t kLastCapturePly = 4;

constexpr Score kPieceValue[7] = {0, 100, 320, 330, 500, 900, 20000};

// Rows from White's side: row 0 is the eighth rank, column 0 the a-file. The king's is the middle-game table.
constexpr std::int16_t kSquareTable[7][64] = {
    {},
    {
           0,    0,    0,    0,    0,    0,    0,    0,
          50,   50,   50,   50,   50,   50,   50,   50,
          10,   10,   20,   30,   30,   20,   10,   10,
           5,    5,   10,   25,   25,   10,    5,    5,
           0,    0,    0,   20,   20,    0,    0,    0,
           5,   -5,  -10,    0,    0,  -10,   -5,    5,
           5,   10,   10,  -20,  -20,   10,   10,    5,
           0,    0,    0,    0,    0,    0,    0,    0,
    },  // pawn
    {
         -50,  -40,  -30,  -30,  -30,  -30,  -40,  -50,
         -40,  -20,    0,    0,    0,    0,  -20,  -40,
         -30,    0,   10,   15,   15,   10,    0,  -30,
         -30,    5,   15,   20,   20,   15,    5,  -30,
         -30,    0,   15,   20,   20,   15,    0,  -30,
         -30,    5,   10,   15,   15,   10,    5,  -30,
         -40,  -20,    0,    5,    5,    0,  -20,  -40,
         -50,  -40,  -30,  -30,  -30,  -30,  -40,  -50,
    },  // knight
    {
         -20,  -10,  -10,  -10,  -10,  -10,  -10,  -20,
         -10,    0,    0,    0,    0,    0,    0,  -10,
         -10,    0,    5,   10,   10,    5,    0,  -10,
         -10,    5,    5,   10,   10,    5,    5,  -10,
         -10,    0,   10,   10,   10,   10,    0,  -10,
         -10,   10,   10,   10,   10,   10,   10,  -10,
         -10,    5,    0,    0,    0,    0,    5,  -10,
         -20,  -10,  -10,  -10,  -10,  -10,  -10,  -20,
    },  // bishop
    {
           0,    0,    0,    0,    0,    0,    0,    0,
           5,   10,   10,   10,   10,   10,   10,    5,
          -5,    0,    0,    0,    0,    0,    0,   -5,
          -5,    0,    0,    0,    0,    0,    0,   -5,
          -5,    0,    0,    0,    0,    0,    0,   -5,
          -5,    0,    0,    0,    0,    0,    0,   -5,
          -5,    0,    0,    0,    0,    0,    0,   -5,
           0,    0,    0,    5,    5,    0,    0,    0,
    },  // rook
    {
         -20,  -10,  -10,   -5,   -5,  -10,  -10,  -20,
         -10,    0,    0,    0,    0,    0,    0,  -10,
         -10,    0,    5,    5,    5,    5,    0,  -10,
          -5,    0,    5,    5,    5,    5,    0,   -5,
           0,    0,    5,    5,    5,    5,    0,   -5,
         -10,    5,    5,    5,    5,    5,    0,  -10,
         -10,    0,    5,    0,    0,    0,    0,  -10,
         -20,  -10,  -10,   -5,   -5,  -10,  -10,  -20,
    },  // queen
    {
         -30,  -40,  -40,  -50,  -50,  -40,  -40,  -30,
         -30,  -40,  -40,  -50,  -50,  -40,  -40,  -30,
         -30,  -40,  -40,  -50,  -50,  -40,  -40,  -30,
         -30,  -40,  -40,  -50,  -50,  -40,  -40,  -30,
         -20,  -30,  -30,  -40,  -40,  -30,  -30,  -20,
         -10,  -20,  -20,  -20,  -20,  -20,  -20,  -10,
          20,   20,    0,    0,    0,    0,   20,   20,
          20,   30,   10,    0,    0,   10,   30,   20,
    },  // king
};

std::shared_ptr<spdlog::logger> chess_log() { return log::get("ostrel::actuator::chess"); }

// Splits UTF-8 text at runs of Unicode white space.
std::vector<std::string> split_unicode_space(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  std::size_t i = 0;
  while (i < s.size()) {
    // Bytes that are no character are kept in the piece: only a real space splits.
    const auto at = utf8::next(s, i);
    const std::size_t len = at.length != 0 ? at.length : at.bad;
    if (at.length != 0 && text::is_unicode_space(at.code)) {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.append(s.substr(i, len));
    }
    i += len;
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// "12...Nf6" gives "Nf6" and "1." gives nothing; a piece whose part before its last dot holds anything but
// digits and dots stays whole.
std::string drop_move_number(std::string piece) {
  const auto dot = piece.rfind('.');
  if (dot == std::string::npos) return piece;
  for (std::size_t i = 0; i <= dot; ++i)
    if (piece[i] != '.' && (piece[i] < '0' || piece[i] > '9')) return piece;
  return piece.substr(dot + 1);
}

std::uint32_t read_depth(const Json& params) {
  if (!params.is_object()) return 4;
  const auto it = params.find("depth");
  if (it == params.end()) return 4;
  if (it->is_number_unsigned()) return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 2, 5));
  if (it->is_number_integer()) {
    const auto v = it->get<std::int64_t>();
    return v < 0 ? 4 : static_cast<std::uint32_t>(std::clamp<std::int64_t>(v, 2, 5));
  }
  return 4;
}

std::int32_t saturate(double v) {
  if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max())) return std::numeric_limits<std::int32_t>::max();
  if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min())) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(v);
}

struct SearchOutcome {
  Move best;
  Score score = -kRootWindow;
  std::uint64_t latency_ms = 0;
  bool stopped = false;
};

SearchOutcome search_root(const Position& pos, std::uint32_t depth, const std::atomic<bool>* stop) {
  SearchOutcome out;
  const auto started = std::chrono::steady_clock::now();
  MoveList moves;
  pos.legal_moves(moves);
  order_moves(moves);
  for (const Move& m : moves) {
    const Score score = -negamax(pos.after(m), depth - 1, -kRootWindow, kRootWindow, 1, stop);
    if (stop && stop->load(std::memory_order_relaxed)) {
      out.stopped = true;
      return out;
    }
    if (score > out.score) {
      out.score = score;
      out.best = m;
    }
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  out.latency_ms = elapsed.count() < 0 ? 0
                                       : static_cast<std::uint64_t>(
                                             std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
  return out;
}

}  // namespace

Score evaluate(const Position& pos) {
  Score sum = 0;
  for (rules::Square s = 0; s < 64; ++s) {
    const rules::Piece p = pos.piece_at(s);
    if (p.role == Role::None) continue;
    const int file = rules::file_of(s), rank = rules::rank_of(s);
    const int row = p.color == rules::Color::White ? 7 - rank : rank;
    const Score v = kPieceValue[static_cast<int>(p.role)] + kSquareTable[static_cast<int>(p.role)][row * 8 + file];
    sum += p.color == rules::Color::White ? v : -v;
  }
  return pos.turn() == rules::Color::White ? sum : -sum;
}

std::int32_t move_order_key(const Move& m) {
  switch (m.kind) {
    case Move::Kind::EnPassant: return -16 * kPieceValue[1] + kPieceValue[1];
    case Move::Kind::Castle: return kPieceValue[6];
    case Move::Kind::Normal: break;
  }
  return -16 * kPieceValue[static_cast<int>(m.capture)] + kPieceValue[static_cast<int>(m.role)];
}

void order_moves(MoveList& moves) {
  std::stable_sort(moves.begin(), moves.end(),
                   [](const Move& a, const Move& b) { return move_order_key(a) < move_order_key(b); });
}

Score quiescence(const Position& pos, Score alpha, Score beta, std::uint32_t ply) {
  const Score stand = evaluate(pos);
  if (stand >= beta) return beta;
  alpha = std::max(alpha, stand);
  if (ply > kLastCapturePly) return alpha;
  MoveList all;
  pos.legal_moves(all);
  MoveList captures;
  for (const Move& m : all)
    if (m.kind != Move::Kind::Castle && m.is_capture()) captures.push_back(m);
  if (captures.empty()) return alpha;
  order_moves(captures);
  for (const Move& m : captures) {
    const Score score = -quiescence(pos.after(m), -beta, -alpha, ply + 1);
    if (score >= beta) return beta;
    alpha = std::max(alpha, score);
  }
  return alpha;
}

Score negamax(const Position& pos, std::uint32_t depth, Score alpha, Score beta, std::uint32_t ply,
              const std::atomic<bool>* stop) {
  if (stop && stop->load(std::memory_order_relaxed)) return alpha;
  MoveList moves;
  pos.legal_moves(moves);
  if (moves.empty()) return pos.in_check() ? -(kMateScore - static_cast<Score>(ply)) : 0;
  if (depth == 0) return quiescence(pos, alpha, beta, 0);
  order_moves(moves);
  for (const Move& m : moves) {
    const Score score = -negamax(pos.after(m), depth - 1, -beta, -alpha, ply + 1, stop);
    if (score >= beta) return beta;
    alpha = std::max(alpha, score);
  }
  return alpha;
}

std::expected<Position, std::string> replay_move_list(std::string_view pgn) {
  Position pos = Position::start();
  unsigned played = 0;
  for (std::string piece : split_unicode_space(pgn)) {
    piece = drop_move_number(std::move(piece));
    if (piece.empty()) continue;
    if (piece == "*" || piece == "1-0" || piece == "0-1" || piece == "1/2-1/2") break;
    while (!piece.empty() && (piece.back() == '?' || piece.back() == '!')) piece.pop_back();
    if (piece.empty()) continue;
    const auto san = rules::parse_san(piece);
    if (!san) return std::unexpected(fmt::format("couldn't read move #{} \"{}\": {}", played + 1, piece, san.error().reason));
    const auto move = pos.resolve(*san);
    if (!move) return std::unexpected(fmt::format("illegal move #{} \"{}\": {}", played + 1, piece, move.error().reason));
    if (!pos.is_legal(*move)) return std::unexpected(fmt::format("move #{} \"{}\" doesn't fit the position", played + 1, piece));
    pos.play_unchecked(*move);
    ++played;
  }
  if (played == 0) return std::unexpected("no moves parsed from the move list");
  return pos;
}

std::optional<std::array<std::int32_t, 2>> square_center(const Json& board, rules::Square square) {
  if (!board.is_object()) return std::nullopt;
  for (const char* key : {"x", "y", "width", "height"}) {
    const auto it = board.find(key);
    if (it == board.end() || !it->is_number()) return std::nullopt;
  }
  const double x = board["x"].get<double>(), y = board["y"].get<double>();
  const double width = board["width"].get<double>(), height = board["height"].get<double>();
  if (!(width > 1.0) || !(height > 1.0)) return std::nullopt;
  const auto wb = board.find("white_bottom");
  const bool white_bottom = wb == board.end() || !wb->is_boolean() || wb->get<bool>();
  const int file = rules::file_of(square), rank = rules::rank_of(square);
  const int column = white_bottom ? file : 7 - file;
  const int row = white_bottom ? 7 - rank : rank;
  const double cx = std::round(x + width * 0.125 * (column + 0.5));
  const double cy = std::round(y + height * 0.125 * (row + 0.5));
  return std::array<std::int32_t, 2>{saturate(cx), saturate(cy)};
}

boost::asio::awaitable<ToolResult> BestMoveTool::call(const Json& params, tools::ToolContext& ctx) {
  const std::uint32_t depth = read_depth(params);
  const Json none;
  const Json& fen = params.is_object() && params.contains("fen") ? params["fen"] : none;
  const Json& pgn = params.is_object() && params.contains("pgn") ? params["pgn"] : none;
  const std::string fen_text = fen.is_string() ? text::trim(fen.get<std::string>()) : std::string();
  Position pos;
  if (!fen_text.empty()) {
    auto read = Position::from_fen(fen_text);
    if (!read) {
      const char* form = read.error().kind == rules::FenError::Kind::Unreadable ? "invalid FEN: {}" : "illegal position: {}";
      co_return std::unexpected(ToolError::bad_params(fmt::format(fmt::runtime(form), read.error().reason)));
    }
    pos = *read;
  } else if (pgn.is_string()) {
    auto replayed = replay_move_list(pgn.get<std::string>());
    if (!replayed) co_return std::unexpected(ToolError::bad_params(std::move(replayed.error())));
    pos = *replayed;
  } else {
    co_return std::unexpected(ToolError::bad_params("chess.best_move needs `pgn` (the move list) or `fen`"));
  }

  if (pos.legal_moves().empty()) {
    const std::string reason = pos.in_check() ? "checkmate — game over" : "no legal moves (stalemate/over)";
    co_return ToolOutput::success(reason, Json{{"found", false}, {"reason", reason}});
  }

  // A deep search outlasts the dispatcher's limit: it runs on the blocking pool and stops with the call.
  SearchOutcome found;
  try {
    auto job = kit::blocking([pos, depth, cancel = ctx.cancel] { return search_root(pos, depth, cancel.get()); });
    found = co_await std::move(job);
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::internal(fmt::format("chess search: {}", e.what())));
  }
  if (found.stopped) co_return std::unexpected(ToolError::cancelled());

  const Move& best = found.best;
  const std::string from = rules::square_name(best.from), to = rules::square_name(best.to);
  const std::string san = pos.to_san(best);
  const std::string side = pos.turn() == rules::Color::White ? "white" : "black";
  std::optional<std::int32_t> mate;
  if (std::abs(found.score) >= kMateScore - 999) {
    const std::int32_t moves = (kMateScore + 1 - std::abs(found.score)) / 2;
    mate = found.score > 0 ? moves : -moves;
  }
  const Json* board = params.is_object() && params.contains("board") ? &params["board"] : nullptr;
  const auto from_xy = board ? square_center(*board, best.from) : std::nullopt;
  const auto to_xy = board ? square_center(*board, best.to) : std::nullopt;

  chess_log()->info("best_move {} ({}->{}) side={} eval_cp={} mate={} depth={} {}ms from_xy={}", san, from, to, side,
                    found.score, mate ? fmt::format("Some({})", *mate) : std::string("None"), depth, found.latency_ms,
                    from_xy ? fmt::format("Some(({}, {}))", (*from_xy)[0], (*from_xy)[1]) : std::string("None"));

  auto point = [](const std::optional<std::array<std::int32_t, 2>>& p) {
    return p ? Json::array({(*p)[0], (*p)[1]}) : Json(nullptr);
  };
  Json data{{"depth", depth},
            {"eval_cp", found.score},
            {"found", true},
            {"from", from},
            {"from_xy", point(from_xy)},
            {"latency_ms", found.latency_ms},
            {"mate", mate ? Json(*mate) : Json(nullptr)},
            {"san", san},
            {"side_to_move", side},
            {"to", to},
            {"to_xy", point(to_xy)},
            {"uci", from + to}};
  std::string summary =
      fmt::format("{} to move — best move {} ({} to {}), eval {} cp.", side, san, from, to, found.score);
  co_return ToolOutput::success(std::move(summary), std::move(data));
}

}  // namespace ostrel::actuator::chess
