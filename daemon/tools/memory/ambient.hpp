#pragma once
// ambient.recall, ambient.summary and ambient.purge over the activity timeline.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/tools/tool.hpp"
#include "core/world_model/store.hpp"
#include "daemon/tools/memory/memory.hpp"

namespace ostrel::actuator {

// Reads one non-negative integer argument (default when absent or null), limited to `max`; a "limit" of 0 is
// used as 1. Error texts begin "ambient.recall: ".
std::expected<ClampedArg, std::string> u64_arg(const tools::Json& args, std::string_view key, std::uint32_t def,
                                               std::uint32_t max);

namespace ambient {

class AmbientRecallTool : public tools::Tool {
 public:
  AmbientRecallTool(tools::ToolSpec spec, world_model::StoreHandle store);
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;

 private:
  world_model::StoreHandle store_;
};

class AmbientSummaryTool : public tools::Tool {
 public:
  AmbientSummaryTool(tools::ToolSpec spec, world_model::StoreHandle store);
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;

 private:
  world_model::StoreHandle store_;
};

class AmbientPurgeTool : public tools::Tool {
 public:
  AmbientPurgeTool(tools::ToolSpec spec, world_model::StoreHandle store);
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;

 private:
  world_model::StoreHandle store_;
};

}  // namespace ambient
}  // namespace ostrel::actuator
