#pragma once
// Paths made from UTF-8 text. Windows paths are UTF-16 inside, and the standard library there does not read a
// plain char string as UTF-8, so every text that names a path goes through here (path.string() gives UTF-8
// back on both systems).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel::platform {

// UTF-16 units of text written as path_bytes_of writes a name (below): UTF-8, where a lone surrogate may stand as
// the three bytes it would take (WTF-8). Nothing for anything else: bytes that are no such text, or a pair of
// surrogates written as two of those (a pair is one character, written in four bytes).
inline std::optional<std::u16string> path_units_of(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  bool after_lead = false;  // the last unit written was a lone lead surrogate
  for (std::size_t i = 0; i < bytes.size();) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    std::size_t n = 0;
    char32_t c = 0;
    char32_t min = 0;
    if (b0 < 0x80) {
      n = 1, c = b0;
    } else if (b0 >= 0xC2 && b0 < 0xE0) {
      n = 2, c = b0 & 0x1F, min = 0x80;
    } else if (b0 >= 0xE0 && b0 < 0xF0) {
      n = 3, c = b0 & 0x0F, min = 0x800;
    } else if (b0 >= 0xF0 && b0 < 0xF5) {
      n = 4, c = b0 & 0x07, min = 0x10000;
    } else {
      return std::nullopt;
    }
    if (i + n > bytes.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      const auto b = static_cast<unsigned char>(bytes[i + k]);
      if ((b & 0xC0) != 0x80) return std::nullopt;
      c = (c << 6) | (b & 0x3F);
    }
    if (c < min || c > 0x10FFFF) return std::nullopt;
    i += n;
    const bool lead = c >= 0xD800 && c < 0xDC00;
    const bool trail = c >= 0xDC00 && c < 0xE000;
    if (trail && after_lead) return std::nullopt;
    after_lead = lead;
    if (c >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(c);
    }
  }
  return out;
}

// A path from the program's text. Where paths are UTF-16 (Windows) a name that path_bytes gave (a lone surrogate
// in WTF-8 included) comes back as the same units, so it names the same file again.
inline std::filesystem::path utf8_path(std::string_view text) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    if (auto units = path_units_of(text)) return std::filesystem::path(std::wstring(units->begin(), units->end()));
  }
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

// A path's name as bytes: the system's own bytes where names are bytes (Linux), else its UTF-16 as UTF-8 with a
// lone surrogate written as the three bytes it would take (WTF-8), so that such a name, like an invalid byte name
// on Linux, reads as invalid UTF-8 and is never silently changed.
template <class Units>
std::string path_bytes_of(const Units& units) {
  if constexpr (std::is_same_v<typename Units::value_type, char>) {
    return units;
  } else {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
      char32_t c = static_cast<char16_t>(units[i]);
      if (c >= 0xD800 && c < 0xDC00 && i + 1 < units.size()) {
        const char32_t low = static_cast<char16_t>(units[i + 1]);
        if (low >= 0xDC00 && low < 0xE000) {
          c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
          ++i;
        }
      }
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
    return out;
  }
}
inline std::string path_bytes(const std::filesystem::path& path) { return path_bytes_of(path.native()); }

}  // namespace ostrel::platform
