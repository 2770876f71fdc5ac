// The shell's verbs on the Windows API: open with the associated application, and the Recycle Bin.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <sherrors.h>
#include <shlwapi.h>
#include <shobjidl.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/program_files.hpp"
#include "platform/win32/apartment.hpp"
#include "platform/win32/factories.hpp"
#include "platform/win32/file_support.hpp"
#include "platform/win32/utf.hpp"

namespace ostrel::platform::win32 {
namespace {

// The shell's answers above 32 are success; a failure without a code of its own reads as the system's error
// when that is small enough to be one of the shell's codes.
std::intptr_t shell_answer(BOOL ok, HINSTANCE answer) {
  const auto value = reinterpret_cast<std::intptr_t>(answer);
  if (ok) return value > 32 ? value : 33;
  if (value > 0 && value <= 32) return value;
  const DWORD e = ::GetLastError();
  return e <= 32 ? static_cast<std::intptr_t>(e) : 0;
}

Recycling failed_with(HRESULT hr) { return {Recycling::Outcome::Failed, static_cast<std::int64_t>(hr)}; }

// Watches the one delete: the shell tells it, before each item, whether the item is going to the bin. One that
// is not (its volume has no bin, it is larger than the bin) is refused there, so it is never destroyed.
class RecycleWatch final : public IFileOperationProgressSink {
 public:
  bool refused = false;
  bool reached_bin = false;
  HRESULT item_result = S_OK;

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IFileOperationProgressSink) {
      *out = static_cast<IFileOperationProgressSink*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // Lives on the caller's stack for the whole operation.
  ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }

  HRESULT STDMETHODCALLTYPE PreDeleteItem(DWORD flags, IShellItem*) override {
    if ((flags & TSF_DELETE_RECYCLE_IF_POSSIBLE) != 0) return S_OK;
    refused = true;
    // Stops the whole operation before anything is destroyed.
    return E_ABORT;
  }
  HRESULT STDMETHODCALLTYPE PostDeleteItem(DWORD, IShellItem*, HRESULT result, IShellItem* in_bin) override {
    if (FAILED(result) && SUCCEEDED(item_result)) item_result = result;
    // The item's new place in the bin; none when it was destroyed.
    if (SUCCEEDED(result) && in_bin) reached_bin = true;
    return S_OK;
  }

