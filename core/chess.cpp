#include "core/chess.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <vector>

namespace ostrel::chess {
namespace {

constexpr std::uint8_t code_of(Color c, Role r) {
  return static_cast<std::uint8_t>(static_cast<int>(r) | (static_cast<int>(c) << 3));
}
constexpr Role role_of(std::uint8_t code) { return static_cast<Role>(code & 7); }
constexpr Color color_of(std::uint8_t code) { return static_cast<Color>(code >> 3); }

using Bitboard = std::uint64_t;  // one bit per square, a1 the lowest

constexpr Bitboard bit(int s) { return Bitboard{1} << s; }

// Directions as file and rank steps: the four rook lines first, then the four diagonals.
constexpr int kDirFile[8] = {0, 0, 1, -1, 1, -1, 1, -1};
constexpr int kDirRank[8] = {1, -1, 0, 0, 1, 1, -1, -1};
constexpr int kKnightFile[8] = {1, 2, 2, 1, -1, -2, -2, -1};
constexpr int kKnightRank[8] = {2, 1, -1, -2, -2, -1, 1, 2};
// Whether a direction runs towards higher squares: its nearest square is then the lowest bit, else the highest.
constexpr bool kIncreasing[8] = {true, false, true, false, true, true, false, false};
static_assert([] {
  for (int d = 0; d < 8; ++d)
    if (kIncreasing[d] != (kDirRank[d] * 8 + kDirFile[d] > 0)) return false;
  return true;
}());

struct Steps {
  std::array<Square, 8> to{};
  std::uint8_t n = 0;
};

struct Tables {
  // Per square and direction, the squares up to the board's edge (the square itself left out).
  std::array<std::array<Bitboard, 8>, 64> rays{};
  std::array<Bitboard, 64> rook_lines{};    // what a rook reaches on an empty board
  std::array<Bitboard, 64> bishop_lines{};  // what a bishop reaches on an empty board
  // The step lists keep the order moves are listed in; the sets answer "is it reached" at once.
  std::array<Steps, 64> knight{};
  std::array<Steps, 64> king{};
  std::array<Bitboard, 64> knight_reach{};
  std::array<Bitboard, 64> king_reach{};
  std::array<std::array<Bitboard, 64>, 2> pawn_takes{};  // [color][square]: where a pawn there captures
  // For two squares on one rank, file or diagonal: the squares strictly between them, and the whole line
  // through both from edge to edge. Empty for squares that are not aligned.
  std::array<std::array<Bitboard, 64>, 64> between{};
  std::array<std::array<Bitboard, 64>, 64> line{};
  std::array<std::uint8_t, 64> castle_keep{};
};

constexpr Tables make_tables() {
  Tables t;
  auto on_board = [](int f, int r) { return f >= 0 && f < 8 && r >= 0 && r < 8; };
  for (int s = 0; s < 64; ++s) {
    const int f = s % 8, r = s / 8;
    for (int d = 0; d < 8; ++d) {
      for (int k = 1; on_board(f + kDirFile[d] * k, r + kDirRank[d] * k); ++k)
        t.rays[s][d] |= bit(square_at(f + kDirFile[d] * k, r + kDirRank[d] * k));
      (d < 4 ? t.rook_lines : t.bishop_lines)[s] |= t.rays[s][d];
      if (on_board(f + kKnightFile[d], r + kKnightRank[d])) {
        const Square to = square_at(f + kKnightFile[d], r + kKnightRank[d]);
        t.knight[s].to[t.knight[s].n++] = to;
        t.knight_reach[s] |= bit(to);
      }
      if (on_board(f + kDirFile[d], r + kDirRank[d])) {
        const Square to = square_at(f + kDirFile[d], r + kDirRank[d]);
        t.king[s].to[t.king[s].n++] = to;
        t.king_reach[s] |= bit(to);
      }
    }
    for (int df : {-1, 1}) {
      if (on_board(f + df, r + 1)) t.pawn_takes[0][s] |= bit(square_at(f + df, r + 1));
      if (on_board(f + df, r - 1)) t.pawn_takes[1][s] |= bit(square_at(f + df, r - 1));
    }
    t.castle_keep[s] = 0xF;
  }
  for (int s = 0; s < 64; ++s) {
    for (int d = 0; d < 8; ++d) {
      const int back = d ^ (d < 4 ? 1 : 3);  // the opposite direction: N/S, E/W, NE/SW, NW/SE
      const Bitboard whole = t.rays[s][d] | t.rays[s][back] | bit(s);
      Bitboard passed = 0;
      for (int k = 1; on_board(s % 8 + kDirFile[d] * k, s / 8 + kDirRank[d] * k); ++k) {
        const Square to = square_at(s % 8 + kDirFile[d] * k, s / 8 + kDirRank[d] * k);
        t.between[s][to] = passed;
        t.line[s][to] = whole;
        passed |= bit(to);
      }
    }
  }
  t.castle_keep[0] = static_cast<std::uint8_t>(~2 & 0xF);
  t.castle_keep[7] = static_cast<std::uint8_t>(~1 & 0xF);
  t.castle_keep[4] = static_cast<std::uint8_t>(~3 & 0xF);
  t.castle_keep[56] = static_cast<std::uint8_t>(~8 & 0xF);
  t.castle_keep[63] = static_cast<std::uint8_t>(~4 & 0xF);
  t.castle_keep[60] = static_cast<std::uint8_t>(~12 & 0xF);
  return t;
}

// Built by the compiler: no start-up cost and no guard on each use.
constexpr Tables kTables = make_tables();

int lowest(Bitboard b) { return std::countr_zero(b); }
int highest(Bitboard b) { return 63 - std::countl_zero(b); }

// What a slider on s reaches along direction d: the ray up to and including the first occupied square.
Bitboard ray_reach(Square s, int d, Bitboard occupied) {
  const Bitboard ray = kTables.rays[s][d];
  const Bitboard blockers = ray & occupied;
  if (blockers == 0) return ray;
  return ray ^ kTables.rays[kIncreasing[d] ? lowest(blockers) : highest(blockers)][d];
}

Bitboard rook_reach(Square s, Bitboard occupied) {
  return ray_reach(s, 0, occupied) | ray_reach(s, 1, occupied) | ray_reach(s, 2, occupied) |
         ray_reach(s, 3, occupied);
}

Bitboard bishop_reach(Square s, Bitboard occupied) {
  return ray_reach(s, 4, occupied) | ray_reach(s, 5, occupied) | ray_reach(s, 6, occupied) |
         ray_reach(s, 7, occupied);
}

constexpr std::string_view kRoleLetters = " PNBRQK";

Role role_from_letter(char c) {
  switch (c) {
    case 'P': return Role::Pawn;
    case 'N': return Role::Knight;
    case 'B': return Role::Bishop;
    case 'R': return Role::Rook;
    case 'Q': return Role::Queen;
    case 'K': return Role::King;
    default: return Role::None;
  }
}

std::vector<std::string_view> split_fields(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < s.size() && s[i] != ' ' && s[i] != '\t') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

bool read_count(std::string_view s, std::uint32_t& out) {
  if (s.empty() || s.size() > 9) return false;
  std::uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<std::uint32_t>(c - '0');
  }
  out = v;
  return true;
}

bool is_file(char c) { return c >= 'a' && c <= 'h'; }
bool is_rank(char c) { return c >= '1' && c <= '8'; }

}  // namespace

