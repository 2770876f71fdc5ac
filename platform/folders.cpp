#include "platform/folders.hpp"

#include <cstdlib>

#include "platform/utf8_path.hpp"

namespace ostrel::platform {

std::optional<std::filesystem::path> profile_from_environment() {
  // A Linux shell sets HOME alone; USERPROFILE, where a caller sets it, names the profile as on Windows.
  for (const char* name : {"USERPROFILE", "HOME"}) {
    const char* value = std::getenv(name);
    if (value == nullptr) continue;
    std::filesystem::path folder = utf8_path(value);
    if (!folder.empty() && folder.is_absolute()) return folder;
  }
  return std::nullopt;
}

}  // namespace ostrel::platform
