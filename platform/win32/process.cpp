// The process's own id and its threads' names on Windows.
#include <windows.h>

#include <string>

#include "platform/files.hpp"
#include "platform/win32/utf.hpp"

namespace ostrel::platform::process {

std::int64_t id() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

void set_thread_name(std::string_view name) {
  // Debuggers and crash dumps show the name; the program's logs keep their own copy. Looked up at run time:
  // mingw's headers do not declare it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  const std::wstring units = *win32::wide(name, win32::Utf::Lossy);
  set_description(GetCurrentThread(), units.c_str());
}

}  // namespace ostrel::platform::process