std::string square_name(Square s) {
  return {static_cast<char>('a' + file_of(s)), static_cast<char>('1' + rank_of(s))};
}

Position Position::start() {
  return *from_fen("rnbqkbnr/pppppppp/8/8/8/8/PPPPPPPP/RNBQKBNR w KQkq - 0 1");
}

Piece Position::piece_at(Square s) const {
  const std::uint8_t c = cells_[s];
  if (c == 0) return {};
  return {color_of(c), role_of(c)};
}

Square Position::king(Color c) const { return kings_[static_cast<int>(c)]; }

void Position::put(Square s, std::uint8_t code) {
  cells_[s] = code;
  by_color_[static_cast<int>(color_of(code))] |= bit(s);
  by_role_[static_cast<int>(role_of(code))] |= bit(s);
}

// Also fine on an empty square: code 0 clears bits that are not set.
void Position::remove(Square s) {
  const std::uint8_t code = cells_[s];
  cells_[s] = 0;
  by_color_[static_cast<int>(color_of(code))] &= ~bit(s);
  by_role_[static_cast<int>(role_of(code))] &= ~bit(s);
}

bool Position::attacked(Square s, Color by, Bitboard occupied) const {
  const Bitboard theirs = by_color_[static_cast<int>(by)];
  auto pieces = [&](Role r) { return theirs & by_role_[static_cast<int>(r)]; };
  // A pawn of `by` attacks s from where a pawn of the other side on s would capture.
  if (kTables.pawn_takes[static_cast<int>(opposite(by))][s] & pieces(Role::Pawn)) return true;
  if (kTables.knight_reach[s] & pieces(Role::Knight)) return true;
  if (kTables.king_reach[s] & pieces(Role::King)) return true;
  const Bitboard queens = pieces(Role::Queen);
  const Bitboard straight = pieces(Role::Rook) | queens, diagonal = pieces(Role::Bishop) | queens;
  // Tracing the rays costs more than the empty-board test that usually rules them out.
  if ((kTables.rook_lines[s] & straight) && (rook_reach(s, occupied) & straight)) return true;
  return (kTables.bishop_lines[s] & diagonal) && (bishop_reach(s, occupied) & diagonal);
}

