#pragma once
// The shell's verbs on files: open with the associated application, move to the Recycle Bin.
#include <cstdint>
#include <filesystem>
#include <string>

namespace ostrel::platform {

// Flags of a shell file operation, with the values the system gives them.
namespace shell_flags {
inline constexpr std::uint32_t kSilent = 0x0004;
inline constexpr std::uint32_t kNoConfirmation = 0x0010;
inline constexpr std::uint32_t kAllowUndo = 0x0040;
}  // namespace shell_flags

class Shell {
 public:
  virtual ~Shell() = default;
  // Opens the item with its default application without waiting for it ("open" verb, shown normally).
  // A value above 32 is success; anything else is the shell's error code.
  virtual std::intptr_t open(const std::filesystem::path& item) = 0;
  // ShellExecuteW with no owner, the "open" verb, `file`, `parameters` (passed even when empty), no working
  // folder and SW_SHOWNORMAL: the shell resolves the name (its application paths, the search path, a file's
  // association) and starts the program detached. A value above 32 is success; anything else is its code.
  virtual std::intptr_t open_program(const std::u16string& file, const std::u16string& parameters) = 0;
  // Moves one file or folder (with its contents) to the Recycle Bin with the given operation flags.
  // 0 is success; anything else is the shell's error code.
  virtual int recycle(const std::filesystem::path& item, std::uint32_t flags) = 0;
};

}  // namespace ostrel::platform
