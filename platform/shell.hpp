#pragma once
// The shell's verbs on files: open with the associated application, move to the Recycle Bin.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::platform {

// What became of an item handed to the Recycle Bin.
struct Recycling {
  enum class Outcome {
    Recycled,  // it lies in the bin now
    Refused,   // the bin cannot take it (its volume has no bin, it is larger than the bin): it was left in place
    Destroyed, // the shell deleted it for good although the bin was asked for
    Aborted,   // the shell stopped before the item was done
    Failed,    // the shell's error, in `code`
  };
  Outcome outcome = Outcome::Failed;
  std::int64_t code = 0;
};

class Shell {
 public:
  virtual ~Shell() = default;
  // Opens the item with its default application without waiting for it ("open" verb, shown normally).
  // A value above 32 is success; anything else is the shell's error code.
  virtual std::intptr_t open(const std::filesystem::path& item) = 0;
  // ShellExecuteExW with no owner, the "open" verb, `file`, `parameters` (passed even when empty), no working
  // folder and SW_SHOWNORMAL, finished before it returns and without error boxes: the shell resolves the name
  // (its application paths, the search path, a file's association) and starts the program detached. A value
  // above 32 is success; anything else is its code. The shell looks a bare name up in the working folder before
  // anywhere else: callers hand it what find_program found.
  virtual std::intptr_t open_program(const std::u16string& file, const std::u16string& parameters) = 0;
  // The file the system starts under a bare name (no folder, drive or scheme in it): the one its application
  // paths (App Paths) register, else the first of the system folders and the search path holding the name, or
  // the name with a PATHEXT type when it has none of its own. Never one of the working folder. None when no such
  // place holds it.
  virtual std::optional<std::u16string> find_program(const std::u16string& name) = 0;
  // Moves one file or folder (with its contents) to the Recycle Bin, never destroying it instead, without
  // any confirmation or error box.
  virtual Recycling recycle(const std::filesystem::path& item) = 0;
  // Whether the system counts files of this type (an extension with its dot, ".pif") among those whose opening
  // runs code: what the system's own warning before opening a downloaded file goes by (AssocIsDangerous).
  virtual bool counts_as_program(std::string_view extension) = 0;
};

}  // namespace ostrel::platform
