#include "core/text.hpp"

#include <algorithm>

#include "platform/utf8.hpp"

// Full Unicode lower-casing: ICU on Linux, the system's own mapping on Windows.
#ifdef _WIN32
#include <windows.h>
#else
#include <unicode/ustring.h>
#endif

namespace ostrel::text {

namespace {

// Decodes one code point at `i`; invalid bytes decode as themselves and advance one byte.
char32_t decode(std::string_view s, std::size_t& i) {
  const auto seq = utf8::next(s, i);
  if (seq.length != 0) {
    i += seq.length;
    return seq.code;
  }
  return 0xFFFD0000u | static_cast<unsigned char>(s[i++]);  // marker: raw byte
}

void encode(std::string& out, char32_t c) {
  if ((c & 0xFFFF0000u) == 0xFFFD0000u) {
    out.push_back(static_cast<char>(c & 0xFF));
  } else {
    utf8::append(out, c);
  }
}

char32_t upper(char32_t c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149) {
    // Latin Extended-A pairs: even upper, odd lower, except the 0x139..0x148 and 0x179..0x17E runs.
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 0) ? c - 1 : c;
    return (c % 2 == 1) ? c - 1 : c;
  }
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}

char32_t lower(char32_t c) {
  if (c >= 'A' && c <= 'Z') return c + 32;
  if ((c >= 0xC0 && c <= 0xDE && c != 0xD7)) return c + 32;
  if (c >= 0x100 && c <= 0x17F && c != 0x130 && c != 0x131 && c != 0x138 && c != 0x149) {
    if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c % 2 == 1) ? c + 1 : c;
    return (c % 2 == 0) ? c + 1 : c;
  }
  if (c >= 0x391 && c <= 0x3A9 && c != 0x3A2) return c + 32;
  if (c >= 0x410 && c <= 0x42F) return c + 32;
  if (c >= 0x400 && c <= 0x40F) return c + 80;
  return c;
}

template <class F>
std::string map(std::string_view s, F f) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) encode(out, f(decode(s, i)));
  return out;
}

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of its maximal invalid part.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const auto seq = utf8::next(s, i);
  bad = seq.length != 0 ? 1 : seq.bad;
  return seq.length;
}

// Invalid sequences become U+FFFD, one per maximal invalid part.
std::string utf8_lossy_impl(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  for (std::size_t i = 0; i < s.size();) {
    std::size_t bad = 1;
    if (const std::size_t n = utf8_sequence(s, i, bad); n != 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\uFFFD";
      i += bad;
    }
  }
  return out;
}

}  // namespace

bool is_unicode_space(char32_t c) {
  switch (c) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

bool is_blank(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (!is_unicode_space(decode(s, i))) return false;
  }
  return true;
}

std::string trim(std::string_view s) {
  std::size_t start = 0, end = s.size();
  // Leading.
  for (std::size_t i = 0; i < s.size();) {
    std::size_t at = i;
    if (!is_unicode_space(decode(s, i))) {
      start = at;
      break;
    }
    start = i;
  }
  // Trailing: scan forward remembering the end of the last non-space character.
  std::size_t last_end = start;
  for (std::size_t i = start; i < s.size();) {
    if (!is_unicode_space(decode(s, i))) last_end = i;
  }
  end = last_end;
  return std::string(s.substr(start, end - start));
}

std::string to_upper(std::string_view s) { return map(s, upper); }
std::string to_lower(std::string_view s) { return map(s, lower); }

std::string_view char_prefix(std::string_view s, std::size_t max_chars) {
  std::size_t i = 0;
  // Bytes that are no character count as one each maximal part, as the one replacement they would show as: a
  // run of stray continuation bytes is cut like any other text.
  for (std::size_t seen = 0; i < s.size() && seen < max_chars; ++seen) {
    const auto at = utf8::next(s, i);
    i += at.length != 0 ? at.length : at.bad;
  }
  return s.substr(0, i);
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n) {
    const auto at = utf8::next(s, i);
    i += at.length != 0 ? at.length : at.bad;
  }
  return n;
}

std::string_view char_suffix(std::string_view s, std::size_t max_chars) {
  const std::size_t total = char_count(s);
  if (total <= max_chars) return s;
  return s.substr(char_prefix(s, total - max_chars).size());
}

