#pragma once
// memory.recall: what was on screen some minutes ago, from the stored world-model snapshots.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/tools/tool.hpp"
#include "core/world_model/store.hpp"

namespace ostrel::actuator {

// One bounded integer argument as it was asked for and as it is used.
struct ClampedArg {
  std::uint32_t value = 0;
  std::uint32_t original = 0;
  bool clamped = false;
  bool operator==(const ClampedArg&) const = default;
};

namespace memory {

// The number asked for under `name`, as both argument readers see it: the default when the arguments are not an
// object or the value is absent or null; a whole number of 2^32 or more and every fraction (cut to its whole part)
// limited to `max`. Error texts begin with "{tool}: ".
std::expected<std::uint32_t, std::string> requested_number(const tools::Json& args, std::string_view tool,
                                                           std::string_view name, std::uint32_t def,
                                                           std::uint32_t max);

// Reads `name` from the call's arguments (default when absent or null), limited to `max`.
std::expected<ClampedArg, std::string> clamped_arg(const tools::Json& args, std::string_view name,
                                                   std::uint32_t def, std::uint32_t max);
// {"clamped": …, "original": …, "value": …}
tools::Json clamped_json(const ClampedArg& arg);
// The first 79 characters and "…" when the text has more than 80 characters, else the text.
std::string clip_preview(std::string_view text);

class MemoryRecallTool : public tools::Tool {
 public:
  MemoryRecallTool(tools::ToolSpec spec, world_model::StoreHandle store);
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;

 private:
  world_model::StoreHandle store_;
};

}  // namespace memory
}  // namespace ostrel::actuator
