#include <gtest/gtest.h>

#include <windows.h>

#include "platform/display.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/second_process.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {

using testing::win32::SecondProcess;

// Bits of the second process's exit code, and the call's error in the bits above them.
constexpr DWORD kAwareAtStart = 1, kCallSet = 2, kPerMonitorV2 = 4;

bool per_monitor_v2() {
  return ::AreDpiAwarenessContextsEqual(::GetThreadDpiAwarenessContext(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2);
}

// The second process: a fresh process of the tests' executable, which carries the program's manifest, reports
// its awareness before any call, then what the call answers and the awareness after it.
[[maybe_unused]] const bool kSetter = [] {
  if (!testing::win32::role_arguments(L"dpi")) return false;
  DWORD result = per_monitor_v2() ? kAwareAtStart : 0;
  auto display = win32::make_display();
  if (display->set_per_monitor_dpi_awareness()) result |= kCallSet;
  else result |= ::GetLastError() << 8;
  if (per_monitor_v2()) result |= kPerMonitorV2;
  ::ExitProcess(result);
}();

TEST(DisplayTest, TheManifestMakesTheProcessPerMonitorAwareAndTheCallKeepsIt) {
  // In a process of its own: the setting holds for the whole process and other tests may have made it.
  SecondProcess fresh(L"dpi", {});
  ASSERT_TRUE(fresh.started());
  const auto result = fresh.wait_exit();
  ASSERT_TRUE(result.has_value());
  const DWORD call_error = *result >> 8;
  if (win32_test::under_wine() && !(*result & kAwareAtStart) && call_error == ERROR_INVALID_PARAMETER)
    GTEST_SKIP() << "this Wine reads no dpiAwareness from the manifest and does not know the per-monitor v2 "
                    "awareness context (error 87)";
  if (!win32_test::under_wine()) {
    EXPECT_TRUE(*result & kAwareAtStart) << "the manifest's dpiAwareness did not take effect";
  }
  // Declared already, the call is refused as a second setting; where the manifest was not read, it sets v2.
  if (*result & kAwareAtStart) {
    EXPECT_FALSE(*result & kCallSet);
    EXPECT_EQ(call_error, static_cast<DWORD>(ERROR_ACCESS_DENIED));
  } else {
    EXPECT_TRUE(*result & kCallSet) << "error " << call_error;
  }
  EXPECT_TRUE(*result & kPerMonitorV2);
}

}  // namespace
}  // namespace ostrel::platform
