// The file facilities with the calls of the system the stand-in runs on: the files are real.
#include "platform/files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace ostrel::platform::files {

namespace {

std::error_code last_error() { return {errno, std::generic_category()}; }

// Reads until the end into `out`, reusing its storage; the handle stays open. The file's size sizes the first
// read (one byte more, to see the end in the same call), and nothing is zero-filled before it is read into.
std::error_code read_rest_into(int handle, std::string& out) {
  out.clear();
  std::size_t chunk = 16384;
  struct stat st{};
  if (::fstat(handle, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    const off_t at = ::lseek(handle, 0, SEEK_CUR);
    if (at >= 0 && at < st.st_size) chunk = static_cast<std::size_t>(st.st_size - at) + 1;
  }
  std::size_t have = 0;
  for (;;) {
    int err = 0;
    bool end = false;
    out.resize_and_overwrite(std::max(out.capacity(), have + chunk), [&](char* p, std::size_t n) {
      while (have < n) {
        const ssize_t got = ::read(handle, p + have, n - have);
        if (got < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (got == 0) {
          end = true;
          break;
        }
        have += static_cast<std::size_t>(got);
      }
      return have;
    });
    if (err != 0) return {err, std::generic_category()};
    if (end) return {};
    chunk = std::max<std::size_t>(have, 16384);  // the file grew: double
  }
}

std::expected<std::string, std::error_code> read_rest(int handle) {
  std::string out;
  if (auto ec = read_rest_into(handle, out)) return std::unexpected(ec);
  return out;
}

Kind kind_of(mode_t mode) {
  if (S_ISREG(mode)) return Kind::File;
  if (S_ISDIR(mode)) return Kind::Folder;
  if (S_ISLNK(mode)) return Kind::Link;
  return Kind::Other;
}

// What a user's file must be before a byte is read or written.
std::error_code refusal_of(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return std::make_error_code(std::errc::is_a_directory);
  if (!S_ISREG(st.st_mode)) return not_a_regular_file();
  if (st.st_nlink > 1) return several_hard_links();
  return {};
}

// A name must be one component: anything else would walk past the folder the handle holds.
bool single_component(const std::filesystem::path& name) {
  const auto& n = name.native();
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos;
}

std::error_code bad_name() { return std::make_error_code(std::errc::invalid_argument); }

}  // namespace

File::~File() { (void)close(); }

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    (void)close();
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

std::error_code File::write_all(std::string_view bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    auto n = ::write(handle_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<std::uintmax_t, std::error_code> File::size() const {
  struct stat st{};
  if (::fstat(handle_, &st) != 0) return std::unexpected(last_error());
  return static_cast<std::uintmax_t>(st.st_size);
}

bool File::is_named(const std::filesystem::path& path) const {
  struct stat held{}, named{};
  if (::fstat(handle_, &held) != 0 || ::stat(path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

std::error_code File::lock(std::chrono::milliseconds wait) {
  // There is no timed form of the call: poll without blocking, backing off up to a few milliseconds.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    if (::flock(handle_, LOCK_EX | LOCK_NB) == 0) return {};
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) {
      if (errno == ENOLCK || errno == EOPNOTSUPP || errno == ENOSYS) return std::make_error_code(std::errc::not_supported);
      return last_error();
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return lock_timed_out();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

std::error_code File::close() {
  if (handle_ < 0) return {};
  int rc = ::close(std::exchange(handle_, -1));
  return rc == 0 ? std::error_code{} : last_error();
}

std::expected<std::string, std::error_code> File::read_all() { return read_rest(handle_); }

std::error_code File::read_all_into(std::string& out) { return read_rest_into(handle_, out); }

std::expected<std::string, std::error_code> File::read_up_to(std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    const ssize_t got = ::read(handle_, out.data() + have, limit - have);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  out.resize(have);
  return out;
}

std::error_code File::seek(std::uintmax_t offset) {
  if (::lseek(handle_, static_cast<off_t>(offset), SEEK_SET) < 0) return last_error();
  return {};
}

std::error_code File::append_whole(std::string_view bytes) {
  struct stat st{};
  if (::fstat(handle_, &st) != 0) return last_error();
  auto ec = write_all(bytes);
  if (ec) (void)::ftruncate(handle_, st.st_size);
  return ec;
}

std::expected<File, std::error_code> open_owner_only(const std::filesystem::path& path, Write how) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  switch (how) {
    case Write::Append:
      flags |= O_APPEND;
      break;
    case Write::Replace:
      flags |= O_TRUNC;
      break;
    case Write::Exclusive:
      flags |= O_EXCL;
      break;
  }
  int handle = ::open(path.c_str(), flags, 0600);
  if (handle < 0) return std::unexpected(last_error());
  File file(handle);
  // The mode applies only to a file made here: one an older version left open to others is closed as it is opened.
  if (how != Write::Exclusive) {
    struct stat st{};
    if (::fstat(handle, &st) != 0) return std::unexpected(last_error());
    if ((st.st_mode & 077) != 0) {
      if (::fchmod(handle, 0600) != 0) return std::unexpected(last_error());
      const bool open = ::fstat(handle, &st) == 0 && (st.st_mode & 077) != 0;
      report_closing(path, open ? Closing::LeftOpen : Closing::Closed);
    }
  }
  return file;
}

std::expected<File, std::error_code> open_user_file(const std::filesystem::path& path, UserWrite how) {
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
  switch (how) {
    case UserWrite::Truncate:
      flags |= O_TRUNC;
      break;
    case UserWrite::Append:
      flags |= O_APPEND;
      break;
    case UserWrite::Exclusive:
      flags |= O_EXCL;
      break;
  }
  int handle = ::open(path.c_str(), flags, 0666);
  if (handle < 0) return std::unexpected(last_error());
  return File(handle);
}

// Every spelling names what it shows here.
bool spelling_refused(std::string_view) { return false; }

bool same_name(const std::filesystem::path& a, const std::filesystem::path& b) { return a.native() == b.native(); }

bool windows_same_name(std::string_view a, std::string_view b) {
  const auto na = static_cast<std::int32_t>(a.size()), nb = static_cast<std::int32_t>(b.size());
  std::int32_t i = 0, j = 0;
  while (i < na && j < nb) {
    const std::int32_t si = i, sj = j;
    UChar32 ca = 0, cb = 0;
    U8_NEXT(a.data(), i, na, ca);
    U8_NEXT(b.data(), j, nb, cb);
    if (ca < 0 || cb < 0) {
      if (a.substr(si, i - si) != b.substr(sj, j - sj)) return false;
      continue;
    }
    // Each UTF-16 unit alone, by its simple mapping: a character beyond the first plane (a surrogate pair) stays
    // as it is, as in the file systems' upcase table.
    if (ca != cb && (ca > 0xFFFF || cb > 0xFFFF || u_toupper(ca) != u_toupper(cb))) return false;
  }
  return i == na && j == nb;
}

std::expected<std::filesystem::path, std::error_code> system_absolute(const std::filesystem::path& path) {
  std::error_code ec;
  auto out = std::filesystem::absolute(path, ec);
  if (ec) return std::unexpected(ec);
  return out;
}

std::error_code rename_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? std::error_code{} : last_error();
}

std::error_code remove_file(const std::filesystem::path& path) {
  return ::unlink(path.c_str()) == 0 ? std::error_code{} : last_error();
}

std::expected<bool, std::error_code> item_exists(const std::filesystem::path& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT || errno == ENOTDIR) return false;
  return std::unexpected(last_error());
}

std::expected<std::filesystem::path, std::error_code> canonical(const std::filesystem::path& path) {
  // One walk of the path by the system, then the name it reached: linear in the path's length, where realpath
  // looks at every prefix again.
  const int held = ::open(path.c_str(), O_PATH | O_CLOEXEC);
  if (held < 0) return std::unexpected(last_error());
  std::string name(4096, '\0');
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(held)).c_str(), name.data(), name.size());
  ::close(held);
  if (n > 0 && static_cast<std::size_t>(n) < name.size() && name[0] == '/') {
    name.resize(static_cast<std::size_t>(n));
    return std::filesystem::path(std::move(name));
  }
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return std::unexpected(last_error());
  std::filesystem::path out(resolved);
  ::free(resolved);
  return out;
}

std::error_code rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  return last_error();
}

std::error_code copy_exclusive(const std::filesystem::path& from, const std::filesystem::path& to) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return last_error();
  struct stat st{};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    auto ec = S_ISREG(st.st_mode) ? last_error() : std::make_error_code(std::errc::not_supported);
    ::close(in);
    return ec;
  }
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777);
  if (out < 0) {
    auto ec = last_error();
    ::close(in);
    return ec;
  }
  File target(out);
  std::error_code ec;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    if (n == 0) break;
    if ((ec = target.write_all(std::string_view(buf, static_cast<std::size_t>(n))))) break;
  }
  ::close(in);
  if (!ec) ec = target.close();
  if (ec) {
    // The target was ours alone: a half copy must not pass for the file.
    (void)target.close();
    ::unlink(to.c_str());
  }
  return ec;
}

