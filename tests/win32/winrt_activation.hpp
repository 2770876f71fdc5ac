#pragma once
// What the Windows Runtime answers when a test asks for a class's activation factory: whether the class exists on
// this system (Wine 8 registers none of those the program uses).
#include <windows.h>
#include <roapi.h>
#include <winstring.h>

#include <cwchar>

namespace ostrel::win32_test {

inline HRESULT activation(const wchar_t* class_name) {
  constexpr IID kIidActivationFactory = {0x00000035, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};
  HSTRING name = nullptr;
  if (FAILED(::WindowsCreateString(class_name, static_cast<UINT32>(std::wcslen(class_name)), &name))) return E_FAIL;
  IUnknown* factory = nullptr;
  HRESULT hr = ::RoGetActivationFactory(name, kIidActivationFactory, reinterpret_cast<void**>(&factory));
  if (hr == CO_E_NOTINITIALIZED) {
    CO_MTA_USAGE_COOKIE cookie{};
    ::CoIncrementMTAUsage(&cookie);
    hr = ::RoGetActivationFactory(name, kIidActivationFactory, reinterpret_cast<void**>(&factory));
  }
  if (factory) factory->Release();
  ::WindowsDeleteString(name);
  return hr;
}

}  // namespace ostrel::win32_test
