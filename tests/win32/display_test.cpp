#include <gtest/gtest.h>

#include <windows.h>

#include "platform/display.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/second_process.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {

using testing::win32::SecondProcess;

// Bits of the second process's exit code, and the first call's error in the bits above them.
constexpr DWORD kFirstSet = 1, kSecondSet = 2, kPerMonitorV2 = 4;

// The second process: a fresh process sets its awareness twice and reports both answers.
[[maybe_unused]] const bool kSetter = [] {
  if (!testing::win32::role_arguments(L"dpi")) return false;
  auto display = win32::make_display();
  DWORD result = 0;
  if (display->set_per_monitor_dpi_awareness()) result |= kFirstSet;
  else result |= ::GetLastError() << 8;
  if (::AreDpiAwarenessContextsEqual(::GetThreadDpiAwarenessContext(), DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2))
    result |= kPerMonitorV2;
  if (display->set_per_monitor_dpi_awareness()) result |= kSecondSet;
  ::ExitProcess(result);
}();


TEST(DisplayTest, ProcessBecomesPerMonitorAwareOnceAndRefusesASecondSetting) {
  // In a process of its own: the setting holds for the whole process and other tests may have made it.
  SecondProcess fresh(L"dpi", {});
  ASSERT_TRUE(fresh.started());
  const auto result = fresh.wait_exit();
  ASSERT_TRUE(result.has_value());
  const DWORD first_error = *result >> 8;
  if (win32_test::under_wine() && first_error == ERROR_INVALID_PARAMETER)
    GTEST_SKIP() << "this Wine does not know the per-monitor v2 awareness context (error 87)";
  EXPECT_TRUE(*result & kFirstSet) << "error " << first_error;
  EXPECT_TRUE(*result & kPerMonitorV2);
  EXPECT_FALSE(*result & kSecondSet);
}

}  // namespace
}  // namespace ostrel::platform