#ifdef _WIN32
std::string to_lower_full(std::string_view s) {
  const std::u16string in = to_utf16(s);
  if (in.empty()) return std::string();
  const auto* from = reinterpret_cast<const wchar_t*>(in.data());
  const int units = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING, from,
                                  static_cast<int>(in.size()), nullptr, 0, nullptr, nullptr, 0);
  if (units <= 0) return to_lower(s);
  std::u16string out(static_cast<std::size_t>(units), u'\0');
  if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_LOWERCASE | LCMAP_LINGUISTIC_CASING, from, static_cast<int>(in.size()),
                    reinterpret_cast<wchar_t*>(out.data()), units, nullptr, nullptr, 0) != units)
    return to_lower(s);
  return from_utf16(out).value_or(std::string());
}
#else
std::string to_lower_full(std::string_view s) {
  const std::u16string in = to_utf16(s);
  std::u16string out(in.size() + 8, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t n = u_strToLower(reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()),
                                   reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()), "",
                                   &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(n), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return to_lower(s);
    out.resize(static_cast<std::size_t>(n));
    return from_utf16(out).value_or(std::string());
  }
  return to_lower(s);
}
#endif

std::string_view utf8_prefix(std::string_view s, std::size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

namespace {

// Bytes the JSON writer spends on one byte of valid UTF-8 text.
std::size_t escaped_width(unsigned char c) {
  switch (c) {
    case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t': return 2;
    default: return c < 0x20 ? 6 : 1;
  }
}

}  // namespace

std::size_t json_escaped_size(std::string_view s) {
  std::size_t n = 0;
  for (char c : s) n += escaped_width(static_cast<unsigned char>(c));
  return n;
}

std::string_view json_escaped_prefix(std::string_view s, std::size_t max_bytes) {
  std::size_t used = 0;
  std::size_t end = 0;
  while (end < s.size()) {
    used += escaped_width(static_cast<unsigned char>(s[end]));
    if (used > max_bytes) break;
    ++end;
  }
  return utf8_prefix(s, end);
}

std::optional<std::size_t> first_invalid_utf8(std::string_view s) {
  // The shortest form of each scalar value only: no overlong forms, surrogates or values above U+10FFFF.
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t n = utf8::next(s, i).length;
    if (n == 0) return i;
    i += n;
  }
  return std::nullopt;
}

bool is_valid_utf8(std::string_view s) { return !first_invalid_utf8(s); }

std::u16string to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // One U+FFFD per maximal invalid part: a cut-off character is one replacement, not one per byte.
    const auto seq = utf8::next(s, i);
    utf8::append_units(out, seq.length != 0 ? seq.code : U'\uFFFD');
    i += seq.length != 0 ? seq.length : seq.bad;
  }
  return out;
}

std::string from_utf16_lossy(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size();) {
    const char32_t c = utf8::next_unit(units, i);
    utf8::append(out, utf8::is_surrogate(c) ? U'\uFFFD' : c);
  }
  return out;
}

std::optional<std::string> from_utf16(std::u16string_view units) {
  std::string out;
  out.reserve(units.size());
  for (std::size_t i = 0; i < units.size();) {
    const char32_t c = utf8::next_unit(units, i);
    if (utf8::is_surrogate(c)) return std::nullopt;
    utf8::append(out, c);
  }
  return out;
}

std::string utf8_lossy(std::string_view s) { return is_valid_utf8(s) ? std::string(s) : utf8_lossy_impl(s); }

std::string without_controls(std::string_view s, std::string_view kept) {
  auto control = [&](unsigned char c) {
    return (c < 0x20 || c == 0x7F) && kept.find(static_cast<char>(c)) == std::string_view::npos;
  };
  // Plain printable ASCII, the usual case, is copied as it is.
  if (std::ranges::none_of(s, [&](char c) { return control(static_cast<unsigned char>(c)) || (c & 0x80) != 0; }))
    return std::string(s);
  const std::string valid = utf8_lossy(s);
  std::string out;
  out.reserve(valid.size());
  for (std::size_t i = 0; i < valid.size(); ++i) {
    const auto c = static_cast<unsigned char>(valid[i]);
    if (control(c)) continue;
    // U+0080 to U+009F are 0xC2 0x80 to 0xC2 0x9F in UTF-8.
    if (c == 0xC2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9F) {
      ++i;
      continue;
    }
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace ostrel::text
