#pragma once
// Standard chess rules: positions, legal moves in a fixed order, FEN reading, SAN reading and writing.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace ostrel::chess {

using Square = std::uint8_t;  // a1 = 0, b1 = 1 ... h8 = 63

enum class Color : std::uint8_t { White, Black };
enum class Role : std::uint8_t { None, Pawn, Knight, Bishop, Rook, Queen, King };

struct Piece {
  Color color = Color::White;
  Role role = Role::None;
  bool operator==(const Piece&) const = default;
};

constexpr int file_of(Square s) { return s % 8; }
constexpr int rank_of(Square s) { return s / 8; }
constexpr Square square_at(int file, int rank) { return static_cast<Square>(rank * 8 + file); }
// "e4" and so on.
std::string square_name(Square s);
constexpr Color opposite(Color c) { return c == Color::White ? Color::Black : Color::White; }

struct Move {
  enum class Kind : std::uint8_t { Normal, EnPassant, Castle };
  Kind kind = Kind::Normal;
  Role role = Role::None;       // the moving piece (the king for castling)
  Square from = 0;              // castling: the king's square
  Square to = 0;                // castling: the castling rook's square
  Role capture = Role::None;    // normal moves only; None when nothing is taken
  Role promotion = Role::None;  // None unless a pawn promotes
  bool operator==(const Move&) const = default;
  bool is_capture() const { return capture != Role::None || kind == Kind::EnPassant; }
};

// A move list on the stack: no position has more than 218 legal moves.
class MoveList {
 public:
  void push_back(const Move& m) { moves_[size_++] = m; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  void clear() { size_ = 0; }
  Move& operator[](std::size_t i) { return moves_[i]; }
  const Move& operator[](std::size_t i) const { return moves_[i]; }
  Move* begin() { return moves_.data(); }
  Move* end() { return moves_.data() + size_; }
  const Move* begin() const { return moves_.data(); }
  const Move* end() const { return moves_.data() + size_; }

 private:
  std::array<Move, 256> moves_;
  std::size_t size_ = 0;
};

struct FenError {
  enum class Kind { Unreadable, InvalidPosition };
  Kind kind;
  std::string reason;
};

struct San {
  enum class Kind : std::uint8_t { Normal, CastleShort, CastleLong };
  Kind kind = Kind::Normal;
  Role role = Role::Pawn;
  int file = -1;  // disambiguation, -1 when absent
  int rank = -1;
  bool capture = false;
  Square to = 0;
  Role promotion = Role::None;
};

struct SanError {
  enum class Kind { Unreadable, NoMatch, Ambiguous };
  Kind kind;
  std::string reason;
};

// One SAN token with at most one trailing "+" or "#".
std::expected<San, SanError> parse_san(std::string_view text);

class Position {
 public:
  static Position start();
  // Six fields, or the first four (the clocks then read 0 and 1).
  static std::expected<Position, FenError> from_fen(std::string_view fen);

  Color turn() const { return turn_; }
  Piece piece_at(Square s) const;
  bool in_check() const;
  // Normal moves and en-passant captures square by square from a1, then castling (king side first).
  void legal_moves(MoveList& out) const;
  MoveList legal_moves() const;
  bool is_legal(const Move& m) const;
  // A copy with the move played; the move must be legal.
  Position after(const Move& m) const;
  void play_unchecked(const Move& m);
  std::expected<Move, SanError> resolve(const San& san) const;
  // With "+" after a check and "#" after a mate.
  std::string to_san(const Move& m) const;

 private:
  // Whether a piece of `by` attacks s with the board's pieces on `occupied` (one bit per square).
  bool attacked(Square s, Color by, std::uint64_t occupied) const;
  bool attacked(Square s, Color by) const { return attacked(s, by, by_color_[0] | by_color_[1]); }
  Square king(Color c) const;
  void put(Square s, std::uint8_t code);
  void remove(Square s);
  // Also finds the kings.
  std::expected<void, std::string> validate();

  // The board twice: a piece per square, and a bit set per side and per role that the move generator works on.
  std::array<std::uint8_t, 64> cells_{};  // 0 empty, else role | color << 3
  std::array<std::uint64_t, 2> by_color_{};
  std::array<std::uint64_t, 7> by_role_{};  // indexed by Role; [0] stays empty
  Color turn_ = Color::White;
  std::uint8_t castling_ = 0;  // K 1, Q 2, k 4, q 8
  int ep_ = -1;                // en-passant target square, -1 when none
  std::uint32_t halfmoves_ = 0;
  std::uint32_t fullmoves_ = 1;
  std::array<Square, 2> kings_{};
};

// Leaf count of the move tree to `depth` (depth 1 counts the legal moves).
std::uint64_t perft(const Position& pos, unsigned depth);

}  // namespace ostrel::chess
