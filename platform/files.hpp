#pragma once
// Files, folders and process facts that need the system's own calls: the per-user state is private to its
// owner, appends from several processes take turns through an advisory lock, and no wait for that lock is
// without a deadline. These are real files in every build, so this family is not part of the installed set.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace ostrel::platform::files {

// The error of a lock wait that reached its deadline.
std::error_code lock_timed_out();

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

 private:
  explicit File(int handle) : handle_(handle) {}
  friend std::expected<File, std::error_code> open_owner_only(const std::filesystem::path&, Write);
  friend std::expected<File, std::error_code> open_user_file(const std::filesystem::path&, UserWrite);
  friend std::error_code copy_exclusive(const std::filesystem::path&, const std::filesystem::path&);
  int handle_ = -1;
};

// Opens the file for writing, creating it readable and writable by its owner only. Append: writes go to the
// end and an existing file keeps its content and rights. Replace: the content is replaced and an existing
// file is closed to others as well. Exclusive: the file is created only when nothing stands at the path yet
// (errc::file_exists otherwise).
std::expected<File, std::error_code> open_owner_only(const std::filesystem::path& path, Write how);

// Creates the folder with its missing ancestors; the folders made here are open to their owner only, and so is
// the folder itself when it exists already (one an older version made open to others is closed). Ancestors that
// exist keep their rights.
std::error_code create_private_folders(const std::filesystem::path& dir);

// Why replace_owner_only failed: making the folder, writing the temporary file, or renaming it over the file.
struct ReplaceFailure {
  enum class Step { Folder, Write, Rename };
  Step step = Step::Write;
  std::error_code error;
};

// Replaces the file's content so that a reader sees the old bytes or the new, never a part: the bytes go to
// `{path}.tmp`, which is then renamed over the path. A failed write removes the partial temporary file; after a
// failed rename it stays, holding the new bytes. The missing folders are made first; they and the file are open
// to their owner only.
std::expected<void, ReplaceFailure> replace_owner_only(const std::filesystem::path& path, std::string_view bytes);

// A user's file opened for writing (see UserWrite).
std::expected<File, std::error_code> open_user_file(const std::filesystem::path& path, UserWrite how);

// The final path of an existing item: links resolved, "." and ".." gone. Fails for a path that does not exist.
std::expected<std::filesystem::path, std::error_code> canonical(const std::filesystem::path& path);

// Renames without ever replacing: errc::file_exists when something stands at `to`; the link itself moves, not
// its target. errc::cross_device_link when the two lie on different devices.
std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Copies a regular file's bytes to a file it creates exclusively (errc::file_exists when `to` exists); a
// partial copy is removed again.
std::error_code copy_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// The whole file's bytes.
std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path);

}  // namespace ostrel::platform::files

namespace ostrel::platform::process {

// This process's id.
std::int64_t id();
// Names the calling thread for debuggers and the system's tools (which may keep only its first characters).
void set_thread_name(std::string_view name);

}  // namespace ostrel::platform::process
