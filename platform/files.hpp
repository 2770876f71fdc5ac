#pragma once
// Files, folders and process facts that need the system's own calls: the per-user state is private to its
// owner, appends from several processes take turns through an advisory lock, and no wait for that lock is
// without a deadline. These are real files in every build, so this family is not part of the installed set.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace ostrel::platform::files {

// The error of a lock wait that reached its deadline.
std::error_code lock_timed_out();
// The refusals of a user's file opened through a Folder: a pipe, device or socket (never opened so that it
// could block), and a regular file with other hard links, whose other names may lie anywhere.
std::error_code not_a_regular_file();
std::error_code several_hard_links();

enum class Write { Append, Replace, Exclusive };
// How a user's file is opened for writing: created with the usual rights when missing, then emptied, appended
// to, or (Exclusive) created only when nothing stands at the path yet (errc::file_exists otherwise).
enum class UserWrite { Truncate, Append, Exclusive };

// An open file; closed when dropped.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Writes all bytes (at the end, for a file opened to append).
  std::error_code write_all(std::string_view bytes);
  std::expected<std::uintmax_t, std::error_code> size() const;
  // Whether `path` still names this open file (false once another file was renamed over it).
  bool is_named(const std::filesystem::path& path) const;
  // Takes the advisory exclusive lock that other processes see, waiting at most `wait`. lock_timed_out()
  // when another holder kept it that long; errc::not_supported when the file system has no such locks.
  // Released when the file is closed.
  std::error_code lock(std::chrono::milliseconds wait);
  std::error_code close();
  // The rest of the file's bytes, from where reading stands.
  std::expected<std::string, std::error_code> read_all();
  // As read_all, into `out`, whose storage is kept: a reader of many files allocates once.
  std::error_code read_all_into(std::string& out);
  // At most `limit` bytes from where reading stands (fewer only at the end): a header read without the rest.
  std::expected<std::string, std::error_code> read_up_to(std::size_t limit);
  // Reading goes on from `offset` bytes into the file.
  std::error_code seek(std::uintmax_t offset);
  // Appends the bytes as one piece, for a writer that holds the file's lock: when the write fails part-way (a
  // full disk), the file is cut back to where it ended before, so that no part of them stays to be read as
  // the start of the next record.
  std::error_code append_whole(std::string_view bytes);

 private:
  explicit File(std::intptr_t handle) : handle_(handle) {}
  friend class Folder;
  friend std::expected<File, std::error_code> open_owner_only(const std::filesystem::path&, Write);
  friend std::expected<File, std::error_code> open_user_file(const std::filesystem::path&, UserWrite);
  friend std::error_code copy_exclusive(const std::filesystem::path&, const std::filesystem::path&);
  // The system's handle: a descriptor, or a Windows HANDLE's value; -1 when closed.
  std::intptr_t handle_ = -1;
};

// Opens the file for writing, readable and writable by its owner only: a new file is made so, and an existing
// one that is open to others (an older version's) is closed as it is opened. Append: writes go to the end and
// an existing file keeps its content. Replace: the content is replaced. Exclusive: the file is created only
// when nothing stands at the path yet (errc::file_exists otherwise).
std::expected<File, std::error_code> open_owner_only(const std::filesystem::path& path, Write how);

// What became of a state file or folder that was found open to others.
enum class Closing {
  Closed,    // closed: it reads back open to its owner only
  LeftOpen,  // closed, yet it reads back open still (a system that keeps a grant whatever rights are set)
  Kept,      // a folder the user named, left with the rights it has
};
// Where the program hears of each such repair: set once at start; until then a finding is dropped.
using ClosingReport = void (*)(const std::filesystem::path& item, Closing outcome);
void set_closing_report(ClosingReport report);
// Called by the implementations after closing an item they found open, with what they read back, and on finding
// open a folder the user named (Kept).
void report_closing(const std::filesystem::path& item, Closing outcome);

