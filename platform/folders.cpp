#include "platform/folders.hpp"

#include <cstdlib>

namespace ostrel::platform {

std::optional<std::filesystem::path> profile_from_environment() {
  const char* value = std::getenv("USERPROFILE");
  if (value == nullptr) return std::nullopt;
  std::filesystem::path folder(value);
  if (folder.empty() || !folder.is_absolute()) return std::nullopt;
  return folder;
}

}  // namespace ostrel::platform
