#include "platform/win32/winrt.hpp"

#include <asyncinfo.h>
#include <oleauto.h>
#include <roapi.h>

#include <map>
#include <mutex>
#include <thread>

#include "platform/media.hpp"
#include "platform/win32/file_support.hpp"

// IRestrictedErrorInfo: no mingw-w64 header declares it; its IID and methods are the published ones.
struct RestrictedErrorInfoAbi : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE GetErrorDetails(BSTR* description, HRESULT* error, BSTR* restricted_description,
                                                    BSTR* capability_sid) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetReference(BSTR* reference) = 0;
};
extern "C" HRESULT WINAPI GetRestrictedErrorInfo(RestrictedErrorInfoAbi** info);

namespace ostrel::platform::win32::winrt {

namespace winrt_detail {

// Interfaces implemented elsewhere stay out of anonymous namespaces: there the compiler would take the pure
// declarations for the only implementations and devirtualise calls into them.
struct AsyncInfoAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE get_Id(UINT32* id) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Status(int* status) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ErrorCode(HRESULT* code) = 0;
  virtual HRESULT STDMETHODCALLTYPE Cancel() = 0;
  virtual HRESULT STDMETHODCALLTYPE Close() = 0;
};
namespace {

constexpr IID kIidAsyncInfo = {0x00000036, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
// AsyncStatus.
constexpr int kStarted = 0, kCompleted = 1, kCanceled = 2;

// A BSTR's text in UTF-8, and the BSTR freed.
std::string take_bstr(BSTR s) {
  if (!s) return {};
  std::string out = *narrow(std::wstring_view(s, ::SysStringLen(s)), Utf::Lossy);
  ::SysFreeString(s);
  return out;
}

std::optional<std::string> trimmed(std::string text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
    text.pop_back();
  if (text.empty()) return std::nullopt;
  return text;
}

struct Factories {
  std::mutex mu;
  std::map<std::wstring, Ref<IInspectable>, std::less<>> cached;
};
Factories& factories() {
  static auto& f = *new Factories;
  return f;
}

HRESULT request_factory(std::wstring_view class_name, const IID& iid, Ref<IInspectable>& out) {
  auto name = Hstring::make(class_name);
  if (!name) return static_cast<HRESULT>(name.error().hr);
  return ::RoGetActivationFactory(name->get(), iid, reinterpret_cast<void**>(out.put()));
}

}  // namespace
}  // namespace winrt_detail

ComResult<Hstring> Hstring::make(std::wstring_view text) {
  Hstring s;
  const HRESULT hr = ::WindowsCreateString(text.data(), static_cast<UINT32>(text.size()), s.put());
  if (FAILED(hr)) return std::unexpected(ComFailure{static_cast<std::uint32_t>(hr), std::nullopt});
  return s;
}

std::string Hstring::utf8() const {
  UINT32 length = 0;
  const wchar_t* raw = ::WindowsGetStringRawBuffer(h_, &length);
  return raw ? *narrow(std::wstring_view(raw, length), Utf::Lossy) : std::string();
}

ComFailure failure(HRESULT hr) {
  using namespace winrt_detail;
  ComFailure f{static_cast<std::uint32_t>(hr), std::nullopt};
  RestrictedErrorInfoAbi* raw = nullptr;
  if (::GetRestrictedErrorInfo(&raw) == S_OK && raw) {
    Ref<RestrictedErrorInfoAbi> info(raw);
    BSTR description = nullptr, restricted = nullptr, sid = nullptr;
    HRESULT error = S_OK;
    if (SUCCEEDED(info->GetErrorDetails(&description, &error, &restricted, &sid))) {
      auto own = trimmed(take_bstr(restricted));
      auto general = trimmed(take_bstr(description));
      take_bstr(sid);
      // Information about some earlier failure is not this one's.
      if (error == hr) f.description = own ? own : general;
    }
    if (f.description) return f;
  }
  Ref<IErrorInfo> info;
  if (::GetErrorInfo(0, info.put()) == S_OK && info) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description))) f.description = trimmed(take_bstr(description));
  }
  return f;
}

ComResult<Ref<IInspectable>> factory(std::wstring_view class_name, const IID& iid) {
  using namespace winrt_detail;
  auto& cache = factories();
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.cached.find(class_name); it != cache.cached.end()) return it->second;
  }
  Ref<IInspectable> got;
  HRESULT hr = request_factory(class_name, iid, got);
  if (hr == CO_E_NOTINITIALIZED) {
    // The cookie is never given back: the process stays in the multithreaded apartment for good.
    CO_MTA_USAGE_COOKIE cookie{};
    if (const HRESULT joined = ::CoIncrementMTAUsage(&cookie); FAILED(joined)) return std::unexpected(failure(joined));
    hr = request_factory(class_name, iid, got);
  }
  if (FAILED(hr)) return std::unexpected(failure(hr));
  if (!got) return std::unexpected(ComFailure{static_cast<std::uint32_t>(E_POINTER), std::nullopt});
  std::lock_guard lock(cache.mu);
  cache.cached.emplace(std::wstring(class_name), got);
  return got;
}

HRESULT wait(IInspectable* operation, std::chrono::milliseconds limit) {
  using namespace winrt_detail;
  Ref<AsyncInfoAbi> info;
  if (const HRESULT hr = operation->QueryInterface(kIidAsyncInfo, reinterpret_cast<void**>(info.put())); FAILED(hr))
    return hr;
  // The status is polled rather than a completion handler attached: a handler's interface id depends on the
  // operation's result type, and polling needs none. The pause grows to a few milliseconds.
  const auto until = std::chrono::steady_clock::now() + limit;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    int status = kStarted;
    if (const HRESULT hr = info->get_Status(&status); FAILED(hr)) return hr;
    if (status == kCompleted) return S_OK;
    if (status == kCanceled) return HRESULT_FROM_WIN32(ERROR_CANCELLED);
    if (status != kStarted) {
      HRESULT code = E_FAIL;
      if (FAILED(info->get_ErrorCode(&code)) || SUCCEEDED(code)) code = E_FAIL;
      return code;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= until) {
      info->Cancel();
      return static_cast<HRESULT>(kWaitTimedOut);
    }
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, until - now));
    pause = std::min(pause * 2, std::chrono::microseconds(8000));
  }
}

void close(IInspectable* operation) {
  using namespace winrt_detail;
  if (operation == nullptr) return;
  Ref<AsyncInfoAbi> info;
  if (SUCCEEDED(operation->QueryInterface(kIidAsyncInfo, reinterpret_cast<void**>(info.put())))) (void)info->Close();
}

ComFailure wait_failure(HRESULT hr) {
  if (static_cast<std::uint32_t>(hr) == kWaitTimedOut) return ComFailure{kWaitTimedOut, std::nullopt};
  return failure(hr);
}

}  // namespace ostrel::platform::win32::winrt