bool Position::in_check() const { return attacked(king(turn_), opposite(turn_)); }

// Only legal moves are produced: checks and pins are found first and each piece's targets are cut to what
// keeps the king safe, so no move is tried on a copy. The order is the documented one: squares from a1 up,
// and on each square the order of the step and ray tables (a slider's rays one by one, nearest square first).
void Position::legal_moves(MoveList& out) const {
  out.clear();
  const Color us = turn_, them = opposite(turn_);
  const Bitboard own = by_color_[static_cast<int>(us)], theirs = by_color_[static_cast<int>(them)];
  const Bitboard occupied = own | theirs;
  auto pieces = [&](Role r) { return theirs & by_role_[static_cast<int>(r)]; };
  const Bitboard queens = pieces(Role::Queen);
  const Bitboard straight = pieces(Role::Rook) | queens, diagonal = pieces(Role::Bishop) | queens;
  const Square ks = king(us);

  // Knights and pawns check by standing on the right square. An enemy slider on one of the king's lines checks
  // with nothing between, and pins the piece of ours that stands alone between.
  const Bitboard stepping_checkers = (kTables.knight_reach[ks] & pieces(Role::Knight)) |
                                     (kTables.pawn_takes[static_cast<int>(us)][ks] & pieces(Role::Pawn));
  Bitboard checkers = stepping_checkers, pinned = 0;
  for (Bitboard snipers = (kTables.rook_lines[ks] & straight) | (kTables.bishop_lines[ks] & diagonal); snipers;
       snipers &= snipers - 1) {
    const int sniper = lowest(snipers);
    const Bitboard in_between = kTables.between[ks][sniper] & occupied;
    if (in_between == 0) {
      checkers |= bit(sniper);
    } else if ((in_between & (in_between - 1)) == 0 && (in_between & own)) {
      pinned |= in_between;
    }
  }
  const bool double_check = (checkers & (checkers - 1)) != 0;
  // Where a piece other than the king may go: anywhere outside check, else onto the checker or between it and
  // the king. Double check only the king can answer.
  const Bitboard evasions = checkers == 0 ? ~Bitboard{0} : kTables.between[ks][lowest(checkers)] | checkers;
  // The king's own square is left out when testing where it may go: a slider's ray goes on through it.
  const Bitboard without_king = occupied ^ bit(ks);

  const int forward = us == Color::White ? 8 : -8;
  const int start_rank = us == Color::White ? 1 : 6;
  const int last_rank = us == Color::White ? 7 : 0;
  auto add_pawn = [&](Square from, Square to, Role capture) {
    if (rank_of(to) == last_rank) {
      for (Role p : {Role::Queen, Role::Rook, Role::Bishop, Role::Knight})
        out.push_back({Move::Kind::Normal, Role::Pawn, from, to, capture, p});
    } else {
      out.push_back({Move::Kind::Normal, Role::Pawn, from, to, capture, Role::None});
    }
  };
  // En passant takes two pawns off one rank at once, which can open that rank onto the king where no pin shows
  // beforehand, and it may take a checking pawn; so it is judged on the board as it would be afterwards.
  auto en_passant_safe = [&](Square from, Square to) {
    const Square taken = square_at(file_of(to), rank_of(from));
    const Bitboard after = (occupied ^ bit(from) ^ bit(taken)) | bit(to);
    return (stepping_checkers & ~bit(taken)) == 0 && (rook_reach(ks, after) & straight) == 0 &&
           (bishop_reach(ks, after) & diagonal) == 0;
  };
  const Bitboard ep_target = ep_ >= 0 ? bit(ep_) : 0;

  for (Bitboard todo = own; todo; todo &= todo - 1) {
    const auto from = static_cast<Square>(lowest(todo));
    const Role role = role_of(cells_[from]);
    if (role == Role::King) {
      const Steps& steps = kTables.king[from];
      for (std::uint8_t i = 0; i < steps.n; ++i) {
        const Square to = steps.to[i];
        if ((own & bit(to)) || attacked(to, them, without_king)) continue;
        out.push_back({Move::Kind::Normal, Role::King, from, to, role_of(cells_[to]), Role::None});
      }
      continue;
    }
    if (double_check) continue;
    Bitboard allowed = ~own & evasions;
    if (pinned & bit(from)) allowed &= kTables.line[ks][from];  // a pinned piece stays on its king's line
    switch (role) {
      case Role::Pawn: {
        const int one = from + forward;
        if (cells_[one] == 0) {
          if (allowed & bit(one)) add_pawn(from, static_cast<Square>(one), Role::None);
          const int two = one + forward;
          if (rank_of(from) == start_rank && cells_[two] == 0 && (allowed & bit(two)))
            out.push_back({Move::Kind::Normal, Role::Pawn, from, static_cast<Square>(two), Role::None, Role::None});
        }
        // The two capture squares lie on one rank, lower file first: lowest bit first keeps that order.
        for (Bitboard takes = kTables.pawn_takes[static_cast<int>(us)][from] & ((theirs & allowed) | ep_target);
             takes; takes &= takes - 1) {
          const auto to = static_cast<Square>(lowest(takes));
          if (to != ep_) {
            add_pawn(from, to, role_of(cells_[to]));
          } else if (en_passant_safe(from, to)) {
            out.push_back({Move::Kind::EnPassant, Role::Pawn, from, to, Role::None, Role::None});
          }
        }
        break;
      }
      case Role::Knight: {
        if ((kTables.knight_reach[from] & allowed) == 0) break;
        const Steps& steps = kTables.knight[from];
        for (std::uint8_t i = 0; i < steps.n; ++i) {
          const Square to = steps.to[i];
          if (allowed & bit(to))
            out.push_back({Move::Kind::Normal, Role::Knight, from, to, role_of(cells_[to]), Role::None});
        }
        break;
      }
      default: {
        // Unrolled, each direction's way of finding its nearest square is fixed at compile time.
        const unsigned directions = role == Role::Bishop ? 0xF0 : role == Role::Rook ? 0x0F : 0xFF;
#pragma GCC unroll 8
        for (int d = 0; d < 8; ++d) {
          if (!(directions & (1u << d))) continue;
          Bitboard targets = ray_reach(from, d, occupied) & allowed;
          while (targets) {
            const auto to = static_cast<Square>(kIncreasing[d] ? lowest(targets) : highest(targets));
            targets &= ~bit(to);
            out.push_back({Move::Kind::Normal, role, from, to, role_of(cells_[to]), Role::None});
          }
        }
        break;
      }
    }
  }
  // Castling: out of check, the king on its home square, the rook on its corner, the squares between them empty
  // and the two squares the king crosses and lands on not attacked.
  if (checkers != 0) return;
  const int home = us == Color::White ? 0 : 56;
  const std::uint8_t short_right = us == Color::White ? 1 : 4, long_right = us == Color::White ? 2 : 8;
  const std::uint8_t king_code = code_of(us, Role::King), rook_code = code_of(us, Role::Rook);
  if (!(castling_ & (short_right | long_right)) || cells_[home + 4] != king_code) return;
  auto safe = [&](int s) { return !attacked(static_cast<Square>(home + s), them, occupied); };
  if ((castling_ & short_right) && cells_[home + 7] == rook_code && cells_[home + 5] == 0 && cells_[home + 6] == 0 &&
      safe(5) && safe(6))
    out.push_back({Move::Kind::Castle, Role::King, static_cast<Square>(home + 4), static_cast<Square>(home + 7),
                   Role::None, Role::None});
  if ((castling_ & long_right) && cells_[home] == rook_code && cells_[home + 1] == 0 && cells_[home + 2] == 0 &&
      cells_[home + 3] == 0 && safe(3) && safe(2))
    out.push_back({Move::Kind::Castle, Role::King, static_cast<Square>(home + 4), static_cast<Square>(home),
                   Role::None, Role::None});
}

