#pragma once
// Every conversion between the program's UTF-8 and the system's UTF-16 on Windows, each with its choice of what
// becomes of what is not valid text.
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform::win32 {

enum class Utf {
  // Refused: nothing comes back (a name that must be exact, such as a mutex's).
  Strict,
  // Each invalid part becomes U+FFFD, and the rest stays: for what is only shown (messages, titles, box texts).
  Lossy,
  // Names of files and folders, which Windows does not hold to valid UTF-16: a lone surrogate travels as the
  // three bytes it would take (WTF-8, as path_bytes writes it), so that such a name comes back unchanged;
  // anything else invalid is refused.
  Names,
};

// UTF-8 to UTF-16; nothing only when `how` refuses the text (never for Lossy).
std::optional<std::wstring> wide(std::string_view utf8, Utf how);
// UTF-16 to UTF-8; nothing only when `how` refuses the units (only for Strict).
std::optional<std::string> narrow(std::wstring_view utf16, Utf how);

}  // namespace ostrel::platform::win32
