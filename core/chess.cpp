#include "core/chess.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace ostrel::chess {
namespace {

constexpr std::uint8_t code_of(Color c, Role r) {
  return static_cast<std::uint8_t>(static_cast<int>(r) | (static_cast<int>(c) << 3));
}
constexpr Role role_of(std::uint8_t code) { return static_cast<Role>(code & 7); }
constexpr Color color_of(std::uint8_t code) { return static_cast<Color>(code >> 3); }

// Directions as file and rank steps: the four rook lines first, then the four diagonals.
constexpr int kDirFile[8] = {0, 0, 1, -1, 1, -1, 1, -1};
constexpr int kDirRank[8] = {1, -1, 0, 0, 1, 1, -1, -1};
constexpr int kKnightFile[8] = {1, 2, 2, 1, -1, -2, -2, -1};
constexpr int kKnightRank[8] = {2, 1, -1, -2, -2, -1, 1, 2};

struct Steps {
  std::array<Square, 8> to{};
  std::uint8_t n = 0;
};
struct Ray {
  std::array<Square, 7> to{};
  std::uint8_t n = 0;
};

struct Tables {
  std::array<std::array<Ray, 8>, 64> rays{};
  std::array<Steps, 64> knight{};
  std::array<Steps, 64> king{};
  // Same rank, file or diagonal: only a piece on such a line can be pinned to a king.
  std::array<std::array<bool, 64>, 64> aligned{};
  std::array<std::uint8_t, 64> castle_keep{};
};

Tables make_tables() {
  Tables t;
  auto on_board = [](int f, int r) { return f >= 0 && f < 8 && r >= 0 && r < 8; };
  for (int s = 0; s < 64; ++s) {
    const int f = s % 8, r = s / 8;
    for (int d = 0; d < 8; ++d) {
      Ray& ray = t.rays[s][d];
      for (int k = 1; on_board(f + kDirFile[d] * k, r + kDirRank[d] * k); ++k) {
        const Square to = square_at(f + kDirFile[d] * k, r + kDirRank[d] * k);
        ray.to[ray.n++] = to;
        t.aligned[s][to] = true;
      }
      if (on_board(f + kKnightFile[d], r + kKnightRank[d]))
        t.knight[s].to[t.knight[s].n++] = square_at(f + kKnightFile[d], r + kKnightRank[d]);
      if (on_board(f + kDirFile[d], r + kDirRank[d]))
        t.king[s].to[t.king[s].n++] = square_at(f + kDirFile[d], r + kDirRank[d]);
    }
    t.castle_keep[s] = 0xF;
  }
  t.castle_keep[0] = static_cast<std::uint8_t>(~2 & 0xF);
  t.castle_keep[7] = static_cast<std::uint8_t>(~1 & 0xF);
  t.castle_keep[4] = static_cast<std::uint8_t>(~3 & 0xF);
  t.castle_keep[56] = static_cast<std::uint8_t>(~8 & 0xF);
  t.castle_keep[63] = static_cast<std::uint8_t>(~4 & 0xF);
  t.castle_keep[60] = static_cast<std::uint8_t>(~12 & 0xF);
  return t;
}

const Tables& tables() {
  static const Tables t = make_tables();
  return t;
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

bool Position::attacked(Square s, Color by) const {
  const Tables& t = tables();
  const int f = file_of(s), r = rank_of(s);
  // A pawn of `by` attacks from one rank behind s, seen from its own side.
  const int pr = by == Color::White ? r - 1 : r + 1;
  if (pr >= 0 && pr < 8) {
    const std::uint8_t pawn = code_of(by, Role::Pawn);
    if (f > 0 && cells_[square_at(f - 1, pr)] == pawn) return true;
    if (f < 7 && cells_[square_at(f + 1, pr)] == pawn) return true;
  }
  const std::uint8_t knight = code_of(by, Role::Knight), king = code_of(by, Role::King);
  for (std::uint8_t i = 0; i < t.knight[s].n; ++i)
    if (cells_[t.knight[s].to[i]] == knight) return true;
  for (std::uint8_t i = 0; i < t.king[s].n; ++i)
    if (cells_[t.king[s].to[i]] == king) return true;
  const std::uint8_t queen = code_of(by, Role::Queen);
  for (int d = 0; d < 8; ++d) {
    const std::uint8_t slider = code_of(by, d < 4 ? Role::Rook : Role::Bishop);
    const Ray& ray = t.rays[s][d];
    for (std::uint8_t i = 0; i < ray.n; ++i) {
      const std::uint8_t c = cells_[ray.to[i]];
      if (c == 0) continue;
      if (c == slider || c == queen) return true;
      break;
    }
  }
  return false;
}

bool Position::in_check() const { return attacked(king(turn_), opposite(turn_)); }

void Position::pseudo_moves(MoveList& out) const {
  const Tables& t = tables();
  const Color us = turn_;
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
  for (int s = 0; s < 64; ++s) {
    const std::uint8_t c = cells_[s];
    if (c == 0 || color_of(c) != us) continue;
    const Role role = role_of(c);
    const auto from = static_cast<Square>(s);
    switch (role) {
      case Role::Pawn: {
        const int one = s + forward;
        if (cells_[one] == 0) {
          add_pawn(from, static_cast<Square>(one), Role::None);
          const int two = one + forward;
          if (rank_of(from) == start_rank && cells_[two] == 0)
            out.push_back({Move::Kind::Normal, Role::Pawn, from, static_cast<Square>(two), Role::None, Role::None});
        }
        for (int df : {-1, 1}) {
          const int f = file_of(from) + df;
          if (f < 0 || f > 7) continue;
          const auto to = static_cast<Square>(one + df);
          const std::uint8_t target = cells_[to];
          if (target != 0 && color_of(target) != us) {
            add_pawn(from, to, role_of(target));
          } else if (target == 0 && ep_ == to) {
            out.push_back({Move::Kind::EnPassant, Role::Pawn, from, to, Role::None, Role::None});
          }
        }
        break;
      }
      case Role::Knight:
      case Role::King: {
        const Steps& steps = role == Role::Knight ? t.knight[s] : t.king[s];
        for (std::uint8_t i = 0; i < steps.n; ++i) {
          const std::uint8_t target = cells_[steps.to[i]];
          if (target == 0 || color_of(target) != us)
            out.push_back({Move::Kind::Normal, role, from, steps.to[i], role_of(target), Role::None});
        }
        break;
      }
      default: {
        const int first = role == Role::Bishop ? 4 : 0;
        const int last = role == Role::Rook ? 4 : 8;
        for (int d = first; d < last; ++d) {
          const Ray& ray = t.rays[s][d];
          for (std::uint8_t i = 0; i < ray.n; ++i) {
            const std::uint8_t target = cells_[ray.to[i]];
            if (target != 0 && color_of(target) == us) break;
            out.push_back({Move::Kind::Normal, role, from, ray.to[i], role_of(target), Role::None});
            if (target != 0) break;
          }
        }
        break;
      }
    }
  }
  // Castling: the king on its home square, the rook on its corner and the squares between them empty.
  const int home = us == Color::White ? 0 : 56;
  const std::uint8_t short_right = us == Color::White ? 1 : 4, long_right = us == Color::White ? 2 : 8;
  const std::uint8_t king_code = code_of(us, Role::King), rook_code = code_of(us, Role::Rook);
  if (cells_[home + 4] == king_code) {
    if ((castling_ & short_right) && cells_[home + 7] == rook_code && cells_[home + 5] == 0 && cells_[home + 6] == 0)
      out.push_back({Move::Kind::Castle, Role::King, static_cast<Square>(home + 4), static_cast<Square>(home + 7),
                     Role::None, Role::None});
    if ((castling_ & long_right) && cells_[home] == rook_code && cells_[home + 1] == 0 && cells_[home + 2] == 0 &&
        cells_[home + 3] == 0)
      out.push_back({Move::Kind::Castle, Role::King, static_cast<Square>(home + 4), static_cast<Square>(home),
                     Role::None, Role::None});
  }
}

void Position::legal_moves(MoveList& out) const {
  const Tables& t = tables();
  MoveList pseudo;
  pseudo_moves(pseudo);
  out.clear();
  const Color us = turn_, them = opposite(turn_);
  const Square ks = king(us);
  const bool check = attacked(ks, them);
  for (const Move& m : pseudo) {
    if (m.kind == Move::Kind::Castle) {
      if (check) continue;
      const bool short_side = file_of(m.to) > file_of(m.from);
      const int rank = rank_of(m.from);
      const int pass = short_side ? 5 : 3, dest = short_side ? 6 : 2;
      if (attacked(square_at(pass, rank), them) || attacked(square_at(dest, rank), them)) continue;
      out.push_back(m);
      continue;
    }
    // A move that cannot uncover the king and does not move it needs no trial.
    if (!check && m.role != Role::King && m.kind != Move::Kind::EnPassant && !t.aligned[ks][m.from]) {
      out.push_back(m);
      continue;
    }
    Position trial = *this;
    trial.play_unchecked(m);
    if (!trial.attacked(trial.king(us), them)) out.push_back(m);
  }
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
  const Tables& t = tables();
  const Color us = turn_;
  const std::uint8_t mover = cells_[m.from];
  ep_ = -1;
  switch (m.kind) {
    case Move::Kind::Normal: {
      const bool capture = cells_[m.to] != 0;
      cells_[m.to] = m.promotion != Role::None ? code_of(us, m.promotion) : mover;
      cells_[m.from] = 0;
      if (m.role == Role::King) kings_[static_cast<int>(us)] = m.to;
      if (m.role == Role::Pawn && std::abs(m.to - m.from) == 16) ep_ = (m.to + m.from) / 2;
      halfmoves_ = (capture || m.role == Role::Pawn) ? 0 : halfmoves_ + 1;
      castling_ &= t.castle_keep[m.from] & t.castle_keep[m.to];
      break;
    }
    case Move::Kind::EnPassant:
      cells_[m.to] = mover;
      cells_[m.from] = 0;
      cells_[square_at(file_of(m.to), rank_of(m.from))] = 0;
      halfmoves_ = 0;
      break;
    case Move::Kind::Castle: {
      const bool short_side = file_of(m.to) > file_of(m.from);
      const int rank = rank_of(m.from);
      const std::uint8_t rook = cells_[m.to];
      cells_[m.from] = 0;
      cells_[m.to] = 0;
      const Square king_to = square_at(short_side ? 6 : 2, rank);
      cells_[king_to] = mover;
      cells_[square_at(short_side ? 5 : 3, rank)] = rook;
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
  for (char c : fields[0]) {
    if (c == '/') {
      if (file != 8 || rank == 0) return unreadable("invalid board");
      --rank;
      file = 0;
    } else if (c >= '1' && c <= '8') {
      file += c - '0';
      if (file > 8) return unreadable("invalid board");
    } else {
      const bool white = c >= 'A' && c <= 'Z';
      const Role role = role_from_letter(white ? c : static_cast<char>(c - 'a' + 'A'));
      if (role == Role::None || file > 7) return unreadable("invalid board");
      p.cells_[square_at(file, rank)] = code_of(white ? Color::White : Color::Black, role);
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

std::uint64_t perft(const Position& pos, unsigned depth) {
  if (depth == 0) return 1;
  MoveList moves;
  pos.legal_moves(moves);
  if (depth == 1) return moves.size();
  std::uint64_t n = 0;
  for (const Move& m : moves) n += perft(pos.after(m), depth - 1);
  return n;
}

}  // namespace ostrel::chess
