#pragma once
// The path gate every tool that touches a user's file goes through: which paths may be touched, how a spoken
// file name with a location keyword becomes a path, and how an admitted file is opened or replaced so that
// nothing swapped in since the check can redirect the tool.
#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/tools/tool.hpp"
#include "platform/files.hpp"

namespace ostrel::actuator::files {

namespace fs = std::filesystem;
using tools::ToolError;

// --- Admission: whether a path may be touched. ---

// A path the gate admitted. `given` is the caller's path (or the keyword folder joined with the name) and is
// what messages and result data show; the tools act on the resolved forms. Both resolved forms lie under
// USERPROFILE or PUBLIC and outside USERPROFILE/.ostrel, so a link inside a keyword folder cannot lead out.
struct Target {
  fs::path given;
  // Links and junctions resolved all the way.
  fs::path resolved;
  // The resolved folder joined with the item's own name: a link here is the link, not what it points to.
  fs::path entry;
};

// A full path as the model gave it.
std::expected<Target, ToolError> admit_path(std::string_view path);
// A file named by the model inside a keyword folder.
std::expected<Target, ToolError> admit_name(std::optional<std::string_view> name, std::optional<std::string_view> hint);
// A folder the program named itself (a keyword's folder), shown as its own text.
std::expected<Target, ToolError> admit_folder(const fs::path& folder);
// The same admission for a path that must lie inside `root` (the program's own folder of pictures, say) instead
// of the user's folders: refused with `outside` unless both resolved forms lie under it, and as admit_path
// refuses a NUL, a path past the limits or a spelling the system reads as something else.
std::expected<Target, ToolError> admit_within(std::string_view path, const fs::path& root, const ToolError& outside);
// Refuses, with the private-config text, an item that holds the per-user state folder (the profile or above):
// deleting, renaming or moving it would take the configuration with it.
std::expected<void, ToolError> refuse_holding_private(const Target& target);
// Whether the gate refused the path for lying in the program's private folder.
bool refused_as_private(const ToolError& error);

// The folder of a location keyword below USERPROFILE (absent or empty: the workspace Documents/Ostrel).
std::expected<fs::path, ToolError> location_root(std::optional<std::string_view> hint);
// The folders file.list and file.find look in: one full path as given, or a keyword's folder (and the public
// Desktop after the user's for "desktop").
std::expected<std::vector<fs::path>, ToolError> search_roots(std::optional<std::string_view> hint);
// Whether a folder met on a walk below the search roots is the private one.
bool private_on_walk(const fs::path& entry, std::string_view name);

// The nearest existing ancestor resolved, the rest appended; nothing when a ".." climbs above it or a
// dangling link stands in the way.
std::optional<fs::path> resolve_path(const fs::path& given);
// Whole components: /home/me2/x does not lie under /home/me.
bool path_lies_under(const fs::path& path, const fs::path& root);
// The last component as text; empty when there is none or it is not valid UTF-8.
std::string file_name_text(const fs::path& path);
// A path text as the model writes it, with either separator.
fs::path model_path(std::string_view text);

// --- Access: every tool that reads or writes a user's file by a path from the model goes through these. ---

// Whether the call a blocking job works for is still wanted. Held by the job; the call's frame holds a
// CallLife, whose end (the call answered, or cut off by its time limit) makes it unwanted.
class CallWanted {
 public:
  explicit CallWanted(std::shared_ptr<std::atomic<bool>> cancel, std::shared_ptr<kit::TimeLimit> limit = nullptr)
      : cancel_(std::move(cancel)), limit_(std::move(limit)) {}
  bool wanted() const;
  // Runs `step` (a short last step that makes the call's effect) only while the call is still wanted; the
  // call's end waits for a step under way, so nothing of the call happens after its answer. A step that runs
  // stops the call's time limit for good: the call then answers with its effect, never with a time-out. False
  // when not run.
  bool commit(const std::function<void()>& step);
  void end();

 private:
  std::shared_ptr<std::atomic<bool>> cancel_;
  std::shared_ptr<kit::TimeLimit> limit_;
  mutable std::mutex mu_;
  bool ended_ = false;
};

// In the call's frame: ends the call's wish for its job when the frame goes, whichever way it goes.
class CallLife {
 public:
  explicit CallLife(const tools::ToolContext& ctx);
  ~CallLife();
  CallLife(const CallLife&) = delete;
  CallLife& operator=(const CallLife&) = delete;
  std::shared_ptr<CallWanted> wanted() const { return wanted_; }

 private:
  std::shared_ptr<CallWanted> wanted_;
};

// An admitted item's folder, opened along the checked path without following a link, and the item's name in
// it: the tool then acts through the folder, so nothing swapped in on the way since the check can redirect it.
struct Place {
  platform::files::Folder folder;
  fs::path name;
};
// `checked` is a resolved form of an admitted target. With `make_folders`, missing folders on the way are made
// below the checked ones, never through a link.
std::expected<Place, std::error_code> place_of(const fs::path& checked, bool make_folders = false);

// Whether anything stands at an admitted path: the entry itself in the folder that was checked, a link counted
// as itself and never followed.
std::expected<bool, std::error_code> exists_checked(const Target& target);
// Opens an admitted file for reading relative to the folder that was checked: no link on the way, no swap
// since the check can redirect it, and no open waits on a pipe or device. Refused unless a regular file with a
// single link (see kind_refusal). A missing file is errc::no_such_file_or_directory.
std::expected<platform::files::File, std::error_code> open_checked(const Target& target);
// A file checked as open_checked checks it, held with its folder for a facility that takes a path (the system's
// text recognition): `path()` names the entry in the held folder, which no change on the way to it redirects.
struct HeldFile {
  platform::files::Folder folder;
  fs::path name;
  platform::files::File file;
  fs::path path() const { return folder.item_path(name); }
};
// `resolved` is a path the caller checked, written without links.
std::expected<HeldFile, std::error_code> hold_checked(const fs::path& resolved);
// Replaces what stands at the admitted target with `bytes`: a new file made beside it in the checked folder
// takes the name at once, only while `wanted` still holds (errc::operation_canceled otherwise, nothing left
// behind). Only a regular file with a single link, or nothing, may stand at the name. With `make_folders`,
// missing folders on the way are made below the checked ones, never through a link.
// `folders_failed`, when given, tells whether the error came from the folders on the way (opening or making
// them) rather than from the file.
std::error_code replace_checked(const Target& target, std::string_view bytes, CallWanted& wanted,
                                bool make_folders = false, bool* folders_failed = nullptr);
// A file a tool wrote, opened again for the tool's check as the gate opens it: the path admitted afresh, so
// that a link swapped in since leads nowhere outside, and opened without following a link or waiting on a pipe
// or device. Refused unless a regular file with a single link; the failure as a text for the check's message.
std::expected<platform::files::File, std::string> open_written(std::string_view path);
// The refusals of a user's file that are about what the file is, in words ("{op}: {name} is not a regular
// file", the hard-link text); nothing for other errors.
std::optional<ToolError> kind_refusal(std::string_view op, std::string_view name, const std::error_code& ec);
// A test waits here, on the blocking pool, just before a gated job makes its effect; and counts the effects
// refused because their call had ended.
void set_before_commit_for_tests(std::function<void()> hook);
// The same, once a job's effect is decided and just before it is made.
void set_committing_for_tests(std::function<void()> hook);
std::uint64_t refused_commits_for_tests();

}  // namespace ostrel::actuator::files
