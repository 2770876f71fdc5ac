// Until the Windows API version lands, this facility answers that it is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace {
class PendingSystemStatus final : public SystemStatus {
 public:
  std::optional<PowerStatus> power() override { return std::nullopt; }
  std::optional<MemoryStatus> memory() override { return std::nullopt; }
  std::optional<CpuTimes> system_times() override { return std::nullopt; }
  std::uint64_t tick_count_ms() override { return 0; }
  LocalTime local_time() override { return {}; }
  TimeZoneReading time_zone() override { return TimeZoneReading{kTimeZoneIdInvalid, 0, 0, 0}; }
  std::expected<void, std::uint32_t> lock_workstation() override {
    return std::unexpected(not_available_code(Missing::SystemStatus));
  }
};
}  // namespace

std::shared_ptr<SystemStatus> make_system_status() { return std::make_shared<PendingSystemStatus>(); }

}  // namespace ostrel::platform::win32
