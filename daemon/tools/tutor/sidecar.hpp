#pragma once
// The side-panel walkthrough tools: sidecar.start, plan, step, advance, replan, ask, recap and end. They work on
// the one walkthrough record (daemon/tools/tutor/tutorial_session.hpp) and mirror each change on the side panel.
#include <optional>
#include <string_view>

#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::actuator::sidecar {

// "skill", "curriculum", "skill_curriculum" → skill curriculum; "advice", "advisory" → advisory; anything else
// (none, blank, misspelt) → screen walkthrough. Trimmed, ASCII letters folded to lower case.
tutorial_session::WalkthroughKind parse_kind(std::optional<std::string_view> text);

// The eight declarations, in registration order.
std::vector<tools::ToolSpec> specs();
// Registers the eight tools in the order of specs().
void register_tools(tools::ToolRegistry& registry);

#define OSTREL_SIDECAR_TOOL(Name)                                                                               \
  class Name : public tools::Tool {                                                                             \
   public:                                                                                                      \
    using Tool::Tool;                                                                                           \
    boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override; \
  };
OSTREL_SIDECAR_TOOL(StartTool)
OSTREL_SIDECAR_TOOL(StepTool)
OSTREL_SIDECAR_TOOL(EndTool)
OSTREL_SIDECAR_TOOL(RecapTool)
OSTREL_SIDECAR_TOOL(PlanTool)
OSTREL_SIDECAR_TOOL(AdvanceTool)
OSTREL_SIDECAR_TOOL(ReplanTool)
OSTREL_SIDECAR_TOOL(AskTool)
#undef OSTREL_SIDECAR_TOOL

}  // namespace ostrel::actuator::sidecar
