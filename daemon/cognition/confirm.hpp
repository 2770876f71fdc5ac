#pragma once
// The user's Yes/No for a risky tool call, asked in a native message box on the desktop.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/kit/async.hpp"
#include "core/tools/tool.hpp"
#include "platform/dialogs.hpp"

namespace ostrel::confirm {

inline constexpr const char* kCaption = "Tamrivo — confirm";

// The box for one call: the question, the call's main argument when it has one, and the tool's name.
platform::MessageBoxRequest box_for(std::string_view tool_name, const nlohmann::json& args);

// Shows the box on the blocking pool and awaits the answer: true only for Yes. A box that cannot be shown
// counts as No. Abandoning the await leaves the box on screen; its answer is then dropped.
kit::Task<bool> ask(std::string tool_name, nlohmann::json args);
// The same for a call under its time limit (from inside a running tool, or the dispatcher's own box): the limit
// stands still while the box waits for the user, and a cut of the limit (the user's stop) closes the box as No.
kit::Task<bool> ask(tools::ToolContext& ctx, std::string tool_name, nlohmann::json args);

}  // namespace ostrel::confirm
