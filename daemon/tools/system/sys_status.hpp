#pragma once
// sys.status: battery, memory, CPU load, the foreground application, the local time with its offset, uptime
// and whether the internet answers, from a three-second disk cache or a fresh sample.
#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::sys_status {

struct StatusSnapshot {
  std::optional<std::uint8_t> battery_percent;
  std::optional<bool> battery_plugged;
  std::optional<std::int64_t> battery_minutes_left;
  std::optional<std::uint64_t> mem_used_mb;
  std::optional<std::uint64_t> mem_total_mb;
  std::optional<float> cpu_percent;
  std::optional<std::string> foreground_app;
  std::string local_time;
  std::int32_t tz_offset_minutes = 0;
  std::uint64_t uptime_seconds = 0;
  std::optional<bool> online;

  // The cache record's `snapshot`: every field in declaration order, absent ones as null.
  nlohmann::ordered_json serialize() const;
  // Strict reading; the error names the field ("missing field `local_time`", "duplicate field `{}`", ...).
  static std::expected<StatusSnapshot, std::string> deserialize(const nlohmann::json& j);
  bool operator==(const StatusSnapshot&) const = default;
};

// The public resolver whose port 53 the connectivity probe tries.
inline constexpr std::array<std::uint8_t, 4> kProbeResolver{1, 1, 1, 1};

// Blocking: every reading of the machine, the CPU load against cpu_sample.bin (which it replaces), and the
// probe of up to 800 ms. Parts that cannot be read are absent; it never fails.
StatusSnapshot sample();
// sys_status.json; failures are ignored.
void write_cache(const StatusSnapshot& snapshot, std::uint64_t fetched_unix_ms);
std::string summary_text(const StatusSnapshot& snapshot);
nlohmann::json snapshot_data(const StatusSnapshot& snapshot);

class SysStatusTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::sys_status
