#include <gtest/gtest.h>

#include <pthread.h>

#include <ctime>
#include <future>
#include <memory>
#include <thread>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "tests/support/eventually.hpp"
#include "daemon/tools/system/chess.hpp"

namespace ostrel::actuator::chess {
namespace {

using rules::Move;
using rules::Position;
using rules::Role;
using tools::Json;
using tools::ToolError;

Position engine_fen(std::string_view fen) {
  auto p = Position::from_fen(fen);
  EXPECT_TRUE(p.has_value()) << fen;
  return p ? *p : Position::start();
}

Move engine_move(Role role, rules::Square from, rules::Square to, Role capture = Role::None) {
  return {Move::Kind::Normal, role, from, to, capture, Role::None};
}

constexpr std::string_view kWhiteMatesInOne = "6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1";
constexpr std::string_view kBlackMatesInOne = "r5k1/8/8/8/8/8/5PPP/6K1 b - - 0 1";
constexpr std::string_view kMated = "R5k1/5ppp/8/8/8/8/8/6K1 b - - 0 1";
constexpr std::string_view kStalemate = "7k/5Q2/8/8/8/8/8/6K1 b - - 0 1";

TEST(ChessEngine, EvaluationCountsMaterialAndSquaresForTheSideToMove) {
  EXPECT_EQ(evaluate(Position::start()), 0);
  EXPECT_EQ(evaluate(engine_fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR b KQkq - 0 1")), 0);
  // e2 (-20) to e4 (+20) for White, seen by Black.
  EXPECT_EQ(evaluate(engine_fen("rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq - 0 1")), -40);
  // Kings alone: White's on g1 (30), Black's on e8 (mirrored e1, 0).
  EXPECT_EQ(evaluate(engine_fen("4k3/8/8/8/8/8/8/6K1 w - - 0 1")), 30);
  EXPECT_EQ(evaluate(engine_fen("4k3/8/8/8/8/8/8/6K1 b - - 0 1")), -30);
  // A black knight on a8 (-50 mirrored from a1) against nothing: -(320 - 50) for White to move.
  EXPECT_EQ(evaluate(engine_fen("n3k3/8/8/8/8/8/8/4K3 w - - 0 1")), -270);
}

TEST(ChessEngine, OrderingKeysAndStableOrder) {
  struct Case {
    Move move;
    std::int32_t key;
  };
  const Case cases[] = {
      {engine_move(Role::Pawn, 12, 28), 100},
      {engine_move(Role::Knight, 6, 21), 320},
      {engine_move(Role::Pawn, 28, 35, Role::Queen), -14300},
      {engine_move(Role::Queen, 3, 51, Role::Pawn), -700},
      {engine_move(Role::Pawn, 28, 35, Role::Knight), -5020},
      {engine_move(Role::Queen, 3, 51, Role::Bishop), -4380},
      {{Move::Kind::EnPassant, Role::Pawn, 36, 43, Role::None, Role::None}, -1500},
      {engine_move(Role::Pawn, 28, 35, Role::Pawn), -1500},
      {{Move::Kind::Castle, Role::King, 4, 7, Role::None, Role::None}, 20000},
      {engine_move(Role::King, 4, 12), 20000},
      {engine_move(Role::King, 4, 12, Role::Pawn), 18400},
      {engine_move(Role::King, 4, 12, Role::Knight), 14880},
      {engine_move(Role::King, 4, 12, Role::Bishop), 14720},
      {engine_move(Role::King, 4, 12, Role::Rook), 12000},
      {engine_move(Role::King, 4, 12, Role::Queen), 5600},
      // The promotion piece plays no part.
      {{Move::Kind::Normal, Role::Pawn, 52, 60, Role::None, Role::Queen}, 100},
  };
  for (const auto& c : cases) EXPECT_EQ(move_order_key(c.move), c.key) << rules::square_name(c.move.from);

  rules::MoveList list;
  const Move quiet_knight_a = engine_move(Role::Knight, 1, 16), quiet_knight_b = engine_move(Role::Knight, 1, 18);
  for (const Move& m : {engine_move(Role::King, 4, 12, Role::Pawn), quiet_knight_a, engine_move(Role::Queen, 3, 51, Role::Bishop),
                        quiet_knight_b, engine_move(Role::Pawn, 28, 35, Role::Knight), engine_move(Role::King, 4, 5)})
    list.push_back(m);
  order_moves(list);
  const std::vector<std::int32_t> keys = {-5020, -4380, 320, 320, 18400, 20000};
  for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(move_order_key(list[i]), keys[i]) << i;
  EXPECT_EQ(list[2], quiet_knight_a) << "equal keys keep their order";
  EXPECT_EQ(list[3], quiet_knight_b);
}

TEST(ChessEngine, SearchBoundsMatesAndStalemates) {
  const Position mated = engine_fen(kMated), stalemate = engine_fen(kStalemate);
  for (std::uint32_t depth : {0u, 1u, 3u}) {
    EXPECT_EQ(negamax(mated, depth, -kRootWindow, kRootWindow), -kMateScore) << depth;
    EXPECT_EQ(negamax(mated, depth, 0, 10), -kMateScore) << "returned whatever the window";
    EXPECT_EQ(negamax(mated, depth, -kRootWindow, kRootWindow, 3), -(kMateScore - 3)) << "nearer mates weigh more";
    EXPECT_EQ(negamax(stalemate, depth, -kRootWindow, kRootWindow), 0) << depth;
  }
  // Hard bounds: a cut-off answers beta, a node no move improves answers alpha.
  const Position start = Position::start();
  EXPECT_EQ(negamax(start, 2, -5000, -4000), -4000);
  EXPECT_EQ(negamax(start, 2, 4000, 5000), 4000);
  // Quiescence: past ply 4 it stands pat within the window; a side in check without captures stands pat too.
  const Position hanging = engine_fen("4k3/8/8/3q4/4P3/8/8/4K3 w - - 0 1");
  const Score stand = evaluate(hanging);
  EXPECT_EQ(quiescence(hanging, -kRootWindow, kRootWindow, 5), stand);
  EXPECT_EQ(quiescence(hanging, -kRootWindow, stand - 1, 5), stand - 1);
  EXPECT_GT(quiescence(hanging, -kRootWindow, kRootWindow, 0), stand) << "exd5 wins the queen";
  EXPECT_EQ(quiescence(mated, -kRootWindow, kRootWindow, 0), evaluate(mated));
}

class ChessTool : public ::testing::Test {
 protected:
  tools::ToolResult best(const Json& params) { return kit::run_sync(tool.call(params, ctx)); }
  Json data(const Json& params) {
    auto r = best(params);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
    if (!r) return nullptr;
    EXPECT_TRUE(r->ok);
    return r->data;
  }
  std::string error(const Json& params) {
    auto r = best(params);
    EXPECT_FALSE(r.has_value());
    if (r) return {};
    EXPECT_EQ(r.error().kind(), ToolError::Kind::BadParams);
    return r.error().message();
  }
  BestMoveTool tool{tools::ToolSpec{"chess.best_move", "", Json::object(), false}};
  tools::ToolContext ctx;
};

TEST_F(ChessTool, MatesInOneForEitherSideCarryTheirDistance) {
  log::Capture capture;
  const Json board{{"x", 0}, {"y", 0}, {"width", 800}, {"height", 800}};
  auto out = best({{"fen", kWhiteMatesInOne}, {"depth", 2}, {"board", board}});
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->summary, "white to move — best move Ra8# (a1 to a8), eval 999999 cp.");
  Json d = out->data;
  const auto latency = d["latency_ms"];
  EXPECT_TRUE(latency.is_number_unsigned());
  d.erase("latency_ms");
  EXPECT_EQ(d, Json::parse(R"({"depth":2,"eval_cp":999999,"found":true,"from":"a1","from_xy":[50,750],"mate":1,
    "san":"Ra8#","side_to_move":"white","to":"a8","to_xy":[50,50],"uci":"a1a8"})"));
  EXPECT_TRUE(capture.contains(fmt::format(
      "best_move Ra8# (a1->a8) side=white eval_cp=999999 mate=Some(1) depth=2 {}ms from_xy=Some((50, 750))",
      latency.get<std::uint64_t>())));

  const Json black = data({{"fen", kBlackMatesInOne}, {"depth", 3}});
  EXPECT_EQ(black["san"], "Ra1#");
  EXPECT_EQ(black["side_to_move"], "black");
  EXPECT_EQ(black["eval_cp"], 999999);
  EXPECT_EQ(black["mate"], 1);
  EXPECT_EQ(black["from_xy"], nullptr);
  EXPECT_TRUE(capture.contains("mate=Some(1) depth=3"));

  // Mate in two: the ladder, three plies deep.
  const Json ladder = data({{"fen", "7k/8/8/8/8/8/R7/1R4K1 w - - 0 1"}, {"depth", 3}});
  EXPECT_EQ(ladder["eval_cp"], 999997);
  EXPECT_EQ(ladder["mate"], 2);
  // No mate in sight: mate is null.
  EXPECT_EQ(data({{"pgn", "1. e4"}, {"depth", 2}})["mate"], nullptr);
}

TEST_F(ChessTool, FinishedGamesAreNotSearched) {
  log::Capture capture;
  for (const auto& [fen, reason] : {std::pair{kMated, "checkmate — game over"},
                                    std::pair{kStalemate, "no legal moves (stalemate/over)"}}) {
    auto out = best({{"fen", fen}});
    ASSERT_TRUE(out.has_value());
    EXPECT_TRUE(out->ok);
    EXPECT_EQ(out->summary, reason);
    EXPECT_EQ(out->data, (Json{{"found", false}, {"reason", reason}}));
  }
  // Fool's mate through the move list, with its result mark.
  EXPECT_EQ(data({{"pgn", "1. f3 e5 2. g4 Qh4# 0-1"}})["reason"], "checkmate — game over");
  EXPECT_FALSE(capture.contains("best_move"));
}

TEST_F(ChessTool, ParametersAndTheMoveList) {
  // fen wins over pgn; a blank fen falls back to pgn.
  EXPECT_EQ(data({{"fen", std::string(" \u3000") + std::string(kBlackMatesInOne) + "\n"}, {"pgn", "1. e4"}, {"depth", 2}})["side_to_move"],
            "black");
  EXPECT_EQ(data({{"fen", kBlackMatesInOne}, {"pgn", "1. e4 e5"}, {"depth", 2}})["san"], "Ra1#");
  EXPECT_EQ(data({{"fen", " \t "}, {"pgn", "1. e4 e5"}, {"depth", 2}})["side_to_move"], "white");

  struct DepthCase {
    Json depth;
    int used;
  };
  const DepthCase depths[] = {{0, 2}, {1, 2}, {3, 3}, {9, 5}, {-3, 4}, {"3", 4}, {3.5, 4}, {nullptr, 4}};
  for (const auto& c : depths) {
    // A finished-in-one position keeps the deep searches short.
    Json params{{"fen", kWhiteMatesInOne}};
    if (!c.depth.is_null()) params["depth"] = c.depth;
    EXPECT_EQ(data(params)["depth"], c.used) << c.depth.dump();
  }

  // The position reached decides the side to move; marks, numbers and "?"/"!" are read as the list shows them.
  struct ListCase {
    std::string pgn;
    std::string side;
  };
  const ListCase lists[] = {
      {"1. e4 e5 2. Nf3", "black"},
      {"1.e4 e5 2.Nf3", "black"},
      {"1. e4 1... e5", "white"},
      {"1. e4!? e5?? 2. Qh5+", "black"},
      {"1. e4 e5 1-0 2. Nf3", "white"},
      {"1.\u00a0e4\u2003e5 2. Nf3 *", "black"},
  };
  for (const auto& c : lists) EXPECT_EQ(data({{"pgn", c.pgn}, {"depth", 2}})["side_to_move"], c.side) << c.pgn;
}

// Only a real white space splits the list: bytes that are no character, even those an old decoder would take for
// a space, stay inside the piece they stand in.
TEST(ChessMoveList, OnlyRealSpacesSplitIt) {
  struct Case {
    std::string pgn;
    std::string error;  // empty: read, white to move after two moves
  } cases[] = {
      {"1.\u00a0e4\u3000e5\u2029", ""},
      {"1. e4 \xC0\xA0 e5", "couldn't read move #2 \"\xC0\xA0\": "},  // the space in its overlong form
      {"1. e4\xC0\xA0" "e5", "couldn't read move #1 \"e4\xC0\xA0" "e5\": "},
      {"1. e4\xE2\x80H e5", "couldn't read move #1 \"e4\xE2\x80H\": "},  // a cut-off sequence takes no ASCII
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.pgn));
    auto replayed = replay_move_list(c.pgn);
    if (c.error.empty()) {
      ASSERT_TRUE(replayed) << replayed.error();
      EXPECT_EQ(replayed->turn(), rules::Color::White);
    } else {
      ASSERT_FALSE(replayed);
      EXPECT_TRUE(replayed.error().starts_with(c.error)) << replayed.error();
    }
  }
}

TEST_F(ChessTool, EveryFailureText) {
  const std::string needs = "chess.best_move needs `pgn` (the move list) or `fen`";
  EXPECT_EQ(error(Json::object()), needs);
  EXPECT_EQ(error(Json::array()), needs);
  EXPECT_EQ(error({{"fen", "  "}}), needs);
  EXPECT_EQ(error({{"pgn", 12}}), needs);
  for (const char* empty : {"", "1.", "*", "  1.  "}) EXPECT_EQ(error({{"pgn", empty}}), "no moves parsed from the move list") << empty;
  EXPECT_EQ(error({{"pgn", "1. e4 e5 2. Ke3"}}), "illegal move #3 \"Ke3\": no legal move matches");
  EXPECT_EQ(error({{"pgn", "1. e4 e5 2. Zz4"}}), "couldn't read move #3 \"Zz4\": not a move in standard notation");
  EXPECT_EQ(error({{"pgn", "[Event \"x\"] 1. e4"}}), "couldn't read move #1 \"[Event\": not a move in standard notation");
  EXPECT_EQ(error({{"pgn", "1. Nc3 a6 2. Nf3 a5 3. Ne4 a4 4. Ng5"}}),
            "illegal move #7 \"Ng5\": more than one legal move matches");
  EXPECT_EQ(error({{"fen", "not a fen"}}), "invalid FEN: expected 4 or 6 fields");
  EXPECT_EQ(error({{"fen", "4k3/8/8/8/8/8/8/4K3 w K - 0 1"}}),
            "illegal position: castling rights without king and rook on their squares");
}

TEST_F(ChessTool, ReportedSquaresAndNotation) {
  // Castling names the king's and the rook's squares; a promotion keeps its letter out of uci.
  const Json castle = data({{"fen", "k7/8/8/8/8/8/8/4K2R w K - 0 1"}, {"depth", 2}});
  EXPECT_EQ(castle["san"], "O-O");
  EXPECT_EQ(castle["from"], "e1");
  EXPECT_EQ(castle["to"], "h1");
  EXPECT_EQ(castle["uci"], "e1h1");
  const Json promote = data({{"fen", "8/4P3/8/8/8/8/k7/4K3 w - - 0 1"}, {"depth", 2}});
  EXPECT_EQ(promote["san"], "e8=Q");
  EXPECT_EQ(promote["uci"], "e7e8");

  // Equal scores: the first of the ordered root moves wins.
  const Position start = Position::start();
  rules::MoveList moves = start.legal_moves();
  order_moves(moves);
  Score top = -kRootWindow;
  std::string first_best;
  for (const Move& m : moves) {
    const Score s = -negamax(start.after(m), 1, -kRootWindow, kRootWindow, 1);
    if (s > top) {
      top = s;
      first_best = rules::square_name(m.from) + rules::square_name(m.to);
    }
  }
  const Json opening = data({{"fen", "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1"}, {"depth", 2}});
  EXPECT_EQ(opening["uci"], first_best);
  EXPECT_EQ(opening["eval_cp"], top);
}

TEST(ChessSquares, CentresOfTheBoardRectangle) {
  struct Case {
    Json board;
    std::string square;
    std::optional<std::array<std::int32_t, 2>> centre;
  };
  const Json full{{"x", 0}, {"y", 0}, {"width", 800}, {"height", 800}};
  Json flipped = full;
  flipped["white_bottom"] = false;
  Json odd_flag = full;
  odd_flag["white_bottom"] = "no";
  const Case cases[] = {
      {full, "e2", std::array{450, 650}},
      {full, "e4", std::array{450, 450}},
      {flipped, "e2", std::array{350, 150}},
      {odd_flag, "e2", std::array{450, 650}},
      {{{"x", 0}, {"y", 0}, {"width", 8}, {"height", 8}}, "a1", std::array{1, 8}},
      {{{"x", -10}, {"y", 0}, {"width", 8}, {"height", 8}}, "a8", std::array{-10, 1}},
      {{{"x", 10.25}, {"y", 20.5}, {"width", 400.0}, {"height", 400.0}}, "h8", std::array{385, 46}},
      {{{"x", 3e12}, {"y", -3e12}, {"width", 8}, {"height", 8}}, "a1",
       std::array{std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::min()}},
      {{{"x", 0}, {"y", 0}, {"width", 1}, {"height", 800}}, "e2", std::nullopt},
      {{{"x", 0}, {"y", 0}, {"width", 800}}, "e2", std::nullopt},
      {{{"x", "0"}, {"y", 0}, {"width", 800}, {"height", 800}}, "e2", std::nullopt},
      {Json::array({0, 0, 800, 800}), "e2", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto square = static_cast<rules::Square>((c.square[0] - 'a') + 8 * (c.square[1] - '1'));
    EXPECT_EQ(square_center(c.board, square), c.centre) << c.board.dump() << " " << c.square;
  }
}

TEST_F(ChessTool, ACancelledSearchStops) {
  ctx.cancel->store(true);
  auto r = best({{"pgn", "1. e4 e5 2. Nf3 Nc6 3. Bb5 a6"}, {"depth", 5}});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), ToolError::Kind::Cancelled);
}

