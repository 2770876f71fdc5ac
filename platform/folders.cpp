#include "platform/folders.hpp"

#include <cstdlib>

#include "platform/utf8_path.hpp"

namespace ostrel::platform {

std::optional<std::filesystem::path> profile_from_environment() {
  const char* value = std::getenv("USERPROFILE");
  if (value == nullptr) return std::nullopt;
  const std::filesystem::path folder = utf8_path(value);
  if (folder.empty() || !folder.is_absolute()) return std::nullopt;
  return folder;
}

}  // namespace ostrel::platform
