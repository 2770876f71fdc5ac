#pragma once
// explain.plan: asks a Gemini text model for a board-by-board plan of a visual explanation, which the speech
// model then draws and narrates. It draws nothing itself.
#include <string>
#include <string_view>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::explain {

// The planner's system instruction (1,499 bytes of UTF-8).
extern const std::string_view PLANNER_INSTRUCTION;

// The request text for the four values, as the model gets it.
std::string request_text(std::string_view topic, std::string_view audience, std::string_view on_screen,
                         std::string_view prefer_app);
// The whole generateContent body, identical on both paths.
tools::Json request_body(std::string_view request_text);

// Tests only: the Gemini REST origin of the own-key path (empty restores the service's).
void set_gemini_origin_for_tests(std::string origin);

class ExplainPlanTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  std::optional<std::uint64_t> timeout_ms() const override { return 20000; }
};

}  // namespace ostrel::actuator::explain