// CPU time the thread has spent so far.
std::chrono::nanoseconds cpu_time(std::thread& t) {
  clockid_t id;
  timespec ts{};
  if (pthread_getcpuclockid(t.native_handle(), &id) != 0 || clock_gettime(id, &ts) != 0) return {};
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// The stop is looked at inside the tree, not only before the search: raised once a search far deeper than any call
// asks for is well under way, it ends that search at once.
TEST(ChessEngine, AStopRaisedMidSearchEndsIt) {
  const Position pos = engine_fen("r1bqkb1r/pppp1ppp/2n2n2/4p3/2B1P3/5N2/PPPP1PPP/RNBQK2R w KQkq - 4 4");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::promise<void>>();
  auto searched = ended->get_future();
  std::thread search([pos, stop, ended] {
    (void)negamax(pos, 12, -kRootWindow, kRootWindow, 0, stop.get());
    ended->set_value();
  });
  ASSERT_TRUE(testing::eventually([&] { return cpu_time(search) >= std::chrono::milliseconds(50); }));
  ASSERT_EQ(searched.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << "the search was under way";
  stop->store(true);
  const bool stopped = searched.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  if (!stopped) {
    search.detach();  // it would run for hours
    FAIL() << "the search went on after its stop was raised";
  }
  search.join();
}

}  // namespace
}  // namespace ostrel::actuator::chess
