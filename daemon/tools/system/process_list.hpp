#pragma once
// process.list: the processes using the most CPU, with their executable name and working set. The CPU share
// needs two readings of each process; the earlier comes from process_sample.bin when it is 50 ms to 30 s old,
// otherwise the call takes two readings 120 ms apart.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::process_list {

using CpuSample = std::unordered_map<std::uint32_t, std::uint64_t>;

struct ProcessRow {
  std::string exe;
  std::uint64_t ws_mb = 0;
  std::uint32_t pid = 0;
  float cpu_pct = 0;
  bool operator==(const ProcessRow&) const = default;
};

// At most 2,048 ids, zeros dropped, in the system's order; empty when the enumeration fails.
std::vector<std::uint32_t> enum_pids();
// Kernel plus user time (100 ns units); none when the process cannot be opened or read.
std::optional<std::uint64_t> cpu_time(std::uint32_t pid);
// process_sample.bin; failures are ignored.
void write_sample(const CpuSample& sample, std::uint64_t unix_ms);
std::vector<ProcessRow> build_rows(const CpuSample& current, const CpuSample& previous, std::uint64_t interval_ms,
                                   std::uint32_t processors);
// Blocking: the rows sorted by CPU share, then working set, cut to `top`.
std::vector<ProcessRow> sample_top(std::size_t top);
// The executable's name without its last extension ("chrome" for chrome.exe).
std::string exe_stem(const std::string& path);

class ProcessListTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::process_list