MoveList Position::legal_moves() const {
  MoveList out;
  legal_moves(out);
  return out;
}

bool Position::is_legal(const Move& m) const {
  const MoveList moves = legal_moves();
  return std::find(moves.begin(), moves.end(), m) != moves.end();
}

Position Position::after(const Move& m) const {
  Position p = *this;
  p.play_unchecked(m);
  return p;
}

void Position::play_unchecked(const Move& m) {
  const Color us = turn_;
  const std::uint8_t mover = cells_[m.from];
  ep_ = -1;
  switch (m.kind) {
    case Move::Kind::Normal: {
      const bool capture = cells_[m.to] != 0;
      remove(m.to);
      remove(m.from);
      put(m.to, m.promotion != Role::None ? code_of(us, m.promotion) : mover);
      if (m.role == Role::King) kings_[static_cast<int>(us)] = m.to;
      if (m.role == Role::Pawn && std::abs(m.to - m.from) == 16) ep_ = (m.to + m.from) / 2;
      halfmoves_ = (capture || m.role == Role::Pawn) ? 0 : halfmoves_ + 1;
      castling_ &= kTables.castle_keep[m.from] & kTables.castle_keep[m.to];
      break;
    }
    case Move::Kind::EnPassant:
      remove(m.from);
      remove(square_at(file_of(m.to), rank_of(m.from)));
      put(m.to, mover);
      halfmoves_ = 0;
      break;
    case Move::Kind::Castle: {
      const bool short_side = file_of(m.to) > file_of(m.from);
      const int rank = rank_of(m.from);
      const std::uint8_t rook = cells_[m.to];
      remove(m.from);
      remove(m.to);
      const Square king_to = square_at(short_side ? 6 : 2, rank);
      put(king_to, mover);
      put(square_at(short_side ? 5 : 3, rank), rook);
      kings_[static_cast<int>(us)] = king_to;
      castling_ &= us == Color::White ? 0xC : 0x3;
      ++halfmoves_;
      break;
    }
  }
  if (us == Color::Black) ++fullmoves_;
  turn_ = opposite(us);
}

