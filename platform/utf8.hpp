#pragma once
// The one reading and writing of UTF-8 that the program's text and its paths share: which bytes make a character,
// and the bytes a character takes.
#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::utf8 {

// One character read at a place in a text.
struct Sequence {
  char32_t code = 0;
  // The bytes it took; 0 when the bytes there are no character.
  std::size_t length = 0;
  // For no character: the length of the maximal invalid part there (at least 1), which is one replacement.
  std::size_t bad = 0;
};

// The character at `i` (i < s.size()), in its shortest form only. With `surrogates`, a lone surrogate written
// as the three bytes it would take (WTF-8) counts as a character; otherwise those bytes are invalid.
constexpr Sequence next(std::string_view s, std::size_t i, bool surrogates = false) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1, 0};
  std::size_t len = 0;
  char32_t c = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the second byte's range: the rest of the table of well-formed bytes
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED && !surrogates) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {0, 0, 1};
  }
  for (std::size_t k = 1; k < len; ++k) {
    if (i + k >= s.size()) return {0, 0, k};
    const unsigned char b = byte(i + k);
    const bool ok = k == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {0, 0, k};
    c = (c << 6) | (b & 0x3F);
  }
  return {c, len, 0};
}

constexpr bool is_surrogate(char32_t c) { return c >= 0xD800 && c <= 0xDFFF; }

// The bytes of one code point (a lone surrogate as its three bytes, WTF-8).
inline void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// The UTF-16 units of one code point.
template <class Units>
void append_units(Units& out, char32_t c) {
  using Unit = typename Units::value_type;
  if (c < 0x10000) {
    out += static_cast<Unit>(c);
  } else {
    out += static_cast<Unit>(0xD800 + ((c - 0x10000) >> 10));
    out += static_cast<Unit>(0xDC00 + ((c - 0x10000) & 0x3FF));
  }
}

// The code point of the UTF-16 units at `i`, advancing past them: a pair is one character; a lone surrogate
// comes back as itself, for the caller to refuse, replace or keep.
template <class Units>
char32_t next_unit(const Units& units, std::size_t& i) {
  char32_t c = static_cast<char16_t>(units[i++]);
  if (c >= 0xD800 && c <= 0xDBFF && i < units.size()) {
    const char32_t low = static_cast<char16_t>(units[i]);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++i;
      c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return c;
}

}  // namespace ostrel::utf8
