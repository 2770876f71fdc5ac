#include <windows.h>

#include <memory>
#include <string>

#include "platform/errors.hpp"
#include "platform/win32/factories.hpp"
#include "platform/win32/utf.hpp"

namespace ostrel::platform {

namespace {

std::string system_message(DWORD code) {
  LPWSTR raw = nullptr;
  const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, code, 0, reinterpret_cast<LPWSTR>(&raw), 0, nullptr);
  std::unique_ptr<wchar_t, decltype(&::LocalFree)> owned(raw, &::LocalFree);
  if (n == 0 || raw == nullptr) return {};
  std::size_t size = n;
  // The system ends its messages with a line break (and some with blanks before it).
  while (size > 0 && (raw[size - 1] == L'\r' || raw[size - 1] == L'\n' || raw[size - 1] == L' ' ||
                      raw[size - 1] == L'\t'))
    --size;
  if (size == 0) return {};
  return *win32::narrow(std::wstring_view(raw, size), win32::Utf::Lossy);
}

class WinErrorText : public ErrorText {
 public:
  std::string message(std::uint32_t hresult) override {
    std::string text = system_message(hresult);
    // A Win32 code wrapped as an HRESULT: some systems only know the message under the bare code.
    if (text.empty() && (hresult & 0xFFFF0000u) == 0x80070000u) text = system_message(hresult & 0xFFFFu);
    return text;
  }
};

}  // namespace

namespace win32 {
std::shared_ptr<ErrorText> make_errors() { return std::make_shared<WinErrorText>(); }
}  // namespace win32

}  // namespace ostrel::platform
