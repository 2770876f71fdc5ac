#include <gtest/gtest.h>

#include "core/chess.hpp"

namespace ostrel::chess {
namespace {

constexpr std::string_view kStartFen = "rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1";
constexpr std::string_view kKiwipete = "r3k2r/p1ppqpb1/bn2pnp1/3PN3/1p2P3/2N2Q1p/PPPBBPPP/R3K2R w KQkq - 0 1";

Position chess_fen(std::string_view fen) {
  auto p = Position::from_fen(fen);
  EXPECT_TRUE(p.has_value()) << fen << ": " << (p ? "" : p.error().reason);
  return p ? *p : Position::start();
}

// Play SAN moves in order from a position.
Position chess_play(Position p, std::initializer_list<std::string_view> sans) {
  for (auto s : sans) {
    auto san = parse_san(s);
    EXPECT_TRUE(san.has_value()) << s;
    auto m = p.resolve(*san);
    EXPECT_TRUE(m.has_value()) << s;
    p.play_unchecked(*m);
  }
  return p;
}

TEST(ChessRules, PerftMatchesThePublishedCounts) {
  // The start, and positions rich in castling, en passant, promotion, pins and checks.
  struct Case {
    std::string_view fen;
    std::vector<std::uint64_t> counts;  // depth 1, 2, ...
  };
  const Case cases[] = {
      {kStartFen, {20, 400, 8902, 197281}},
      {kKiwipete, {48, 2039, 97862, 4085603}},
      {"8/2p5/3p4/KP5r/1R3p1k/8/4P1P1/8 w - - 0 1", {14, 191, 2812, 43238, 674624}},
      {"r3k2r/Pppp1ppp/1b3nbN/nP6/BBP1P3/q4N2/Pp1P2PP/R2Q1RK1 w kq - 0 1", {6, 264, 9467, 422333}},
      {"r2q1rk1/pP1p2pp/Q4n2/bbp1p3/Np6/1B3NBn/pPPP1PPP/R3K2R b KQ - 0 1", {6, 264, 9467, 422333}},
      {"rnbq1k1r/pp1Pbppp/2p5/8/2B5/8/PPP1NnPP/RNBQK2R w KQ - 1 8", {44, 1486, 62379, 2103487}},
      {"r4rk1/1pp1qppp/p1np1n2/2b1p1B1/2B1P1b1/P1NP1N2/1PP1QPPP/R4RK1 w - - 0 10", {46, 2079, 89890, 3894594}},
  };
  for (const auto& c : cases) {
    const Position p = chess_fen(c.fen);
    for (std::size_t d = 0; d < c.counts.size(); ++d)
      EXPECT_EQ(perft(p, static_cast<unsigned>(d + 1)), c.counts[d]) << c.fen << " depth " << d + 1;
  }
}

TEST(ChessRules, LegalMovesComeSquareBySquareWithCastlingLast) {
  const auto moves = chess_fen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1").legal_moves();
  ASSERT_FALSE(moves.empty());
  EXPECT_EQ(moves[0].from, 0) << "the a1 rook first";
  const Move short_castle{Move::Kind::Castle, Role::King, 4, 7, Role::None, Role::None};
  const Move long_castle{Move::Kind::Castle, Role::King, 4, 0, Role::None, Role::None};
  EXPECT_EQ(moves[moves.size() - 2], short_castle);
  EXPECT_EQ(moves[moves.size() - 1], long_castle);

  // En passant is its own kind; castling through an attacked square is left out.
  const auto ep = chess_play(Position::start(), {"e4", "a6", "e5", "d5"}).legal_moves();
  EXPECT_EQ(std::count_if(ep.begin(), ep.end(), [](const Move& m) { return m.kind == Move::Kind::EnPassant; }), 1);
  const auto through = chess_fen("4k3/8/8/4r3/8/8/8/R3K2R w KQ - 0 1").legal_moves();
  EXPECT_EQ(std::count_if(through.begin(), through.end(), [](const Move& m) { return m.kind == Move::Kind::Castle; }),
            0)
      << "the e5 rook checks the king";
  const auto crossing = chess_fen("4k3/8/8/8/8/8/6r1/R3K2R w KQ - 0 1").legal_moves();
  EXPECT_EQ(std::count_if(crossing.begin(), crossing.end(),
                          [](const Move& m) { return m.kind == Move::Kind::Castle; }),
            1)
      << "g1 is attacked: only the long castling stays";
}

TEST(ChessRules, EachSquaresMovesKeepTheirFixedOrder) {
  // Rays one by one (up, down, right, left, then the diagonals) nearest square first; the king's steps and the
  // knight's jumps in their own fixed rounds. The pinned d2 pawn has no move.
  const Position p = chess_fen("4k3/8/8/b7/8/8/3P4/R3K2N w Q - 0 1");
  std::vector<std::string> sans;
  for (const Move& m : p.legal_moves()) sans.push_back(p.to_san(m));
  EXPECT_EQ(sans, (std::vector<std::string>{"Ra2", "Ra3", "Ra4", "Rxa5", "Rb1", "Rc1", "Rd1", "Ke2", "Kf1", "Kd1",
                                            "Kf2", "Nf2", "Ng3", "O-O-O"}));
}

TEST(ChessRules, EnPassantOnlyWhenTheKingStaysSafe) {
  struct Case {
    std::string_view fen;
    bool allowed;
    std::string_view why;
  };
  const Case cases[] = {
      {"8/8/8/K2pP2r/8/8/8/7k w - d6 0 1", false, "both pawns leave the rank between rook and king"},
      {"8/8/8/8/k2Pp2Q/8/8/4K3 b - d3 0 1", false, "the same for black"},
      {"8/8/8/3pP3/4K3/8/8/7k w - d6 0 1", true, "it takes the pawn that checks"},
      {"7b/8/8/3pP3/8/8/1K6/7k w - d6 0 1", false, "the pawn is pinned on a diagonal it leaves"},
      {"1b6/8/8/3pP3/8/6K1/8/7k w - d6 0 1", true, "the pawn moves along its pin"},
      {"8/8/8/3pP3/8/5n2/8/4K2k w - d6 0 1", false, "a knight checks"},
  };
  for (const auto& c : cases) {
    const auto moves = chess_fen(c.fen).legal_moves();
    EXPECT_EQ(std::ranges::count(moves, Move::Kind::EnPassant, &Move::kind), c.allowed ? 1 : 0)
        << c.fen << ": " << c.why;
  }
}

TEST(ChessRules, FenReadsOrNamesItsFault) {
  struct Case {
    std::string_view fen;
    std::optional<FenError::Kind> error;
    std::string_view reason = {};
  };
  using K = FenError::Kind;
  const Case cases[] = {
      {kStartFen, {}},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq -", {}},
      {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e3 0 1", {}},
      {"", K::Unreadable},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0", K::Unreadable},
      {"rnbqkbnr/pppppppp/9/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", K::Unreadable},
      {"rnbqkbnr/pppppppp/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", K::Unreadable},
      // Adjacent digits are refused even when they add up to a full rank.
      {"rnbqkbnr/pppppppp/44/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", K::Unreadable, "invalid board"},
      {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKB11 b KQkq e3 0 1", K::Unreadable, "invalid board"},
      {"4k3/8/8/8/8/8/8/4K11R b - - 0 1", K::Unreadable, "invalid board"},
      {"rnbqkbnr/ppppXppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1", K::Unreadable},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR x KQkq - 0 1", K::Unreadable},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkqK - 0 1", K::Unreadable},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e4 0 1", K::Unreadable},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - x 1", K::Unreadable},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 0", K::Unreadable},
      // Boards that read but cannot happen.
      {"rnbq1bnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQ - 0 1", K::InvalidPosition},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBKKBNR w kq - 0 1", K::InvalidPosition},
      {"Pnbqkbnr/1ppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w Kkq - 0 1", K::InvalidPosition},
      {"4k3/8/8/8/8/8/8/4K2R b - - 0 1", {}},
      {"4k3/8/8/8/8/8/8/4R1K1 w - - 0 1", K::InvalidPosition},
      {"4k3/8/8/8/8/8/8/4K3 w K - 0 1", K::InvalidPosition},
      {"rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq e6 0 1", K::InvalidPosition},
      {"rnbqkbnr/pppppppp/8/8/4P3/8/PPPP1PPP/RNBQKBNR b KQkq e6 0 1", K::InvalidPosition},
  };
  for (const auto& c : cases) {
    const auto p = Position::from_fen(c.fen);
    if (!c.error) {
      EXPECT_TRUE(p.has_value()) << c.fen << ": " << (p ? "" : p.error().reason);
    } else {
      ASSERT_FALSE(p.has_value()) << c.fen;
      EXPECT_EQ(p.error().kind, *c.error) << c.fen << ": " << p.error().reason;
      EXPECT_FALSE(p.error().reason.empty());
      if (!c.reason.empty()) {
        EXPECT_EQ(p.error().reason, c.reason) << c.fen;
      }
    }
  }
}

TEST(ChessRules, SanReadsResolvesAndWrites) {
  struct Case {
    std::string_view fen;
    std::string_view san;
    std::optional<SanError::Kind> error;
    std::string_view written = {};  // the move as written back, when the token resolves
  };
  using K = SanError::Kind;
  constexpr std::string_view knights = "4k3/8/8/8/8/8/8/1N2KN2 w - - 0 1";
  constexpr std::string_view rooks = "4k3/8/8/R7/8/8/8/R3K3 w - - 0 1";
  constexpr std::string_view queens = "4k3/8/8/8/8/1Q6/8/1Q1Q3K w - - 0 1";
  const Case cases[] = {
      {kStartFen, "e4", {}, "e4"},
      {kStartFen, "Nf3", {}, "Nf3"},
      {kStartFen, "Nf3+", {}, "Nf3"},
      {kStartFen, "Nf3#", {}, "Nf3"},
      {kStartFen, "Nf3++", K::Unreadable},
      {kStartFen, "Zz4", K::Unreadable},
      {kStartFen, "", K::Unreadable},
      {kStartFen, "[Event", K::Unreadable},
      {kStartFen, "e5", K::NoMatch},
      {kStartFen, "Ke2", K::NoMatch},
      {kStartFen, "O-O", K::NoMatch},
      {knights, "Nd2", K::Ambiguous},
      {knights, "Nbd2", {}, "Nbd2"},
      {knights, "Nfd2", {}, "Nfd2"},
      {rooks, "Ra3", K::Ambiguous},
      {rooks, "R1a3", {}, "R1a3"},
      {queens, "Qc2", K::Ambiguous},
      {queens, "Qb1c2", {}, "Qb1c2"},
      {queens, "Qdc2", {}, "Qdc2"},
      {"4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "O-O", {}, "O-O"},
      {"4k3/8/8/8/8/8/8/R3K2R w KQ - 0 1", "0-0-0", {}, "O-O-O"},
      {"8/4P3/8/8/8/8/k7/4K3 w - - 0 1", "e8=Q", {}, "e8=Q"},
      {"8/4P3/8/8/8/8/k7/4K3 w - - 0 1", "e8N", {}, "e8=N"},
      {"8/4P3/8/8/8/8/k7/4K3 w - - 0 1", "e8", K::NoMatch},
      {"rnbqkbnr/ppp1pppp/8/3p4/4P3/8/PPPP1PPP/RNBQKBNR w KQkq d6 0 2", "exd5", {}, "exd5"},
      {"4k3/8/8/3pP3/8/8/8/4K3 w - d6 0 1", "exd6", {}, "exd6"},
      {"6k1/5ppp/8/8/8/8/8/R5K1 w - - 0 1", "Ra8", {}, "Ra8#"},
      {"4k3/8/8/8/8/8/8/R3K3 w - - 0 1", "Ra8", {}, "Ra8+"},
      {"4k3/8/8/8/8/8/3q4/4K3 w - - 0 1", "Kxd2", {}, "Kxd2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.fen) + " / " + std::string(c.san));
    const Position p = chess_fen(c.fen);
    const auto san = parse_san(c.san);
    if (c.error == K::Unreadable) {
      ASSERT_FALSE(san.has_value());
      EXPECT_EQ(san.error().kind, K::Unreadable);
      continue;
    }
    ASSERT_TRUE(san.has_value());
    const auto m = p.resolve(*san);
    if (c.error) {
      ASSERT_FALSE(m.has_value());
      EXPECT_EQ(m.error().kind, *c.error);
      continue;
    }
    ASSERT_TRUE(m.has_value()) << m.error().reason;
    EXPECT_TRUE(p.is_legal(*m));
    EXPECT_EQ(p.to_san(*m), c.written);
  }
}

TEST(ChessRules, PlayingKeepsRightsAndTurn) {
  // Moving a rook off its corner takes that side's castling away; the other castling stays.
  Position p = chess_play(chess_fen("r3k2r/8/8/8/8/8/8/R3K2R w KQkq - 0 1"), {"Rb1", "Rb8"});
  const auto moves = p.legal_moves();
  std::vector<std::string> castles;
  for (const Move& m : moves)
    if (m.kind == Move::Kind::Castle) castles.push_back(p.to_san(m));
  EXPECT_EQ(castles, std::vector<std::string>{"O-O"});
  EXPECT_EQ(p.turn(), Color::White);
  // A played castling puts the king on g1 and the rook on f1.
  const Position castled = chess_play(p, {"O-O"});
  EXPECT_EQ(castled.piece_at(square_at(6, 0)), (Piece{Color::White, Role::King}));
  EXPECT_EQ(castled.piece_at(square_at(5, 0)), (Piece{Color::White, Role::Rook}));
  EXPECT_EQ(castled.piece_at(square_at(7, 0)), Piece{});
  // En passant removes the pawn that passed.
  const Position ep = chess_play(Position::start(), {"e4", "a6", "e5", "d5", "exd6"});
  EXPECT_EQ(ep.piece_at(square_at(3, 4)), Piece{});
  EXPECT_EQ(ep.piece_at(square_at(3, 5)), (Piece{Color::White, Role::Pawn}));
}

}  // namespace
}  // namespace ostrel::chess
