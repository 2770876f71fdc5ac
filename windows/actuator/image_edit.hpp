#pragma once
// Tools that work on image files rather than the screen.
#include <expected>
#include <string>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::image_edit {

// An image save's outcome as a tool reports it: a failure becomes External "save image: {reason}".
std::expected<void, tools::ToolError> save_error(const std::expected<void, std::string>& saved);

}  // namespace ostrel::actuator::image_edit
