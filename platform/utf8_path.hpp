#pragma once
// Paths made from UTF-8 text. Windows paths are UTF-16 inside, and the standard library there does not read a
// plain char string as UTF-8, so every text that names a path goes through here (path.string() gives UTF-8
// back on both systems).
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/utf8.hpp"

namespace ostrel::platform {

// UTF-16 units of text written as path_bytes_of writes a name (below): UTF-8, where a lone surrogate may stand as
// the three bytes it would take (WTF-8). Nothing for anything else: bytes that are no such text, or a pair of
// surrogates written as two of those (a pair is one character, written in four bytes).
inline std::optional<std::u16string> path_units_of(std::string_view bytes) {
  std::u16string out;
  out.reserve(bytes.size());
  bool after_lead = false;  // the last unit written was a lone lead surrogate
  for (std::size_t i = 0; i < bytes.size();) {
    const auto seq = utf8::next(bytes, i, /*surrogates=*/true);
    if (seq.length == 0) return std::nullopt;
    i += seq.length;
    const bool lead = seq.code >= 0xD800 && seq.code < 0xDC00;
    const bool trail = seq.code >= 0xDC00 && seq.code < 0xE000;
    if (trail && after_lead) return std::nullopt;
    after_lead = lead;
    utf8::append_units(out, seq.code);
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
    for (std::size_t i = 0; i < units.size();) utf8::append(out, utf8::next_unit(units, i));
    return out;
  }
}
inline std::string path_bytes(const std::filesystem::path& path) { return path_bytes_of(path.native()); }

}  // namespace ostrel::platform