std::expected<Position, FenError> Position::from_fen(std::string_view fen) {
  auto unreadable = [](std::string reason) {
    return std::unexpected(FenError{FenError::Kind::Unreadable, std::move(reason)});
  };
  const auto fields = split_fields(fen);
  if (fields.size() != 4 && fields.size() != 6) return unreadable("expected 4 or 6 fields");
  Position p;
  int rank = 7, file = 0;
  bool after_digit = false;
  for (char c : fields[0]) {
    const bool digit = c >= '1' && c <= '8';
    // A run of empty squares is one digit: "44" is not a way of writing "8".
    if (digit && after_digit) return unreadable("invalid board");
    after_digit = digit;
    if (c == '/') {
      if (file != 8 || rank == 0) return unreadable("invalid board");
      --rank;
      file = 0;
    } else if (digit) {
      file += c - '0';
      if (file > 8) return unreadable("invalid board");
    } else {
      const bool white = c >= 'A' && c <= 'Z';
      const Role role = role_from_letter(white ? c : static_cast<char>(c - 'a' + 'A'));
      if (role == Role::None || file > 7) return unreadable("invalid board");
      p.put(square_at(file, rank), code_of(white ? Color::White : Color::Black, role));
      ++file;
    }
  }
  if (rank != 0 || file != 8) return unreadable("invalid board");
  if (fields[1] == "w") {
    p.turn_ = Color::White;
  } else if (fields[1] == "b") {
    p.turn_ = Color::Black;
  } else {
    return unreadable("invalid side to move");
  }
  if (fields[2] != "-") {
    for (char c : fields[2]) {
      const auto bit = std::string_view("KQkq").find(c);
      if (bit == std::string_view::npos || (p.castling_ & (1u << bit))) return unreadable("invalid castling field");
      p.castling_ |= static_cast<std::uint8_t>(1u << bit);
    }
  }
  if (fields[3] != "-") {
    const auto ep = fields[3];
    if (ep.size() != 2 || !is_file(ep[0]) || (ep[1] != '3' && ep[1] != '6'))
      return unreadable("invalid en passant field");
    p.ep_ = square_at(ep[0] - 'a', ep[1] - '1');
  }
  if (fields.size() == 6) {
    if (!read_count(fields[4], p.halfmoves_)) return unreadable("invalid halfmove clock");
    if (!read_count(fields[5], p.fullmoves_) || p.fullmoves_ == 0) return unreadable("invalid fullmove number");
  }
  if (auto ok = p.validate(); !ok)
    return std::unexpected(FenError{FenError::Kind::InvalidPosition, std::move(ok.error())});
  return p;
}

