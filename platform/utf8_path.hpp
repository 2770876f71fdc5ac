#pragma once
// Paths made from UTF-8 text. Windows paths are UTF-16 inside, and the standard library there does not read a
// plain char string as UTF-8, so every text that names a path goes through here (path.string() gives UTF-8
// back on both systems).
#include <filesystem>
#include <string>
#include <string_view>
#include <type_traits>

namespace ostrel::platform {

inline std::filesystem::path utf8_path(std::string_view text) {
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
