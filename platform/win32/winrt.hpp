#pragma once
// What text recognition and the media sessions share on the Windows Runtime's ABI: owned interface pointers and
// strings, the cached class factories, the failed call's error information, and bounded waits on asynchronous
// operations. The interfaces themselves are declared where they are used, from their published IIDs and
// method order; only the generic shapes (IAsyncOperation<T>, IVectorView<T>) are here.
#include <windows.h>
#include <inspectable.h>
#include <winstring.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "platform/errors.hpp"
#include "platform/win32/com.hpp"

namespace ostrel::platform::win32::winrt {

template <class I>
using Ref = ComRef<I>;

// An owned HSTRING (WindowsCreateString / WindowsDeleteString).
class Hstring {
 public:
  Hstring() = default;
  Hstring(const Hstring&) = delete;
  Hstring& operator=(const Hstring&) = delete;
  Hstring(Hstring&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Hstring& operator=(Hstring&& o) noexcept {
    std::swap(h_, o.h_);
    return *this;
  }
  ~Hstring() {
    if (h_) ::WindowsDeleteString(h_);
  }
  static ComResult<Hstring> make(std::wstring_view text);
  HSTRING get() const { return h_; }
  HSTRING* put() {
    if (h_) ::WindowsDeleteString(h_);
    h_ = nullptr;
    return &h_;
  }
  std::string utf8() const;

 private:
  HSTRING h_ = nullptr;
};

// IAsyncOperation<T>: IInspectable, then put_Completed, get_Completed, GetResults (the result's ABI type).
template <class Result>
struct IAsyncOperationAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE put_Completed(IUnknown* handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Completed(IUnknown** handler) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetResults(Result* results) = 0;
};

// IVectorView<T> of interface pointers: GetAt, get_Size, IndexOf, GetMany.
template <class Item>
struct IVectorViewAbi : IInspectable {
  virtual HRESULT STDMETHODCALLTYPE GetAt(UINT32 index, Item** item) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Size(UINT32* size) = 0;
  virtual HRESULT STDMETHODCALLTYPE IndexOf(Item* value, UINT32* index, boolean* found) = 0;
  virtual HRESULT STDMETHODCALLTYPE GetMany(UINT32 start, UINT32 capacity, Item** items, UINT32* actual) = 0;
};

// The failure of the call that just returned `hr` on this thread: its HRESULT and the description of the error
// information it left (restricted error information first, then the COM error object), when it left one.
ComFailure failure(HRESULT hr);

// The class's activation factory as `iid`, cached for the process. A thread outside any apartment joins the
// process's multithreaded apartment (CoIncrementMTAUsage) and the factory is requested again.
ComResult<Ref<IInspectable>> factory(std::wstring_view class_name, const IID& iid);
template <class I>
ComResult<Ref<I>> factory_as(std::wstring_view class_name, const IID& iid) {
  auto f = factory(class_name, iid);
  if (!f) return std::unexpected(f.error());
  Ref<I> out;
  if (const HRESULT hr = f->as(iid, out); FAILED(hr)) return std::unexpected(failure(hr));
  return out;
}

// Waits for a started operation through its IAsyncInfo, at most `limit`: S_OK once it completed, its error code
// when it failed, HRESULT_FROM_WIN32(ERROR_CANCELLED) when it was cancelled, and kWaitTimedOut when the limit ran
// out first — the operation is then cancelled, so that it has no further effect.
HRESULT wait(IInspectable* operation, std::chrono::milliseconds limit);
// What such a wait reports: a wait that ran out of time has no error information of its own.
ComFailure wait_failure(HRESULT hr);

// IAsyncInfo::Close: the operation lets go of its results and resources now rather than with its last
// reference. Called once the caller is done with it: its results taken, or given up on.
void close(IInspectable* operation);
// Closes the operation when the scope ends, after the caller has read its results and errors.
class ClosingOperation {
 public:
  explicit ClosingOperation(IInspectable* operation) : operation_(operation) {}
  ~ClosingOperation() { close(operation_); }
  ClosingOperation(const ClosingOperation&) = delete;
  ClosingOperation& operator=(const ClosingOperation&) = delete;

 private:
  IInspectable* operation_;
};

// Waits for the operation and takes its result: none when it completed without one. The operation is closed.
template <class Result>
ComResult<Ref<Result>> result_of(IAsyncOperationAbi<Result*>* operation, std::chrono::milliseconds limit) {
  const ClosingOperation closing(operation);
  if (const HRESULT hr = wait(operation, limit); hr != S_OK) return std::unexpected(wait_failure(hr));
  Ref<Result> out;
  if (const HRESULT hr = operation->GetResults(out.put()); FAILED(hr)) return std::unexpected(failure(hr));
  return out;
}

}  // namespace ostrel::platform::win32::winrt