std::expected<void, std::string> Position::validate() {
  int kings[2] = {0, 0};
  for (int s = 0; s < 64; ++s) {
    const std::uint8_t c = cells_[s];
    if (c == 0) continue;
    if (role_of(c) == Role::King) {
      ++kings[static_cast<int>(color_of(c))];
      kings_[static_cast<int>(color_of(c))] = static_cast<Square>(s);
    }
    if (role_of(c) == Role::Pawn && (rank_of(static_cast<Square>(s)) == 0 || rank_of(static_cast<Square>(s)) == 7))
      return std::unexpected("pawns on the first or last rank");
  }
  if (kings[0] == 0 || kings[1] == 0) return std::unexpected("a side has no king");
  if (kings[0] > 1 || kings[1] > 1) return std::unexpected("a side has more than one king");
  if (attacked(king(opposite(turn_)), turn_)) return std::unexpected("the side not to move is in check");
  struct Right {
    std::uint8_t bit;
    Color color;
    Square king, rook;
  };
  constexpr Right rights[] = {{1, Color::White, 4, 7}, {2, Color::White, 4, 0}, {4, Color::Black, 60, 63},
                              {8, Color::Black, 60, 56}};
  for (const Right& r : rights) {
    if (!(castling_ & r.bit)) continue;
    if (cells_[r.king] != code_of(r.color, Role::King) || cells_[r.rook] != code_of(r.color, Role::Rook))
      return std::unexpected("castling rights without king and rook on their squares");
  }
  if (ep_ >= 0) {
    // White to move: the target is on the sixth rank, a black pawn stands in front of it and its origin is empty.
    const int expected_rank = turn_ == Color::White ? 5 : 2;
    const int step = turn_ == Color::White ? 8 : -8;
    const bool fits = rank_of(static_cast<Square>(ep_)) == expected_rank && cells_[ep_] == 0 &&
                      cells_[ep_ + step] == 0 && cells_[ep_ - step] == code_of(opposite(turn_), Role::Pawn);
    if (!fits) return std::unexpected("en passant square does not fit the board");
  }
  return {};
}

