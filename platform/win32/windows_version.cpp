#include "platform/win32/windows_version.hpp"

#include <windows.h>

#include <string>

namespace ostrel::platform::win32 {

namespace {

FARPROC ntdll_export(const char* name) {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr ? ::GetProcAddress(ntdll, name) : nullptr;
}

}  // namespace

std::optional<WindowsVersion> running_windows_version() {
  using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOW*);
  auto get = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void*>(ntdll_export("RtlGetVersion")));
  OSVERSIONINFOW info{};
  info.dwOSVersionInfoSize = sizeof info;
  if (get == nullptr || get(&info) != 0) return std::nullopt;
  return WindowsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
}

bool running_under_wine() { return ntdll_export("wine_get_version") != nullptr; }

std::optional<std::string> too_old_message(const std::optional<WindowsVersion>& version, bool under_wine) {
  if (!version || under_wine) return std::nullopt;
  if (version->major > 10 || (version->major == 10 && version->build >= kMinimumBuild)) return std::nullopt;
  return "this program needs Windows 10 version 2004 (build 19041) or later; this system is " +
         std::to_string(version->major) + "." + std::to_string(version->minor) + " build " +
         std::to_string(version->build);
}

}  // namespace ostrel::platform::win32
