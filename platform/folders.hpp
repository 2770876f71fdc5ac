#pragma once
#include <filesystem>
#include <optional>

namespace ostrel::platform {

enum class KnownFolder { Profile, LocalAppData, Documents, Downloads, Desktop, Music, Pictures, Videos, Public, PublicDesktop };

// The shell's known folders. None when the folder cannot be resolved.
class Folders {
 public:
  virtual ~Folders() = default;
  virtual std::optional<std::filesystem::path> known_folder(KnownFolder f) = 0;
};

// The folder that the environment variable USERPROFILE names, for the database, the trace and the logs. None
// when it is unset, empty or relative: their files never land below the working folder.
std::optional<std::filesystem::path> profile_from_environment();

}  // namespace ostrel::platform
