#include "platform/win32/utf.hpp"

#include <windows.h>

#include "platform/utf8_path.hpp"

namespace ostrel::platform::win32 {

std::optional<std::wstring> wide(std::string_view utf8, Utf how) {
  if (utf8.empty()) return std::wstring();
  if (how == Utf::Names) {
    auto units = path_units_of(utf8);
    if (!units) return std::nullopt;
    return std::wstring(units->begin(), units->end());
  }
  // Without the flag the system writes U+FFFD for each invalid part.
  const DWORD flags = how == Utf::Strict ? MB_ERR_INVALID_CHARS : 0;
  const int size = static_cast<int>(utf8.size());
  const int n = ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, nullptr, 0);
  if (n <= 0) return how == Utf::Strict ? std::nullopt : std::optional<std::wstring>(std::wstring());
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  ::MultiByteToWideChar(CP_UTF8, flags, utf8.data(), size, out.data(), n);
  return out;
}

std::optional<std::string> narrow(std::wstring_view utf16, Utf how) {
  if (utf16.empty()) return std::string();
  if (how == Utf::Names) return path_bytes_of(utf16);
  // Without the flag the system writes U+FFFD for each lone surrogate.
  const DWORD flags = how == Utf::Strict ? WC_ERR_INVALID_CHARS : 0;
  const int size = static_cast<int>(utf16.size());
  const int n = ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, nullptr, 0, nullptr, nullptr);
  if (n <= 0) return how == Utf::Strict ? std::nullopt : std::optional<std::string>(std::string());
  std::string out(static_cast<std::size_t>(n), '\0');
  ::WideCharToMultiByte(CP_UTF8, flags, utf16.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace ostrel::platform::win32
