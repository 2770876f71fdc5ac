#pragma once
// The oldest Windows the program runs on. WDA_EXCLUDEFROMCAPTURE, which keeps the program's overlays out of its
// own screenshots, came with Windows 10 version 2004 (build 19041): an older system takes it for WDA_MONITOR,
// and every screenshot would show black boxes where the indicator, the side panel or a drawing stands.
#include <optional>
#include <string>

namespace ostrel::platform::win32 {

inline constexpr unsigned long kMinimumBuild = 19041;

struct WindowsVersion {
  unsigned long major = 0;
  unsigned long minor = 0;
  unsigned long build = 0;
};

// What RtlGetVersion reports (GetVersionEx answers what the manifest declares); nothing when it cannot tell.
std::optional<WindowsVersion> running_windows_version();
// Whether the program runs under Wine (its ntdll exports wine_get_version).
bool running_under_wine();

// The message the program ends with on a system too old for it; nothing when it may run. A system that cannot
// tell its version runs. Wine runs whatever version its prefix names (a fresh prefix names Windows 7): it keeps
// overlays out of captures the same way under every version.
std::optional<std::string> too_old_message(const std::optional<WindowsVersion>& version, bool under_wine);

}  // namespace ostrel::platform::win32
