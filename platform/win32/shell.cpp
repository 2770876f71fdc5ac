// The shell's verbs on the Windows API: open with the associated application, and the Recycle Bin.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>

#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace {

// The shell's calls need COM on the calling thread (a pool thread, which may have none yet); it is
// given back when the call ends.
class ShellApartment {
 public:
  ShellApartment() : ok_(SUCCEEDED(::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE))) {}
  ~ShellApartment() {
    if (ok_) ::CoUninitialize();
  }
  ShellApartment(const ShellApartment&) = delete;
  ShellApartment& operator=(const ShellApartment&) = delete;

 private:
  bool ok_;
};

// The shell's answers above 32 are success; a failure without a code of its own reads as the system's error
// when that is small enough to be one of the shell's codes.
std::intptr_t shell_answer(BOOL ok, HINSTANCE answer) {
  const auto value = reinterpret_cast<std::intptr_t>(answer);
  if (ok) return value > 32 ? value : 33;
  if (value > 0 && value <= 32) return value;
  const DWORD e = ::GetLastError();
  return e <= 32 ? static_cast<std::intptr_t>(e) : 0;
}

class WindowsShell final : public Shell {
 public:
  std::intptr_t open(const std::filesystem::path& item) override {
    ShellApartment com;
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // Not asynchronous: the pool thread may end its apartment as soon as the call returns. No error box either,
    // as ShellExecuteW shows none: the failure is the answer.
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = item.c_str();
    info.nShow = SW_SHOWNORMAL;
    const BOOL ok = ::ShellExecuteExW(&info);
    return shell_answer(ok, info.hInstApp);
  }

  std::intptr_t open_program(const std::u16string& file, const std::u16string& parameters) override {
    ShellApartment com;
    const std::wstring f(file.begin(), file.end());
    const std::wstring p(parameters.begin(), parameters.end());
    return reinterpret_cast<std::intptr_t>(::ShellExecuteW(nullptr, L"open", f.c_str(), p.c_str(), nullptr, SW_SHOWNORMAL));
  }

  int recycle(const std::filesystem::path& item, std::uint32_t flags) override {
    ShellApartment com;
    // The shell takes a list of names, each ended by a NUL and the list by another.
    std::wstring from = item.native();
    for (auto& c : from)
      if (c == L'/') c = L'\\';
    from.push_back(L'\0');
    from.push_back(L'\0');
    SHFILEOPSTRUCTW op{};
    op.wFunc = FO_DELETE;
    op.pFrom = from.c_str();
    op.fFlags = static_cast<FILEOP_FLAGS>(flags);
    op.fAnyOperationsAborted = FALSE;
    return ::SHFileOperationW(&op);
  }
};

}  // namespace

std::shared_ptr<Shell> make_shell() { return std::make_shared<WindowsShell>(); }

}  // namespace ostrel::platform::win32