  HRESULT STDMETHODCALLTYPE StartOperations() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE FinishOperations(HRESULT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreRenameItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostRenameItem(DWORD, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PreMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostMoveItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PreCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostCopyItem(DWORD, IShellItem*, IShellItem*, LPCWSTR, HRESULT, IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE PreNewItem(DWORD, IShellItem*, LPCWSTR) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PostNewItem(DWORD, IShellItem*, LPCWSTR, LPCWSTR, DWORD, HRESULT, IShellItem*) override {
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE UpdateProgress(UINT, UINT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResetTimer() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PauseTimer() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE ResumeTimer() override { return S_OK; }
};

template <class T>
struct ComRef {
  T* p = nullptr;
  ~ComRef() {
    if (p) p->Release();
  }
};

// The file operation object: to the bin or not at all, with no box of any kind on this pool thread.
Recycling recycle_with_file_operation(const std::wstring& path) {
  ComRef<IFileOperation> op;
  HRESULT hr = ::CoCreateInstance(CLSID_FileOperation, nullptr, CLSCTX_ALL, IID_PPV_ARGS(&op.p));
  if (FAILED(hr)) return failed_with(hr == REGDB_E_CLASSNOTREG ? E_NOTIMPL : hr);
  hr = op.p->SetOperationFlags(FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_SILENT | FOF_ALLOWUNDO | FOFX_RECYCLEONDELETE);
  if (FAILED(hr)) return failed_with(hr);
  ComRef<IShellItem> item;
  hr = ::SHCreateItemFromParsingName(path.c_str(), nullptr, IID_PPV_ARGS(&item.p));
  if (FAILED(hr)) return failed_with(hr);
  RecycleWatch watch;
  DWORD cookie = 0;
  hr = op.p->Advise(&watch, &cookie);
  if (FAILED(hr)) return failed_with(hr);
  hr = op.p->DeleteItem(item.p, nullptr);
  if (SUCCEEDED(hr)) hr = op.p->PerformOperations();
  op.p->Unadvise(cookie);
  BOOL aborted = FALSE;
  if (FAILED(op.p->GetAnyOperationsAborted(&aborted))) aborted = FALSE;
  if (watch.refused) return {Recycling::Outcome::Refused, 0};
  if (hr == E_NOTIMPL) return failed_with(hr);
  if (aborted || hr == E_ABORT || hr == HRESULT_FROM_WIN32(ERROR_CANCELLED) || hr == COPYENGINE_E_USER_CANCELLED)
    return {Recycling::Outcome::Aborted, 0};
  if (FAILED(hr)) return failed_with(hr);
  if (FAILED(watch.item_result)) return failed_with(watch.item_result);
  if (!watch.reached_bin) {
    const bool stayed = ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
    return {stayed ? Recycling::Outcome::Refused : Recycling::Outcome::Destroyed, 0};
  }
  return {Recycling::Outcome::Recycled, 0};
}

// Keeps the shell from showing a dialog on this thread during one call: the only one it shows with the flags
// below is the warning that an item would be destroyed instead of recycled, and a dialog that cannot be made
// reads as No there.
class NoDialogs {
 public:
  NoDialogs() : hook_(::SetWindowsHookExW(WH_CBT, &NoDialogs::proc, nullptr, ::GetCurrentThreadId())) { current() = this; }
  ~NoDialogs() {
    if (hook_) ::UnhookWindowsHookEx(hook_);
    current() = nullptr;
  }
  NoDialogs(const NoDialogs&) = delete;
  NoDialogs& operator=(const NoDialogs&) = delete;
  bool installed() const { return hook_ != nullptr; }
  bool refused() const { return refused_; }

 private:
  static NoDialogs*& current() {
    thread_local NoDialogs* self = nullptr;
    return self;
  }
  static bool is_dialog(LPCWSTR cls) {
    if (IS_INTRESOURCE(cls)) return LOWORD(reinterpret_cast<ULONG_PTR>(cls)) == 0x8002;
    return cls && std::wstring_view(cls) == L"#32770";
  }
  static LRESULT CALLBACK proc(int code, WPARAM w, LPARAM l) {
    if (code == HCBT_CREATEWND) {
      const auto* create = reinterpret_cast<const CBT_CREATEWNDW*>(l);
      if (create->lpcs && is_dialog(create->lpcs->lpszClass)) {
        if (auto* self = current()) self->refused_ = true;
        return 1;
      }
    }
    return ::CallNextHookEx(nullptr, code, w, l);
  }
  HHOOK hook_;
  bool refused_ = false;
};

// SHFileOperationW, asked to warn before destroying an item the bin cannot take; the warning is answered No
// before it shows, so the item stays.
Recycling recycle_with_file_operation_call(const std::wstring& path) {
  // The shell takes a list of names, each ended by a NUL and the list by another.
  std::wstring from = path;
  from.push_back(L'\0');
  from.push_back(L'\0');
  SHFILEOPSTRUCTW op{};
  op.wFunc = FO_DELETE;
  op.pFrom = from.c_str();
  op.fFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOERRORUI | FOF_ALLOWUNDO | FOF_WANTNUKEWARNING;
  op.fAnyOperationsAborted = FALSE;
  NoDialogs no_dialogs;
  if (!no_dialogs.installed()) return failed_with(HRESULT_FROM_WIN32(::GetLastError()));
  const int rc = ::SHFileOperationW(&op);
  if (no_dialogs.refused()) return {Recycling::Outcome::Refused, 0};
  if (op.fAnyOperationsAborted) return {Recycling::Outcome::Aborted, 0};
  if (rc != 0) return {Recycling::Outcome::Failed, rc};
  return {Recycling::Outcome::Recycled, 0};
}

// The "open" verb, synchronously: the apartment it runs in may end as soon as the call returns, which would cut
// off the shell's work still under way (ShellExecuteW may hand it to another thread). No error box either: the
// failure is the answer.
std::intptr_t execute_open(const wchar_t* file, const wchar_t* parameters) {
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof info;
  info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
  info.lpVerb = L"open";
  info.lpFile = file;
  info.lpParameters = parameters;
  info.nShow = SW_SHOWNORMAL;
  const BOOL ok = ::ShellExecuteExW(&info);
  return shell_answer(ok, info.hInstApp);
}

bool regular_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring system_folder(UINT (*query)(LPWSTR, UINT)) {
  wchar_t buffer[MAX_PATH + 1] = {};
  const UINT n = query(buffer, MAX_PATH + 1);
  return n > 0 && n <= MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

// The program the application paths register for the name (the name with ".exe" when it has no type), the
// user's before the machine's.
std::optional<std::wstring> registered_app(const std::wstring& name, bool typed) {
  const std::wstring key =
      L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\" + name + (typed ? L"" : L".exe");
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    DWORD bytes = 0;
    const DWORD kinds = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ;
    if (::RegGetValueW(root, key.c_str(), nullptr, kinds, nullptr, nullptr, &bytes) != ERROR_SUCCESS) continue;
    std::wstring value(bytes / sizeof(wchar_t) + 1, L'\0');
    bytes = static_cast<DWORD>(value.size() * sizeof(wchar_t));
    if (::RegGetValueW(root, key.c_str(), nullptr, kinds, nullptr, value.data(), &bytes) != ERROR_SUCCESS) continue;
    if (const auto end = value.find(L'\0'); end != std::wstring::npos) value.resize(end);
    if (value.size() >= 2 && value.front() == L'"' && value.back() == L'"') value = value.substr(1, value.size() - 2);
    if (absolute_folder(value) && regular_file(value)) return value;
  }
  return std::nullopt;
}

std::optional<std::wstring> find_by_name(const std::wstring& name) {
  const auto text = narrow(name, Utf::Names);
  if (name.empty() || !text || !is_bare_name(*text)) return std::nullopt;
  const bool typed = !windows_extension(*text).empty();
  if (auto app = registered_app(name, typed)) return app;
  std::vector<std::wstring> folders = {system_folder(::GetSystemDirectoryW), system_folder(::GetWindowsDirectoryW)};
  const DWORD n = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
  std::wstring path(n, L'\0');
  path.resize(n > 0 ? ::GetEnvironmentVariableW(L"PATH", path.data(), n) : 0);
  for (auto& dir : list_entries(path)) folders.push_back(std::move(dir));
  return find_in_folders(name, folders);
}

Recycling recycle_item(const std::filesystem::path& item) {
  std::wstring path = item.native();
  for (auto& c : path)
    if (c == L'/') c = L'\\';
  // Nothing there: the system's own "not found", before the shell could take the name for anything else or
  // put up a box about it.
  if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) {
    const DWORD e = ::GetLastError();
    return failed_with(HRESULT_FROM_WIN32(e != 0 ? e : ERROR_FILE_NOT_FOUND));
  }
  auto done = recycle_with_file_operation(path);
  // A shell without the file operation object (older Wine) takes the older call.
  if (done.outcome == Recycling::Outcome::Failed && done.code == static_cast<std::int64_t>(E_NOTIMPL))
    done = recycle_with_file_operation_call(path);
  return done;
}

// Every call runs in a single-threaded apartment, whatever the calling thread's is.
class WindowsShell final : public Shell {
 public:
  std::intptr_t open(const std::filesystem::path& item) override {
    std::intptr_t code = 0;
    in_single_threaded_apartment([&] { code = execute_open(item.c_str(), nullptr); });
    return code;
  }

  std::intptr_t open_program(const std::u16string& file, const std::u16string& parameters) override {
    const std::wstring f(file.begin(), file.end());
    const std::wstring p(parameters.begin(), parameters.end());
    std::intptr_t code = 0;
    in_single_threaded_apartment([&] { code = execute_open(f.c_str(), p.c_str()); });
    return code;
  }

  std::optional<std::u16string> find_program(const std::u16string& name) override {
    auto found = find_by_name(std::wstring(name.begin(), name.end()));
    if (!found) return std::nullopt;
    return std::u16string(found->begin(), found->end());
  }

  Recycling recycle(const std::filesystem::path& item) override {
    Recycling done;
    if (const HRESULT hr = in_single_threaded_apartment([&] { done = recycle_item(item); }); FAILED(hr))
      return failed_with(hr);
    return done;
  }

  bool counts_as_program(std::string_view extension) override {
    // A type that is not a file name's text is no type the system knows.
    const auto type = wide(extension, Utf::Names);
    if (!type) return false;
    bool dangerous = false;
    in_single_threaded_apartment([&] { dangerous = ::AssocIsDangerous(type->c_str()) != FALSE; });
    return dangerous;
  }
};

}  // namespace

std::shared_ptr<Shell> make_shell() { return std::make_shared<WindowsShell>(); }

}  // namespace ostrel::platform::win32
