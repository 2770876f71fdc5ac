#include <windows.h>

#include <memory>

#include "platform/system_status.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform {

namespace {

std::uint64_t system_ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

class WinSystemStatus : public SystemStatus {
 public:
  std::optional<PowerStatus> power() override {
    SYSTEM_POWER_STATUS s{};
    if (::GetSystemPowerStatus(&s) == FALSE) return std::nullopt;
    return PowerStatus{s.ACLineStatus, s.BatteryLifePercent, s.BatteryLifeTime};
  }

  std::optional<MemoryStatus> memory() override {
    MEMORYSTATUSEX m{};
    m.dwLength = sizeof m;
    if (::GlobalMemoryStatusEx(&m) == FALSE) return std::nullopt;
    return MemoryStatus{m.ullTotalPhys, m.ullAvailPhys};
  }

  std::optional<CpuTimes> system_times() override {
    FILETIME idle, kernel, user;
    if (::GetSystemTimes(&idle, &kernel, &user) == FALSE) return std::nullopt;
    return CpuTimes{system_ticks(idle), system_ticks(kernel), system_ticks(user)};
  }

  std::uint64_t tick_count_ms() override { return ::GetTickCount64(); }

  LocalTime local_time() override {
    SYSTEMTIME t{};
    ::GetLocalTime(&t);
    return LocalTime{t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute, t.wSecond};
  }

  TimeZoneReading time_zone() override {
    TIME_ZONE_INFORMATION z{};
    const DWORD result = ::GetTimeZoneInformation(&z);
    return TimeZoneReading{result, z.Bias, z.StandardBias, z.DaylightBias};
  }

  std::expected<void, std::uint32_t> lock_workstation() override {
    if (::LockWorkStation() != FALSE) return {};
    return std::unexpected(static_cast<std::uint32_t>(::GetLastError()));
  }
};

}  // namespace

namespace win32 {
std::shared_ptr<SystemStatus> make_system_status() { return std::make_shared<WinSystemStatus>(); }
}  // namespace win32

}  // namespace ostrel::platform
