#pragma once
// The Windows layer's tests run on Windows and, in the Windows stage, under Wine, which lacks some of what they
// prove. A check that cannot be made for such a gap is skipped under Wine only, naming the gap; anywhere else the
// same place is a failure, so a broken facility on Windows never hides behind a skip.
#include <windows.h>

#include <gtest/gtest.h>

namespace ostrel::win32_test {

// Wine's ntdll exports wine_get_version; Windows' does not.
inline bool under_wine() {
  HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && ::GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// Windows always has a display; Wine has one when run under an X server (xvfb-run).
inline bool has_display() { return !under_wine() || ::GetEnvironmentVariableW(L"DISPLAY", nullptr, 0) > 0; }

}  // namespace ostrel::win32_test

// Ends the test: skipped under Wine with the gap's description (a streamed message), failed elsewhere.
#define OSTREL_WINE_GAP(gap)                                                                \
  do {                                                                                      \
    if (::ostrel::win32_test::under_wine()) GTEST_SKIP() << "Wine gap: " << gap;            \
    FAIL() << "a gap that only Wine may have: " << gap;                                     \
  } while (false)