// What becomes of the folder itself when it exists already and is open to others.
enum class Existing {
  Close,  // one of the program's own (one an older version made open to others): it is closed
  Keep,   // one the user named (a shared folder, the home folder): its rights stay, and it is reported as Kept
};

// Creates the folder with its missing ancestors; the folders made here are open to their owner only. The folder
// itself, when it exists already, is treated as `existing` says. Ancestors that exist keep their rights.
std::error_code create_private_folders(const std::filesystem::path& dir, Existing existing = Existing::Close);

// Why replace_owner_only failed: making the folder, writing the temporary file, or renaming it over the file.
struct ReplaceFailure {
  enum class Step { Folder, Write, Rename };
  Step step = Step::Write;
  std::error_code error;
};

// Replaces the file's content so that a reader sees the old bytes or the new, never a part: the bytes go to
// `{path}.tmp`, which is then renamed over the path. A failed write removes the partial temporary file; after a
// failed rename it stays, holding the new bytes. The missing folders are made first; they and the file are open
// to their owner only, and the file's folder, when it exists, is treated as `folder` says.
std::expected<void, ReplaceFailure> replace_owner_only(const std::filesystem::path& path, std::string_view bytes,
                                                       Existing folder = Existing::Close);

// A user's file opened for writing (see UserWrite).
std::expected<File, std::error_code> open_user_file(const std::filesystem::path& path, UserWrite how);

// The final path of an existing item: links resolved, "." and ".." gone. Fails for a path that does not exist.
std::expected<std::filesystem::path, std::error_code> canonical(const std::filesystem::path& path);

// Whether a path text is spelled so that Windows would read it as something other than the plain path it
// shows: a drive-relative (C:notes) or root-relative (\notes) path, a \\?\, \\.\ or \??\ prefix, a UNC path, a
// device name (CON, NUL, COM1, LPT1, ... also with an extension or trailing spaces), an alternate data stream
// (notes.txt:hidden), a component ending in a dot or a space, or a wildcard character. Text rules only, the
// same in every build.
bool windows_spelling_refused(std::string_view path);
// Whether this system reads `path` as something other than the path it shows: the Windows rules above on
// Windows; elsewhere every spelling names what it shows.
bool spelling_refused(std::string_view path);
// The plain path Windows reads a refused spelling as, where it is one on a drive: the \\.\ prefix taken off and
// each component's trailing dots and spaces dropped (C:\u\.ostrel.\x reads as C:\u\.ostrel\x); the prefixes
// \\?\ and \??\ taken off with the rest as written. Nothing for a relative, UNC or device path. Text rules only.
std::optional<std::string> windows_plain_reading(std::string_view path);
// Whether a path text holds a character Windows never allows in a name: < > " | ? *.
bool windows_invalid_name_character(std::string_view path);

// Whether two path components are one name to Windows: equal once each UTF-16 unit is upper-cased alone (the
// ordinal comparison without regard to case that the file systems use). Text rules, in every build.
bool windows_same_name(std::string_view a, std::string_view b);
// Whether this system takes two path components for the same name: the rule above on Windows, equal bytes
// elsewhere.
bool same_name(const std::filesystem::path& a, const std::filesystem::path& b);

// The absolute form of a path as this system reads it before it looks at any item: on Windows "." and ".." are
// taken away by text (as the system does); elsewhere the current folder is put in front and they stay, for
// the walk to resolve.
std::expected<std::filesystem::path, std::error_code> system_absolute(const std::filesystem::path& path);

// Renames over the file that stands at `to`, in one step: a reader sees the old file or the new one.
std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to);
// Removes the file or link at the path (a link goes, not its target).
std::error_code remove_file(const std::filesystem::path& path);

// Whether anything stands at the path, the item itself: a link counts, dangling or not, and is not followed.
// A missing item or folder on the way is false; other failures (no access) are errors.
std::expected<bool, std::error_code> item_exists(const std::filesystem::path& path);

