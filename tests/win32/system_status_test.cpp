#include <gtest/gtest.h>

#include <windows.h>

#include <chrono>
#include <ctime>

#include "platform/errors.hpp"
#include "platform/system_status.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform {
namespace {


TEST(SystemStatusTest, PowerMemoryAndCpuTimesArePlausible) {
  auto status = win32::make_system_status();
  const auto power = status->power();
  ASSERT_TRUE(power.has_value());
  EXPECT_TRUE(power->ac_line_status <= 1 || power->ac_line_status == 255) << int(power->ac_line_status);
  EXPECT_TRUE(power->battery_life_percent <= 100 || power->battery_life_percent == 255)
      << int(power->battery_life_percent);

  const auto memory = status->memory();
  ASSERT_TRUE(memory.has_value());
  EXPECT_GE(memory->total_phys, 64ull << 20);
  EXPECT_GT(memory->avail_phys, 0u);
  EXPECT_LE(memory->avail_phys, memory->total_phys);

  const auto first = status->system_times();
  ASSERT_TRUE(first.has_value());
  const ULONGLONG until = ::GetTickCount64() + 200;
  volatile std::uint64_t sink = 0;
  while (::GetTickCount64() < until) sink = sink + 1;
  const auto second = status->system_times();
  ASSERT_TRUE(second.has_value());
  // Kernel time includes idle time; every counter only grows.
  EXPECT_GE(second->kernel, second->idle);
  EXPECT_GE(second->idle, first->idle);
  EXPECT_GE(second->kernel, first->kernel);
  EXPECT_GE(second->user, first->user);
  EXPECT_GT(second->kernel + second->user, first->kernel + first->user);
}

TEST(SystemStatusTest, TickCountAndLocalTimeAgreeWithTheClock) {
  auto status = win32::make_system_status();
  const auto t1 = status->tick_count_ms();
  const auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(50)) ::Sleep(10);
  const auto t2 = status->tick_count_ms();
  // The tick count moves in steps of the system timer (about 16 ms): both readings fall short of the moment
  // they stand for by less than a step, so the difference loses less than one step in all.
  EXPECT_GE(t2 - t1, 50u - 16u);
  EXPECT_LT(t2 - t1, 600'000u);

  // Local time plus the bias in force is UTC.
  const TimeZoneReading zone = status->time_zone();
  ASSERT_NE(zone.result, kTimeZoneIdInvalid);
  EXPECT_LE(zone.result, kTimeZoneIdDaylight);
  std::int32_t bias = zone.bias;
  if (zone.result == kTimeZoneIdStandard) bias += zone.standard_bias;
  if (zone.result == kTimeZoneIdDaylight) bias += zone.daylight_bias;
  const LocalTime local = status->local_time();
  std::tm tm{};
  tm.tm_year = local.year - 1900;
  tm.tm_mon = local.month - 1;
  tm.tm_mday = local.day;
  tm.tm_hour = local.hour;
  tm.tm_min = local.minute + bias;
  tm.tm_sec = local.second;
  const std::time_t as_utc = _mkgmtime(&tm);
  const std::time_t now = std::time(nullptr);
  EXPECT_LT(std::abs(static_cast<long long>(now - as_utc)), 120)
      << local.year << "-" << local.month << "-" << local.day << " " << local.hour << ":" << local.minute
      << " bias " << bias;
}

TEST(SystemStatusTest, LockWorkstationAnswersWithTheSystemsCode) {
  // On a real desktop this would lock the screen of whoever runs the tests.
  if (!win32_test::under_wine()) GTEST_SKIP() << "locks the workstation: run under Wine only";
  // Wine has no lock screen and refuses; either way the answer is the system's own: success, or a Win32 code
  // the system has a text for.
  const auto locked = win32::make_system_status()->lock_workstation();
  if (!locked) {
    EXPECT_NE(locked.error(), 0u);
    EXPECT_LT(locked.error(), 0x10000u);
    EXPECT_NE(win32::make_errors()->message(locked.error()), "") << locked.error();
  }
}

}  // namespace
}  // namespace ostrel::platform
