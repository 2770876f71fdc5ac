#include "windows/actuator/image_edit.hpp"

#include <fmt/format.h>

namespace ostrel::actuator::image_edit {

std::expected<void, tools::ToolError> save_error(const std::expected<void, std::string>& saved) {
  if (saved) return {};
  return std::unexpected(tools::ToolError::external(fmt::format("save image: {}", saved.error())));
}

}  // namespace ostrel::actuator::image_edit
