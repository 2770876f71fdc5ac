// Known folders from the shell, the profile from the environment: both read as UTF-16 and refused when the
// text is not valid Unicode, so no path below them is ever a lossy guess.
#include <windows.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shlobj.h>

#include <cwchar>
#include <memory>
#include <string>

#include "platform/folders.hpp"
#include "platform/win32/factories.hpp"
#include "platform/win32/utf.hpp"

namespace ostrel::platform {

namespace {

bool valid_utf16(const wchar_t* text, std::size_t size) {
  return win32::narrow(std::wstring_view(text, size), win32::Utf::Strict).has_value();
}

const KNOWNFOLDERID& folder_id(KnownFolder f) {
  switch (f) {
    case KnownFolder::Profile: return FOLDERID_Profile;
    case KnownFolder::LocalAppData: return FOLDERID_LocalAppData;
    case KnownFolder::Documents: return FOLDERID_Documents;
    case KnownFolder::Downloads: return FOLDERID_Downloads;
    case KnownFolder::Desktop: return FOLDERID_Desktop;
    case KnownFolder::Music: return FOLDERID_Music;
    case KnownFolder::Pictures: return FOLDERID_Pictures;
    case KnownFolder::Videos: return FOLDERID_Videos;
    case KnownFolder::Public: return FOLDERID_Public;
    case KnownFolder::PublicDesktop: return FOLDERID_PublicDesktop;
  }
  return FOLDERID_Profile;
}

class WinFolders : public Folders {
 public:
  std::optional<std::filesystem::path> known_folder(KnownFolder f) override {
    PWSTR raw = nullptr;
    const HRESULT hr = ::SHGetKnownFolderPath(folder_id(f), 0, nullptr, &raw);
    // The buffer is the caller's to free on failure too.
    std::unique_ptr<wchar_t, decltype(&::CoTaskMemFree)> owned(raw, &::CoTaskMemFree);
    if (FAILED(hr) || raw == nullptr) return std::nullopt;
    const std::size_t size = std::wcslen(raw);
    if (size == 0 || !valid_utf16(raw, size)) return std::nullopt;
    return std::filesystem::path(std::wstring(raw, size));
  }
};

}  // namespace

std::optional<std::filesystem::path> profile_from_environment() {
  // The wide variable: the narrow one passes through the ANSI code page and loses what it cannot spell.
  const DWORD needed = ::GetEnvironmentVariableW(L"USERPROFILE", nullptr, 0);
  if (needed == 0) return std::nullopt;
  std::wstring value(needed, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(L"USERPROFILE", value.data(), needed);
  if (got == 0 || got >= needed) return std::nullopt;
  value.resize(got);
  if (!valid_utf16(value.data(), value.size())) return std::nullopt;
  std::filesystem::path folder(value);
  if (folder.empty() || !folder.is_absolute()) return std::nullopt;
  return folder;
}

namespace win32 {
std::shared_ptr<Folders> make_folders() { return std::make_shared<WinFolders>(); }
}  // namespace win32

}  // namespace ostrel::platform