// Renames without ever replacing: errc::file_exists when something stands at `to`; the link itself moves, not
// its target. errc::cross_device_link when the two lie on different devices.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a regular file's bytes to a file it creates exclusively (errc::file_exists when `to` exists); a
// partial copy is removed again.
std::error_code copy_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole file's bytes.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path);

// What an item is, taken from the item itself: a link is a link, never what it points to.
enum class Kind { File, Folder, Link, Other };

// An open folder. What is done through it happens in this very folder, whatever is renamed, swapped or linked
// on the way to it afterwards, and no operation follows a link at the item it names. Names are single
// components. Closed when dropped.
class Folder {
 public:
  Folder() = default;
  ~Folder();
  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;

  // The folder at an absolute path written without links, "." or "..", opened one component at a time without
  // following a link at any of them: a link met on the way fails the open (errc::too_many_symbolic_link_levels
  // or errc::not_a_directory) rather than leading elsewhere. With `create`, missing folders are made there.
  static std::expected<Folder, std::error_code> open(const std::filesystem::path& path, bool create = false);

  // The folder `name` inside this one; a link there fails as above.
  std::expected<Folder, std::error_code> folder(const std::filesystem::path& name) const;
  std::expected<Kind, std::error_code> kind(const std::filesystem::path& name) const;
  // The entries with their kinds, in the order the system lists them, without "." and "..".
  std::expected<std::vector<std::pair<std::filesystem::path, Kind>>, std::error_code> entries() const;
  // The size of the regular file `name`.
  std::expected<std::uintmax_t, std::error_code> file_size(const std::filesystem::path& name) const;

  // A user's file, opened without following a link at `name` and without ever waiting on a pipe or device.
  // Refused before any byte moves: a folder (errc::is_a_directory), anything else that is not a regular file
  // (not_a_regular_file()), a regular file with more than one hard link (several_hard_links()). Writing
  // follows UserWrite; Truncate empties the file only once it passed those checks.
  std::expected<File, std::error_code> open_read(const std::filesystem::path& name) const;
  std::expected<File, std::error_code> open_write(const std::filesystem::path& name, UserWrite how) const;

  // As rename_no_replace and copy_exclusive above, between `name` here and `to_name` in `to`. The copy takes
  // a user's file as open_read does: a file with other hard links is refused (several_hard_links()).
  std::error_code rename_no_replace(const std::filesystem::path& name, const Folder& to,
                                    const std::filesystem::path& to_name) const;
  std::error_code copy_exclusive(const std::filesystem::path& name, const Folder& to,
                                 const std::filesystem::path& to_name) const;
  // Renames `name` here to `to_name` in `to`, replacing a file or link standing there (the entry, never what a
  // link there points to): the way a finished new version takes the name of the old one at once. A regular
  // file replaced hands its rights to the new one: its mode, group and extended attributes (on Windows its
  // security descriptor), as far as the system lets the owner give them; a new name keeps the usual ones.
  std::error_code rename_replacing(const std::filesystem::path& name, const Folder& to,
                                   const std::filesystem::path& to_name) const;
  // Removes the file or link `name` (a link goes, not its target).
  std::error_code remove_file(const std::filesystem::path& name) const;

  // A path that names `name` in this very folder for as long as the folder stays open, for a facility that
  // takes paths (the shell's recycle bin): later changes on the way to the folder cannot redirect it.
  std::filesystem::path item_path(const std::filesystem::path& name) const;

 private:
  explicit Folder(std::intptr_t handle) : handle_(handle) {}
  std::intptr_t handle_ = -1;
};

}  // namespace ostrel::platform::files

namespace ostrel::platform::process {

// This process's id.
std::int64_t id();
// Names the calling thread for debuggers and the system's tools (which may keep only its first characters).
void set_thread_name(std::string_view name);

}  // namespace ostrel::platform::process