std::expected<San, SanError> parse_san(std::string_view text) {
  auto bad = [] { return std::unexpected(SanError{SanError::Kind::Unreadable, "not a move in standard notation"}); };
  std::string_view t = text;
  if (!t.empty() && (t.back() == '+' || t.back() == '#')) t.remove_suffix(1);
  San san;
  if (t == "O-O" || t == "0-0") {
    san.kind = San::Kind::CastleShort;
    return san;
  }
  if (t == "O-O-O" || t == "0-0-0") {
    san.kind = San::Kind::CastleLong;
    return san;
  }
  if (t.empty()) return bad();
  if (const Role r = role_from_letter(t.front()); r != Role::None && r != Role::Pawn) {
    san.role = r;
    t.remove_prefix(1);
  }
  if (san.role == Role::Pawn && !t.empty()) {
    if (const Role promo = role_from_letter(t.back());
        promo != Role::None && promo != Role::Pawn && promo != Role::King) {
      san.promotion = promo;
      t.remove_suffix(1);
      if (!t.empty() && t.back() == '=') t.remove_suffix(1);
    }
  }
  if (t.size() < 2 || !is_file(t[t.size() - 2]) || !is_rank(t.back())) return bad();
  san.to = square_at(t[t.size() - 2] - 'a', t.back() - '1');
  t.remove_suffix(2);
  if (!t.empty() && is_file(t.front())) {
    san.file = t.front() - 'a';
    t.remove_prefix(1);
  }
  if (!t.empty() && is_rank(t.front())) {
    san.rank = t.front() - '1';
    t.remove_prefix(1);
  }
  if (!t.empty() && t.front() == 'x') {
    san.capture = true;
    t.remove_prefix(1);
  }
  if (!t.empty()) return bad();
  return san;
}

std::expected<Move, SanError> Position::resolve(const San& san) const {
  const MoveList moves = legal_moves();
  const Move* found = nullptr;
  int matches = 0;
  for (const Move& m : moves) {
    bool ok;
    if (san.kind != San::Kind::Normal) {
      ok = m.kind == Move::Kind::Castle &&
           (san.kind == San::Kind::CastleShort) == (file_of(m.to) > file_of(m.from));
    } else {
      ok = m.kind != Move::Kind::Castle && m.role == san.role && m.to == san.to &&
           (san.file < 0 || file_of(m.from) == san.file) && (san.rank < 0 || rank_of(m.from) == san.rank) &&
           m.promotion == san.promotion;
    }
    if (ok) {
      found = &m;
      ++matches;
    }
  }
  if (matches == 0) return std::unexpected(SanError{SanError::Kind::NoMatch, "no legal move matches"});
  if (matches > 1) return std::unexpected(SanError{SanError::Kind::Ambiguous, "more than one legal move matches"});
  return *found;
}

std::string Position::to_san(const Move& m) const {
  std::string out;
  if (m.kind == Move::Kind::Castle) {
    out = file_of(m.to) > file_of(m.from) ? "O-O" : "O-O-O";
  } else if (m.role == Role::Pawn) {
    if (m.is_capture()) {
      out += static_cast<char>('a' + file_of(m.from));
      out += 'x';
    }
    out += square_name(m.to);
    if (m.promotion != Role::None) {
      out += '=';
      out += kRoleLetters[static_cast<int>(m.promotion)];
    }
  } else {
    out += kRoleLetters[static_cast<int>(m.role)];
    bool others = false, same_file = false, same_rank = false;
    for (const Move& o : legal_moves()) {
      if (o.kind == Move::Kind::Castle || o.role != m.role || o.to != m.to || o.from == m.from) continue;
      others = true;
      same_file = same_file || file_of(o.from) == file_of(m.from);
      same_rank = same_rank || rank_of(o.from) == rank_of(m.from);
    }
    if (others) {
      if (!same_file) {
        out += static_cast<char>('a' + file_of(m.from));
      } else if (!same_rank) {
        out += static_cast<char>('1' + rank_of(m.from));
      } else {
        out += square_name(m.from);
      }
    }
    if (m.is_capture()) out += 'x';
    out += square_name(m.to);
  }
  const Position next = after(m);
  if (next.in_check()) out += next.legal_moves().empty() ? '#' : '+';
  return out;
}

namespace {

// The last ply's positions, by far the most, share one list: a list made afresh clears its whole buffer, a
// cost felt at every node.
std::uint64_t perft_with(const Position& pos, unsigned depth, MoveList& last_ply) {
  if (depth == 1) {
    pos.legal_moves(last_ply);
    return last_ply.size();
  }
  MoveList moves;
  pos.legal_moves(moves);
  std::uint64_t n = 0;
  for (const Move& m : moves) n += perft_with(pos.after(m), depth - 1, last_ply);
  return n;
}

}  // namespace

std::uint64_t perft(const Position& pos, unsigned depth) {
  if (depth == 0) return 1;
  MoveList last_ply;
  return perft_with(pos, depth, last_ply);
}

}  // namespace ostrel::chess
