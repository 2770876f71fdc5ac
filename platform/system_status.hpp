#pragma once
// The machine's own figures: power, memory, system CPU times, the tick count, the local time with its time
// zone, and locking the workstation.
#include <cstdint>
#include <expected>
#include <optional>

namespace ostrel::platform {

// SYSTEM_POWER_STATUS, the fields read.
struct PowerStatus {
  std::uint8_t ac_line_status = 255;         // 0 off, 1 on, 255 unknown
  std::uint8_t battery_life_percent = 255;   // 255: no reading
  std::uint32_t battery_life_time = 0xFFFFFFFF;  // seconds; all bits set: no estimate
};

// MEMORYSTATUSEX, the fields read (bytes).
struct MemoryStatus {
  std::uint64_t total_phys = 0;
  std::uint64_t avail_phys = 0;
};

// GetSystemTimes, in 100-nanosecond units; kernel includes idle.
struct CpuTimes {
  std::uint64_t idle = 0;
  std::uint64_t kernel = 0;
  std::uint64_t user = 0;
};

// SYSTEMTIME of GetLocalTime, the fields read.
struct LocalTime {
  std::uint16_t year = 1601, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};

inline constexpr std::uint32_t kTimeZoneIdUnknown = 0;
inline constexpr std::uint32_t kTimeZoneIdStandard = 1;
inline constexpr std::uint32_t kTimeZoneIdDaylight = 2;
inline constexpr std::uint32_t kTimeZoneIdInvalid = 0xFFFFFFFF;

// GetTimeZoneInformation: its return code and the biases (minutes, UTC = local + bias).
struct TimeZoneReading {
  std::uint32_t result = kTimeZoneIdUnknown;
  std::int32_t bias = 0;
  std::int32_t standard_bias = 0;
  std::int32_t daylight_bias = 0;
};

class SystemStatus {
 public:
  virtual ~SystemStatus() = default;
  // GetSystemPowerStatus; none when it fails.
  virtual std::optional<PowerStatus> power() = 0;
  // GlobalMemoryStatusEx; none when it fails.
  virtual std::optional<MemoryStatus> memory() = 0;
  // GetSystemTimes; none when it fails.
  virtual std::optional<CpuTimes> system_times() = 0;
  // GetTickCount64.
  virtual std::uint64_t tick_count_ms() = 0;
  virtual LocalTime local_time() = 0;
  virtual TimeZoneReading time_zone() = 0;
  // LockWorkStation; the thread's last error (a Win32 code) when it returns zero.
  virtual std::expected<void, std::uint32_t> lock_workstation() = 0;
};

}  // namespace ostrel::platform
