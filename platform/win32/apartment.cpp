#include "platform/win32/apartment.hpp"

#include <objbase.h>

#include <exception>
#include <system_error>
#include <thread>

namespace ostrel::platform::win32 {

HRESULT in_single_threaded_apartment(const std::function<void()>& call) {
  APTTYPE type{};
  APTTYPEQUALIFIER qualifier{};
  if (SUCCEEDED(::CoGetApartmentType(&type, &qualifier)) && (type == APTTYPE_STA || type == APTTYPE_MAINSTA)) {
    call();
    return S_OK;
  }
  HRESULT joined = E_UNEXPECTED;
  std::exception_ptr failure;
  try {
    std::thread worker([&] {
      joined = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
      if (FAILED(joined)) return;
      try {
        call();
      } catch (...) {
        failure = std::current_exception();
      }
      ::CoUninitialize();
    });
    worker.join();
  } catch (const std::system_error&) {
    return E_OUTOFMEMORY;  // no thread to be had
  }
  if (failure) std::rethrow_exception(failure);
  return FAILED(joined) ? joined : S_OK;
}

}  // namespace ostrel::platform::win32
