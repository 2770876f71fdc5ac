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

// The user's profile folder, the one place every reader of the per-user state takes it from: what USERPROFILE
// names; on the stand-in desktop HOME when USERPROFILE names none. An empty or relative value counts as unset, so
// that nothing lands below the working folder; none when no variable names one.
std::optional<std::filesystem::path> profile_from_environment();

}  // namespace ostrel::platform
