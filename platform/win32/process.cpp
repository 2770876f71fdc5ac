// The process's own id and its threads' names on Windows.
#include <windows.h>

#include <string>

#include "platform/files.hpp"

namespace ostrel::platform::process {

std::int64_t id() { return static_cast<std::int64_t>(GetCurrentProcessId()); }

void set_thread_name(std::string_view name) {
  // Debuggers and crash dumps show the name; the program's logs keep their own copy. Looked up at run time:
  // mingw's headers do not declare it.
  using SetDescription = HRESULT(WINAPI*)(HANDLE, PCWSTR);
  static const auto set_description = reinterpret_cast<SetDescription>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
  if (set_description == nullptr) return;
  const int units = MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(units), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), wide.data(), units);
  set_description(GetCurrentThread(), wide.c_str());
}

}  // namespace ostrel::platform::process
