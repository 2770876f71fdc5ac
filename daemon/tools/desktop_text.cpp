#include "daemon/tools/desktop_text.hpp"

#include <string_view>
#include <type_traits>

#include <fmt/format.h>

#include "core/text.hpp"
#include "platform/platform.hpp"
#include "platform/utf8_path.hpp"

namespace ostrel::actuator {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string utf8_lossy(std::u16string_view units) { return text::from_utf16_lossy(units); }

std::string path_text(const std::filesystem::path& path) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t>) {
    // From the units themselves: a lone surrogate is one character that is no text, one U+FFFD, where its WTF-8
    // bytes would read as three.
    const auto& units = path.native();
    return text::from_utf16_lossy(std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()));
  } else {
    return text::utf8_lossy(platform::path_bytes(path));
  }
}

std::string debug_text(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\t': out += "\\t"; continue;
      case '\r': out += "\\r"; continue;
      case '\n': out += "\\n"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\u{{{:x}}}", c);
    } else if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      // The C1 control characters, U+0080 to U+009F.
      out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(s[i + 1]));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string system_error_text(std::uint32_t win32_code) {
  return platform::describe_error(platform::hresult_from_win32(win32_code));
}

std::string os_error_text(std::uint32_t win32_code) {
  auto texts = platform::errors();
  auto message = texts ? texts->message(platform::hresult_from_win32(win32_code)) : std::string();
  if (message.empty()) message = "Unknown error";
  return fmt::format("{} (os error {})", message, win32_code);
}

std::string io_error_text(const std::error_code& ec) { return fmt::format("{} (os error {})", ec.message(), ec.value()); }

std::string_view shown_title(std::string_view title) { return text::char_prefix(title, kShownTitleChars); }

}  // namespace ostrel::actuator
