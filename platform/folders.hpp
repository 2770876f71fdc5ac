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

}  // namespace ostrel::platform