namespace {

// Makes the missing folders down to `dir`, each open to its owner only; those that exist are left as they are.
std::error_code make_missing_folders(const std::filesystem::path& dir) {
  if (dir.empty()) return {};
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto up = make_missing_folders(dir.parent_path())) return up;
  }
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
    if (std::filesystem::is_directory(dir, ec)) return {};
    return std::make_error_code(std::errc::not_a_directory);
  }
  return last_error();
}

}  // namespace

std::error_code create_private_folders(const std::filesystem::path& dir, Existing existing) {
  struct stat st{};
  if (dir.empty() || ::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return make_missing_folders(dir);
  if ((st.st_mode & 077) == 0) return {};
  // The user's own folder is theirs to open: said, never changed.
  if (existing == Existing::Keep) {
    report_closing(dir, Closing::Kept);
    return {};
  }
  // Older versions made their folders open to others; the next write into one closes it. A folder that cannot
  // be closed (another user's) is not written into.
  if (::chmod(dir.c_str(), st.st_mode & 0700) != 0) return last_error();
  const bool open = ::stat(dir.c_str(), &st) == 0 && (st.st_mode & 077) != 0;
  report_closing(dir, open ? Closing::LeftOpen : Closing::Closed);
  return {};
}

std::expected<std::string, std::error_code> read_all(const std::filesystem::path& path) {
  int handle = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (handle < 0) return std::unexpected(last_error());
  auto out = read_rest(handle);
  ::close(handle);
  return out;
}

Folder::~Folder() {
  if (handle_ >= 0) ::close(handle_);
}

Folder::Folder(Folder&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (handle_ >= 0) ::close(handle_);
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

std::expected<Folder, std::error_code> Folder::open(const std::filesystem::path& path, bool create) {
  if (!path.is_absolute()) return std::unexpected(bad_name());
  int root = ::open(path.root_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return std::unexpected(last_error());
  Folder at(root);
  for (const auto& part : path.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    auto next = at.folder(part);
    if (!next && next.error() == std::errc::no_such_file_or_directory && create) {
      if (::mkdirat(at.handle_, part.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(last_error());
      next = at.folder(part);
    }
    if (!next) return std::unexpected(next.error());
    at = std::move(*next);
  }
  return at;
}

std::expected<Folder, std::error_code> Folder::folder(const std::filesystem::path& name) const {
  if (!single_component(name)) return std::unexpected(bad_name());
  int handle = ::openat(handle_, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (handle < 0) return std::unexpected(last_error());
  Folder out(handle);
  // With O_PATH a link could be held as itself; only a folder passes.
  struct stat st{};
  if (::fstat(handle, &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return out;
}

std::expected<Kind, std::error_code> Folder::kind(const std::filesystem::path& name) const {
  if (!single_component(name)) return std::unexpected(bad_name());
  struct stat st{};
  if (::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return kind_of(st.st_mode);
}

std::expected<std::uintmax_t, std::error_code> Folder::file_size(const std::filesystem::path& name) const {
  if (!single_component(name)) return std::unexpected(bad_name());
  struct stat st{};
  if (::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(last_error());
  return static_cast<std::uintmax_t>(st.st_size);
}

std::expected<std::vector<std::pair<std::filesystem::path, Kind>>, std::error_code> Folder::entries() const {
  int handle = ::openat(handle_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return std::unexpected(last_error());
  DIR* dir = ::fdopendir(handle);
  if (!dir) {
    auto ec = last_error();
    ::close(handle);
    return std::unexpected(ec);
  }
  std::vector<std::pair<std::filesystem::path, Kind>> out;
  std::error_code ec;
  for (;;) {
    errno = 0;
    const dirent* e = ::readdir(dir);
    if (!e) {
      if (errno != 0) ec = last_error();
      break;
    }
    const std::string_view name(e->d_name);
    if (name == "." || name == "..") continue;
    Kind kind = Kind::Other;
    switch (e->d_type) {
      case DT_REG: kind = Kind::File; break;
      case DT_DIR: kind = Kind::Folder; break;
      case DT_LNK: kind = Kind::Link; break;
      case DT_UNKNOWN: {
        struct stat st{};
        if (::fstatat(handle_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        kind = kind_of(st.st_mode);
        break;
      }
      default: break;
    }
    out.emplace_back(std::filesystem::path(name), kind);
  }
  ::closedir(dir);
  if (ec) return std::unexpected(ec);
  return out;
}

std::expected<File, std::error_code> Folder::open_read(const std::filesystem::path& name) const {
  if (!single_component(name)) return std::unexpected(bad_name());
  // Not blocking: a pipe opens at once and is then refused by what it is.
  int handle = ::openat(handle_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (handle < 0) return std::unexpected(last_error());
  File file(handle);
  struct stat st{};
  if (::fstat(handle, &st) != 0) return std::unexpected(last_error());
  if (auto refused = refusal_of(st)) return std::unexpected(refused);
  return file;
}

std::expected<File, std::error_code> Folder::open_write(const std::filesystem::path& name, UserWrite how) const {
  if (!single_component(name)) return std::unexpected(bad_name());
  // What stands there already is judged before it is opened, so a device is never opened for writing.
  struct stat st{};
  if (how != UserWrite::Exclusive && ::fstatat(handle_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      !S_ISLNK(st.st_mode)) {
    if (auto refused = refusal_of(st)) return std::unexpected(refused);
  }
  int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  if (how == UserWrite::Append) flags |= O_APPEND;
  if (how == UserWrite::Exclusive) flags |= O_EXCL;
  int handle = ::openat(handle_, name.c_str(), flags, 0666);
  if (handle < 0) {
    // A pipe without a reader: opening it to write without waiting finds no one at the other end.
    if (errno == ENXIO) return std::unexpected(not_a_regular_file());
    return std::unexpected(last_error());
  }
  File file(handle);
  if (::fstat(handle, &st) != 0) return std::unexpected(last_error());
  if (auto refused = refusal_of(st)) return std::unexpected(refused);
  if (how == UserWrite::Truncate && ::ftruncate(handle, 0) != 0) return std::unexpected(last_error());
  return file;
}

std::error_code Folder::rename_no_replace(const std::filesystem::path& name, const Folder& to,
                                          const std::filesystem::path& to_name) const {
  if (!single_component(name) || !single_component(to_name)) return bad_name();
  if (::renameat2(handle_, name.c_str(), to.handle_, to_name.c_str(), RENAME_NOREPLACE) == 0) return {};
  return last_error();
}

std::error_code Folder::copy_exclusive(const std::filesystem::path& name, const Folder& to,
                                       const std::filesystem::path& to_name) const {
  if (!single_component(name) || !single_component(to_name)) return bad_name();
  int in = ::openat(handle_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return errno == ELOOP ? std::make_error_code(std::errc::not_supported) : last_error();
  File source(in);
  struct stat st{};
  if (::fstat(in, &st) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::make_error_code(std::errc::not_supported);
  // Its other names may lie anywhere: a copy would hand their content to a file of the user's own.
  if (st.st_nlink > 1) return several_hard_links();
  int out = ::openat(to.handle_, to_name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                     st.st_mode & 07777);
  if (out < 0) return last_error();
  File target(out);
  std::error_code ec;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ec = last_error();
      break;
    }
    if (n == 0) break;
    if ((ec = target.write_all(std::string_view(buf, static_cast<std::size_t>(n))))) break;
  }
  if (!ec) ec = target.close();
  if (ec) {
    // The target was ours alone: a half copy must not pass for the file.
    (void)target.close();
    ::unlinkat(to.handle_, to_name.c_str(), 0);
  }
  return ec;
}

namespace {

// The new version of a user's file keeps what the old one had beside its bytes: its extended attributes (the
// access list among them), its group where the owner may give it, and its mode, set last as a change of group
// can clear bits of it. Each is taken as far as the system allows; none stops the replacement.
void keep_rights(int old_folder, const char* old_name, int new_folder, const char* new_name) {
  struct Held {
    int fd;
    ~Held() {
      if (fd >= 0) ::close(fd);
    }
  };
  const int old_file = ::openat(old_folder, old_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (old_file < 0) return;
  const Held old_held{old_file};
  struct stat old_st{};
  if (::fstat(old_file, &old_st) != 0 || !S_ISREG(old_st.st_mode)) return;
  const int new_file = ::openat(new_folder, new_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (new_file < 0) return;
  const Held new_held{new_file};
  struct stat new_st{};
  if (::fstat(new_file, &new_st) != 0 || !S_ISREG(new_st.st_mode)) return;
  const ssize_t listed = ::flistxattr(old_file, nullptr, 0);
  if (listed > 0) {
    std::string names(static_cast<std::size_t>(listed), '\0');
    const ssize_t got = ::flistxattr(old_file, names.data(), names.size());
    for (std::size_t at = 0; got > 0 && at < static_cast<std::size_t>(got);) {
      const char* key = names.c_str() + at;
      at += std::strlen(key) + 1;
      const ssize_t size = ::fgetxattr(old_file, key, nullptr, 0);
      if (size < 0) continue;
      std::string value(static_cast<std::size_t>(size), '\0');
      const ssize_t read = ::fgetxattr(old_file, key, value.data(), value.size());
      if (read >= 0) (void)::fsetxattr(new_file, key, value.data(), static_cast<std::size_t>(read), 0);
    }
  }
  if (new_st.st_gid != old_st.st_gid) (void)::fchown(new_file, static_cast<uid_t>(-1), old_st.st_gid);
  (void)::fchmod(new_file, old_st.st_mode & 07777);
}

}  // namespace

std::error_code Folder::rename_replacing(const std::filesystem::path& name, const Folder& to,
                                         const std::filesystem::path& to_name) const {
  if (!single_component(name) || !single_component(to_name)) return bad_name();
  keep_rights(to.handle_, to_name.c_str(), handle_, name.c_str());
  if (::renameat(handle_, name.c_str(), to.handle_, to_name.c_str()) == 0) return {};
  return last_error();
}

std::error_code Folder::remove_file(const std::filesystem::path& name) const {
  if (!single_component(name)) return bad_name();
  if (::unlinkat(handle_, name.c_str(), 0) == 0) return {};
  return last_error();
}

std::filesystem::path Folder::item_path(const std::filesystem::path& name) const {
  // The process's own name for the open folder: the system resolves it to the folder held, not to a path.
  return std::filesystem::path("/proc/self/fd") / std::to_string(handle_) / name;
}

}  // namespace ostrel::platform::files

namespace ostrel::platform::process {

std::int64_t id() { return static_cast<std::int64_t>(::getpid()); }

void set_thread_name(std::string_view name) {
  // The system keeps 15 characters and a terminator.
  std::string kept(name.substr(0, 15));
  ::pthread_setname_np(::pthread_self(), kept.c_str());
}

}  // namespace ostrel::platform::process
