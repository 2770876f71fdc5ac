#pragma once
// Stand-in system figures: power, memory, CPU times that advance with a clock, the tick count, the local time
// and its zone, all as the test or the scene sets them; workstation locks are recorded.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/system_status.hpp"

namespace ostrel::platform::sim {

class Timeline;

class SimSystemStatus : public SystemStatus, public std::enable_shared_from_this<SimSystemStatus> {
 public:
  std::optional<PowerStatus> power() override;
  std::optional<MemoryStatus> memory() override;
  std::optional<CpuTimes> system_times() override;
  std::uint64_t tick_count_ms() override;
  LocalTime local_time() override;
  TimeZoneReading time_zone() override;
  std::expected<void, std::uint32_t> lock_workstation() override;

  // none: the call fails.
  void set_power(std::optional<PowerStatus> p);
  void set_memory(std::optional<MemoryStatus> m);
  // The machine's load from now on: `busy` of all processors' time (0 to 1), a `kernel_share` of it in kernel
  // mode; `processors` processors. Times accrued so far stay.
  void set_load(double busy, double kernel_share = 0.25, std::uint32_t processors = 8);
  void fail_system_times(bool fail);
  // The tick count at the moment of the call; it advances with the clock.
  void set_uptime_ms(std::uint64_t ms);
  // The local time (as it stands when the call is made; it does not advance) and the zone reading.
  void set_local_time(LocalTime t);
  void set_time_zone(TimeZoneReading z);
  // LockWorkStation fails with this Win32 code (0: it succeeds again).
  void fail_lock(std::uint32_t code);
  // How many times the workstation was locked.
  int locks() const;
  // The clock CPU times and the tick count advance with, in milliseconds (by default the steady clock).
  void set_time_source(std::function<std::int64_t()> steady_ms);
  // The "system" scene key (see README.md).
  void apply_scene(const nlohmann::json& scene);
  // The timeline's "system_load" ({"load": x}): the machine gets busier or quieter from then on.
  void add_to(Timeline& timeline);

 private:
  std::int64_t now_locked() const;
  void accrue_locked();
  mutable std::mutex mu_;
  std::function<std::int64_t()> now_;
  std::optional<PowerStatus> power_ = PowerStatus{1, 255, 0xFFFFFFFF};
  std::optional<MemoryStatus> memory_ = MemoryStatus{std::uint64_t{16} << 30, std::uint64_t{8} << 30};
  CpuTimes times_{};
  double busy_ = 0.1;
  double kernel_share_ = 0.25;
  std::uint32_t processors_ = 8;
  std::int64_t accrued_at_ = 0;
  bool times_fail_ = false;
  std::uint64_t uptime_base_ = 3'600'000;
  std::int64_t uptime_at_ = 0;
  LocalTime local_{2026, 12, 13, 14, 3, 7};
  TimeZoneReading zone_{kTimeZoneIdStandard, -60, 0, -60};
  std::uint32_t lock_error_ = 0;
  int locks_ = 0;
};

}  // namespace ostrel::platform::sim
