#pragma once
// An owned reference to a COM interface, released once on every path: what every COM and WinRT caller of the
// Windows layer holds its interfaces in.
#include <windows.h>
#include <unknwn.h>

#include <utility>

namespace ostrel::platform::win32 {

template <class I>
class ComRef {
 public:
  ComRef() = default;
  // Takes over a reference the caller owns (an out parameter's).
  explicit ComRef(I* owned) : p_(owned) {}
  ComRef(const ComRef& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  ComRef(ComRef&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComRef& operator=(ComRef o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~ComRef() { reset(); }

  I* get() const { return p_; }
  I* operator->() const { return p_; }
  I& operator*() const { return *p_; }
  explicit operator bool() const { return p_ != nullptr; }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  // For an out parameter: what was held is released first.
  I** put() {
    reset();
    return &p_;
  }
  void** out() { return reinterpret_cast<void**>(put()); }
  template <class J>
  HRESULT as(const IID& iid, ComRef<J>& into) const {
    return p_->QueryInterface(iid, into.out());
  }

 private:
  I* p_ = nullptr;
};

}  // namespace ostrel::platform::win32
