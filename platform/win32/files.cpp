// The file facilities on the Windows API: wide paths at the boundary, handles shared for delete (so a file can be
// renamed over while open, as elsewhere), and owner-only state through a protected DACL.
#include "platform/files.hpp"

#include <windows.h>
#include <aclapi.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/win32/file_support.hpp"

namespace ostrel::platform::files {

namespace {

using win32::error_code_of;
using win32::last_error;
namespace fs = std::filesystem;

HANDLE as_handle(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }
std::intptr_t as_value(HANDLE h) { return reinterpret_cast<std::intptr_t>(h); }

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The byte the advisory lock takes: far past any file's end, so that the lock (which Windows enforces on the
// bytes it covers) never stands in the way of a reader or writer that does not ask for it.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;
constexpr DWORD kLockOffsetLow = 0xFFFFFFFE;

// A name must be one component: a separator would walk past the folder held, a colon opens a stream or
// names a drive.
bool files_single_component(const fs::path& name) {
  const auto& n = name.native();
  return !n.empty() && n != L"." && n != L".." && n.find_first_of(L"/\\:") == std::wstring::npos;
}

std::error_code files_bad_name() { return std::make_error_code(std::errc::invalid_argument); }

// The long form of a path (\\?\C:\..., \\?\UNC\...), which the system takes as written: no device names, no
// trailing dots dropped, no length limit.
std::wstring long_form(const fs::path& path) {
  std::wstring p = path.native();
  for (auto& c : p)
    if (c == L'/') c = L'\\';
  if (p.starts_with(LR"(\\?\)")) return p;
  if (p.starts_with(LR"(\\)")) return LR"(\\?\UNC\)" + p.substr(2);
  return LR"(\\?\)" + p;
}

// An absolute path in the long form, its "." and ".." taken away first as the system would.
std::wstring plain_long(const fs::path& absolute) { return long_form(absolute.lexically_normal()); }

// The path without the long-form prefix, as callers and the shell expect it.
std::wstring short_form(std::wstring p) {
  if (p.starts_with(LR"(\\?\UNC\)")) return LR"(\\)" + p.substr(8);
  if (p.starts_with(LR"(\\?\)")) return p.substr(4);
  return p;
}

std::expected<std::wstring, std::error_code> final_path(HANDLE h) {
  std::wstring out(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(h, out.data(), static_cast<DWORD>(out.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    // Wine answers a short buffer with ERROR_MORE_DATA instead of the size it needs.
    if (n == 0 && ::GetLastError() == ERROR_MORE_DATA && out.size() < 32768) {
      out.resize(32768);
      continue;
    }
    if (n == 0) return std::unexpected(last_error());
    if (n < out.size()) {
      out.resize(n);
      return out;
    }
    out.resize(n + 1);
  }
}

struct Handle {
  HANDLE h = INVALID_HANDLE_VALUE;
  Handle() = default;
  explicit Handle(HANDLE value) : h(value) {}
  Handle(Handle&& o) noexcept : h(std::exchange(o.h, INVALID_HANDLE_VALUE)) {}
  Handle& operator=(Handle&&) = delete;
  ~Handle() {
    if (ok()) ::CloseHandle(h);
  }
  bool ok() const { return h != INVALID_HANDLE_VALUE && h != nullptr; }
  HANDLE release() { return std::exchange(h, INVALID_HANDLE_VALUE); }
};

Handle open_path(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags,
                 SECURITY_ATTRIBUTES* security = nullptr) {
  return Handle(::CreateFileW(path.c_str(), access, share, security, disposition, flags, nullptr));
}

// A link or junction: a reparse point whose tag says it stands for another name.
bool name_surrogate(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag);
}

std::expected<FILE_ATTRIBUTE_TAG_INFO, std::error_code> tag_info(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO info{};
  if (!::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &info, sizeof info)) return std::unexpected(last_error());
  return info;
}

// What a user's file must be before a byte is read or written: an open handle judged by the item itself.
std::error_code files_refusal_of(HANDLE h) {
  auto tag = tag_info(h);
  if (!tag) return tag.error();
  if (name_surrogate(tag->FileAttributes, tag->ReparseTag))
    return std::make_error_code(std::errc::too_many_symbolic_link_levels);
  if (tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::make_error_code(std::errc::is_a_directory);
  if (::GetFileType(h) != FILE_TYPE_DISK) return not_a_regular_file();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return last_error();
  if (info.nNumberOfLinks > 1) return several_hard_links();
  return {};
}

// Reads until the end into `out`, reusing its storage; the file's size sizes the first read (one byte more, to
// see the end in the same call). Pipes end with ERROR_BROKEN_PIPE, files with a read of nothing.
std::error_code files_read_rest_into(HANDLE h, std::string& out) {
  out.clear();
  std::size_t chunk = 16384;
  LARGE_INTEGER size{}, at{};
  if (::GetFileType(h) == FILE_TYPE_DISK && ::GetFileSizeEx(h, &size) &&
      ::SetFilePointerEx(h, LARGE_INTEGER{}, &at, FILE_CURRENT) && at.QuadPart < size.QuadPart) {
    chunk = static_cast<std::size_t>(size.QuadPart - at.QuadPart) + 1;
  }
  std::size_t have = 0;
  for (;;) {
    DWORD err = 0;
    bool end = false;
    out.resize_and_overwrite(std::max(out.capacity(), have + chunk), [&](char* p, std::size_t n) {
      while (have < n) {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(n - have, 1u << 30));
        if (!::ReadFile(h, p + have, want, &got, nullptr)) {
          const DWORD e = ::GetLastError();
          if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) end = true;
          else err = e;
          break;
        }
        if (got == 0) {
          end = true;
          break;
        }
        have += got;
      }
      return have;
    });
    if (err != 0) return error_code_of(err);
    if (end) return {};
    chunk = std::max<std::size_t>(have, 16384);  // the file grew: double
  }
}

std::expected<std::string, std::error_code> files_read_rest(HANDLE h) {
  std::string out;
  if (auto ec = files_read_rest_into(h, out)) return std::unexpected(ec);
  return out;
}

struct Found {
  DWORD attributes = 0;
  DWORD tag = 0;
  std::uintmax_t size = 0;
};

Kind kind_of(const Found& f) {
  if (name_surrogate(f.attributes, f.tag)) return Kind::Link;
  if (f.attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::Folder;
  if (f.attributes & FILE_ATTRIBUTE_DEVICE) return Kind::Other;
  return Kind::File;
}

Found found_of(const WIN32_FIND_DATAW& d) {
  return {d.dwFileAttributes, (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? d.dwReserved0 : 0,
          (static_cast<std::uintmax_t>(d.nFileSizeHigh) << 32) | d.nFileSizeLow};
}

// The item itself, never what a link at it points to.
std::expected<Found, std::error_code> find_item(const std::wstring& path) {
  WIN32_FIND_DATAW data{};
  HANDLE h = ::FindFirstFileExW(path.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (h == INVALID_HANDLE_VALUE) return std::unexpected(last_error());
  ::FindClose(h);
  return found_of(data);
}

// Copies the regular file open at `in` to a file created at `to` (never replacing); a partial copy goes again.
std::error_code copy_into(HANDLE in, const std::wstring& to) {
  if (auto tag = tag_info(in); !tag) return tag.error();
  else if (name_surrogate(tag->FileAttributes, tag->ReparseTag) || (tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
           ::GetFileType(in) != FILE_TYPE_DISK)
    return std::make_error_code(std::errc::not_supported);
  Handle out = open_path(to, GENERIC_WRITE | DELETE, kShareAll, CREATE_NEW, FILE_ATTRIBUTE_NORMAL);
  if (!out.ok()) return last_error();
  std::error_code ec;
  char buf[65536];
  for (;;) {
    DWORD got = 0;
    if (!::ReadFile(in, buf, sizeof buf, &got, nullptr)) {
      ec = last_error();
      break;
    }
    if (got == 0) break;
    DWORD done = 0;
    while (done < got) {
      DWORD n = 0;
      if (!::WriteFile(out.h, buf + done, got - done, &n, nullptr)) {
        ec = last_error();
        break;
      }
      done += n;
    }
    if (ec) break;
  }
  if (ec) {
    // The target was ours alone: a half copy must not pass for the file.
    FILE_DISPOSITION_INFO gone{TRUE};
    ::SetFileInformationByHandle(out.h, FileDispositionInfo, &gone, sizeof gone);
  }
  return ec;
}

// Applies the owner-only DACL to an item found open to others (a folder by name as well, so the files inside
// that inherit take it too), then reads it back and reports the repair with what it read: one that the system
// still shows open is never passed over. An item that grants only its owner and SYSTEM is left as it is.
std::error_code close_to_others(HANDLE h, const std::wstring& path, bool folder) {
  auto closed = win32::is_owner_only(h);
  if (!closed) return closed.error();
  if (*closed) return {};
  win32::OwnerOnly owner_only(folder);
  if (!owner_only.attributes()) return owner_only.error();
  DWORD rc = ::SetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               nullptr, nullptr, owner_only.dacl(), nullptr);
  if (rc != ERROR_SUCCESS) return error_code_of(rc);
  if (folder) {
    rc = ::SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                 DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr,
                                 owner_only.dacl(), nullptr);
    if (rc != ERROR_SUCCESS) return error_code_of(rc);
  }
  auto after = win32::is_owner_only(h);
  if (!after) return after.error();
  report_closing(fs::path(short_form(path)), *after ? Closing::Closed : Closing::LeftOpen);
  return {};
}

}  // namespace

bool spelling_refused(std::string_view path) { return windows_spelling_refused(path); }

namespace {

bool files_same_wide(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

}  // namespace

bool windows_same_name(std::string_view a, std::string_view b) {
  const auto wa = win32::wide(a, win32::Utf::Names), wb = win32::wide(b, win32::Utf::Names);
  // Bytes that are no name's text are only ever the same as themselves.
  if (!wa || !wb) return a == b;
  return files_same_wide(*wa, *wb);
}

bool same_name(const fs::path& a, const fs::path& b) { return files_same_wide(a.native(), b.native()); }

std::expected<fs::path, std::error_code> system_absolute(const fs::path& path) {
  // The system's own reading, absolute paths included (std::filesystem::absolute leaves those as they are).
  const std::wstring& given = path.native();
  if (given.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  std::wstring out(std::max<std::size_t>(given.size() + 1, MAX_PATH), L'\0');
  for (;;) {
    const DWORD n = ::GetFullPathNameW(given.c_str(), static_cast<DWORD>(out.size()), out.data(), nullptr);
    if (n == 0) return std::unexpected(last_error());
    if (n < out.size()) {
      out.resize(n);
      return fs::path(std::move(out));
    }
    out.resize(n + 1);
  }
}

std::error_code rename_replacing(const fs::path& from, const fs::path& to) {
  return ::MoveFileExW(plain_long(fs::absolute(from)).c_str(), plain_long(fs::absolute(to)).c_str(),
                       MOVEFILE_REPLACE_EXISTING)
             ? std::error_code{}
             : last_error();
}

namespace {

// `item` is in the long form already.
std::error_code remove_item(const std::wstring& item) {
  auto found = find_item(item);
  if (!found) return found.error();
  // A link to a folder (or a junction) is removed as a folder entry; the folder it names stays.
  if (name_surrogate(found->attributes, found->tag) && (found->attributes & FILE_ATTRIBUTE_DIRECTORY))
    return ::RemoveDirectoryW(item.c_str()) ? std::error_code{} : last_error();
  if (found->attributes & FILE_ATTRIBUTE_DIRECTORY) return std::make_error_code(std::errc::is_a_directory);
  return ::DeleteFileW(item.c_str()) ? std::error_code{} : last_error();
}

}  // namespace

std::error_code remove_file(const fs::path& path) { return remove_item(plain_long(fs::absolute(path))); }

// The attributes of the item itself (a link's own, never its target's) through the long form.
std::expected<DWORD, std::error_code> files_attributes(const fs::path& path) {
  std::error_code ec;
  const auto absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(ec);
  const DWORD attributes = ::GetFileAttributesW(plain_long(absolute).c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return std::unexpected(last_error());
  return attributes;
}

std::expected<bool, std::error_code> item_exists(const fs::path& path) {
  if (files_attributes(path)) return true;
  const DWORD e = ::GetLastError();
  if (e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND || e == ERROR_DIRECTORY) return false;
  return std::unexpected(error_code_of(e));
}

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
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(as_handle(handle_), bytes.data() + done, chunk, &n, nullptr)) return last_error();
    done += n;
  }
  return {};
}

std::expected<std::uintmax_t, std::error_code> File::size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(as_handle(handle_), &size)) return std::unexpected(last_error());
  return static_cast<std::uintmax_t>(size.QuadPart);
}

bool File::is_named(const fs::path& path) const {
  BY_HANDLE_FILE_INFORMATION held{}, named{};
  Handle other = open_path(plain_long(fs::absolute(path)), FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS);
  if (!other.ok() || !::GetFileInformationByHandle(as_handle(handle_), &held) ||
      !::GetFileInformationByHandle(other.h, &named))
    return false;
  return held.dwVolumeSerialNumber == named.dwVolumeSerialNumber && held.nFileIndexHigh == named.nFileIndexHigh &&
         held.nFileIndexLow == named.nFileIndexLow;
}

std::error_code File::lock(std::chrono::milliseconds wait) {
  // Asked without waiting, then again after a short pause, so that the deadline holds.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::microseconds(200);
  for (;;) {
    OVERLAPPED at{};
    at.Offset = kLockOffsetLow;
    at.OffsetHigh = kLockOffsetHigh;
    if (::LockFileEx(as_handle(handle_), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return {};
    const DWORD e = ::GetLastError();
    if (e != ERROR_LOCK_VIOLATION && e != ERROR_IO_PENDING) {
      if (e == ERROR_NOT_SUPPORTED || e == ERROR_INVALID_FUNCTION) return std::make_error_code(std::errc::not_supported);
      return error_code_of(e);
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return lock_timed_out();
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
    pause = std::min(pause * 2, std::chrono::microseconds(10'000));
  }
}

std::error_code File::close() {
  if (handle_ == -1) return {};
  // Closing the handle ends the lock as well.
  return ::CloseHandle(as_handle(std::exchange(handle_, -1))) ? std::error_code{} : last_error();
}

std::expected<std::string, std::error_code> File::read_all() { return files_read_rest(as_handle(handle_)); }

std::error_code File::read_all_into(std::string& out) { return files_read_rest_into(as_handle(handle_), out); }

std::expected<std::string, std::error_code> File::read_up_to(std::size_t limit) {
  std::string out(limit, '\0');
  std::size_t have = 0;
  while (have < limit) {
    DWORD got = 0;
    const DWORD want = static_cast<DWORD>(std::min<std::size_t>(limit - have, 1u << 30));
    if (!::ReadFile(as_handle(handle_), out.data() + have, want, &got, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) break;
      return std::unexpected(error_code_of(e));
    }
    if (got == 0) break;
    have += got;
  }
  out.resize(have);
  return out;
}

std::error_code File::seek(std::uintmax_t offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  if (!::SetFilePointerEx(as_handle(handle_), at, nullptr, FILE_BEGIN)) return last_error();
  return {};
}

std::error_code File::append_whole(std::string_view bytes) {
  LARGE_INTEGER before{};
  if (!::GetFileSizeEx(as_handle(handle_), &before)) return last_error();
  auto ec = write_all(bytes);
  if (!ec) return ec;
  // A handle that may only append cannot cut: the same file is opened again with the right to, for this alone.
  HANDLE cutter = ::ReOpenFile(as_handle(handle_), GENERIC_WRITE, kShareAll, 0);
  if (cutter != INVALID_HANDLE_VALUE) {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile = before;
    (void)::SetFileInformationByHandle(cutter, FileEndOfFileInfo, &end, sizeof end);
    ::CloseHandle(cutter);
  }
  return ec;
}

std::expected<File, std::error_code> open_owner_only(const fs::path& path, Write how) {
  win32::OwnerOnly owner_only(false);
  if (!owner_only.attributes()) return std::unexpected(owner_only.error());
  DWORD access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  DWORD disposition = OPEN_ALWAYS;
  switch (how) {
    case Write::Append:
      // Append data alone: every write lands at the end, whoever else appends.
      access = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE | WRITE_DAC | READ_CONTROL;
      break;
    case Write::Replace:
      access |= WRITE_DAC | READ_CONTROL;
      break;
    case Write::Exclusive:
      disposition = CREATE_NEW;
      break;
  }
  const auto long_path = plain_long(fs::absolute(path));
  Handle h = open_path(long_path, access, kShareAll, disposition, FILE_ATTRIBUTE_NORMAL, owner_only.attributes());
  if (!h.ok()) return std::unexpected(last_error());
  // The rights apply only to a file made here: one an older version left open to others is closed as it is opened.
  if (how != Write::Exclusive && ::GetLastError() == ERROR_ALREADY_EXISTS) {
    if (auto ec = close_to_others(h.h, long_path, false)) return std::unexpected(ec);
  }
  if (how == Write::Replace && !::SetEndOfFile(h.h)) return std::unexpected(last_error());
  return File(as_value(h.release()));
}

std::expected<File, std::error_code> open_user_file(const fs::path& path, UserWrite how) {
  DWORD access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  DWORD disposition = OPEN_ALWAYS;
  if (how == UserWrite::Append) access = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  if (how == UserWrite::Exclusive) disposition = CREATE_NEW;
  Handle h = open_path(plain_long(fs::absolute(path)), access, kShareAll, disposition, FILE_ATTRIBUTE_NORMAL);
  if (!h.ok()) return std::unexpected(last_error());
  if (how == UserWrite::Truncate && !::SetEndOfFile(h.h)) return std::unexpected(last_error());
  return File(as_value(h.release()));
}

std::expected<fs::path, std::error_code> canonical(const fs::path& path) {
  if (path.empty()) return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
  // Opened without data access, folders too; the system then names the item the handle reached.
  std::error_code ec;
  const auto absolute = fs::absolute(path, ec);
  if (ec) return std::unexpected(ec);
  Handle h = open_path(plain_long(absolute), 0, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.ok()) return std::unexpected(last_error());
  auto final = final_path(h.h);
  if (!final) return std::unexpected(final.error());
  return fs::path(short_form(std::move(*final)));
}

std::error_code rename_no_replace(const fs::path& from, const fs::path& to) {
  // Without MOVEFILE_REPLACE_EXISTING the move fails when anything stands at `to`, and without
  // MOVEFILE_COPY_ALLOWED it never turns into a copy across volumes; a link moves as itself.
  if (::MoveFileExW(plain_long(fs::absolute(from)).c_str(), plain_long(fs::absolute(to)).c_str(), 0)) return {};
  return last_error();
}

std::error_code copy_exclusive(const fs::path& from, const fs::path& to) {
  Handle in = open_path(plain_long(fs::absolute(from)), GENERIC_READ, kShareAll, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS);
  if (!in.ok()) return last_error();
  return copy_into(in.h, plain_long(fs::absolute(to)));
}

std::error_code create_private_folders(const fs::path& dir, Existing existing) {
  if (dir.empty()) return {};
  std::error_code ec;
  const auto absolute = fs::absolute(dir, ec).lexically_normal();
  if (ec) return ec;
  // The missing folders, from the top down, each made with the owner-only DACL.
  std::vector<fs::path> missing;
  for (fs::path at = absolute;; at = at.parent_path()) {
    if (auto attributes = files_attributes(at)) {
      if (*attributes & FILE_ATTRIBUTE_DIRECTORY) break;
      return std::make_error_code(std::errc::not_a_directory);
    }
    missing.push_back(at);
    if (!at.has_relative_path() || at.parent_path() == at) break;
  }
  if (!missing.empty()) {
    win32::OwnerOnly owner_only(true);
    if (!owner_only.attributes()) return owner_only.error();
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      if (::CreateDirectoryW(long_form(*it).c_str(), owner_only.attributes())) continue;
      const DWORD e = ::GetLastError();
      auto attributes = files_attributes(*it);
      if (e != ERROR_ALREADY_EXISTS || !attributes || !(*attributes & FILE_ATTRIBUTE_DIRECTORY)) return error_code_of(e);
    }
    return {};
  }
  // The user's own folder is theirs to open: said, never changed. Rights that cannot be read are not said.
  if (existing == Existing::Keep) {
    Handle h = open_path(long_form(absolute), READ_CONTROL, kShareAll, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS);
    if (!h.ok()) return {};
    if (auto closed = win32::is_owner_only(h.h); closed && !*closed) report_closing(absolute, Closing::Kept);
    return {};
  }
  // Found open to others (made by an older version, or by hand): closed again, the files inside with it. A
  // folder that cannot be closed (another user's) is not written into.
  Handle h = open_path(long_form(absolute), READ_CONTROL | WRITE_DAC, kShareAll, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS);
  if (!h.ok()) return last_error();
  return close_to_others(h.h, long_form(absolute), true);
}

std::expected<std::string, std::error_code> read_all(const fs::path& path) {
  Handle h = open_path(plain_long(fs::absolute(path)), GENERIC_READ, kShareAll, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL);
  if (!h.ok()) return std::unexpected(last_error());
  return files_read_rest(h.h);
}

// A folder is held without sharing delete: while it is open nobody renames or removes it (nor, on NTFS, a
// folder above it), so its final path keeps naming this very folder.
constexpr DWORD kFolderShare = FILE_SHARE_READ | FILE_SHARE_WRITE;

namespace {

std::expected<std::wstring, std::error_code> folder_path(std::intptr_t handle) {
  auto p = final_path(as_handle(handle));
  if (!p) return std::unexpected(p.error());
  if (!p->ends_with(L'\\')) *p += L'\\';
  return *p;
}

// The folder at `path`, held as itself: a link or junction there fails rather than leading elsewhere.
std::expected<HANDLE, std::error_code> hold_folder(const std::wstring& path) {
  Handle h = open_path(path, FILE_READ_ATTRIBUTES | FILE_LIST_DIRECTORY | SYNCHRONIZE, kFolderShare, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h.ok()) return std::unexpected(last_error());
  auto tag = tag_info(h.h);
  if (!tag) return std::unexpected(tag.error());
  if (name_surrogate(tag->FileAttributes, tag->ReparseTag))
    return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
  if (!(tag->FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return h.release();
}

}  // namespace

Folder::~Folder() {
  if (handle_ != -1) ::CloseHandle(as_handle(handle_));
}

Folder::Folder(Folder&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

Folder& Folder::operator=(Folder&& other) noexcept {
  if (this != &other) {
    if (handle_ != -1) ::CloseHandle(as_handle(handle_));
    handle_ = std::exchange(other.handle_, -1);
  }
  return *this;
}

std::expected<Folder, std::error_code> Folder::open(const fs::path& path, bool create) {
  // A drive's root (C:\); drive-relative, root-relative and UNC paths are not taken.
  if (!path.is_absolute() || !path.has_root_name() || path.root_name().native().size() != 2)
    return std::unexpected(files_bad_name());
  auto root = hold_folder(long_form(path.root_path()));
  if (!root) return std::unexpected(root.error());
  Folder at(as_value(*root));
  for (const auto& part : path.relative_path()) {
    if (part.empty()) continue;  // a trailing separator
    auto next = at.folder(part);
    if (!next && next.error() == std::errc::no_such_file_or_directory && create) {
      auto here = folder_path(at.handle_);
      if (!here) return std::unexpected(here.error());
      if (!::CreateDirectoryW((*here + part.native()).c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS)
        return std::unexpected(last_error());
      next = at.folder(part);
    }
    if (!next) return std::unexpected(next.error());
    at = std::move(*next);
  }
  return at;
}

std::expected<Folder, std::error_code> Folder::folder(const fs::path& name) const {
  if (!files_single_component(name)) return std::unexpected(files_bad_name());
  auto here = folder_path(handle_);
  if (!here) return std::unexpected(here.error());
  auto held = hold_folder(*here + name.native());
  if (!held) return std::unexpected(held.error());
  return Folder(as_value(*held));
}

std::expected<Kind, std::error_code> Folder::kind(const fs::path& name) const {
  if (!files_single_component(name)) return std::unexpected(files_bad_name());
  auto here = folder_path(handle_);
  if (!here) return std::unexpected(here.error());
  auto found = find_item(*here + name.native());
  if (!found) return std::unexpected(found.error());
  return kind_of(*found);
}

std::expected<std::uintmax_t, std::error_code> Folder::file_size(const fs::path& name) const {
  if (!files_single_component(name)) return std::unexpected(files_bad_name());
  auto here = folder_path(handle_);
  if (!here) return std::unexpected(here.error());
  auto found = find_item(*here + name.native());
  if (!found) return std::unexpected(found.error());
  return found->size;
}

std::expected<std::vector<std::pair<fs::path, Kind>>, std::error_code> Folder::entries() const {
  auto here = folder_path(handle_);
  if (!here) return std::unexpected(here.error());
  WIN32_FIND_DATAW data{};
  HANDLE h = ::FindFirstFileExW((*here + L"*").c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::pair<fs::path, Kind>> out;
  if (h == INVALID_HANDLE_VALUE) {
    if (::GetLastError() == ERROR_FILE_NOT_FOUND) return out;
    return std::unexpected(last_error());
  }
  std::error_code ec;
  do {
    const std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    out.emplace_back(fs::path(name), kind_of(found_of(data)));
  } while (::FindNextFileW(h, &data));
  if (::GetLastError() != ERROR_NO_MORE_FILES) ec = last_error();
  ::FindClose(h);
  if (ec) return std::unexpected(ec);
  return out;
}

std::expected<File, std::error_code> Folder::open_read(const fs::path& name) const {
  if (!files_single_component(name)) return std::unexpected(files_bad_name());
  auto here = folder_path(handle_);
  if (!here) return std::unexpected(here.error());
  // The item itself (a link is not followed), folders included so that they are refused by what they are.
  Handle h = open_path(*here + name.native(), GENERIC_READ, kShareAll, OPEN_EXISTING,
                       FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h.ok()) return std::unexpected(last_error());
  if (auto refused = files_refusal_of(h.h)) return std::unexpected(refused);
  return File(as_value(h.release()));
}

std::expected<File, std::error_code> Folder::open_write(const fs::path& name, UserWrite how) const {
  if (!files_single_component(name)) return std::unexpected(files_bad_name());
  auto here = folder_path(handle_);
  if (!here) return std::unexpected(here.error());
  const std::wstring item = *here + name.native();
  // What stands there already is judged before it is opened for writing.
  if (how != UserWrite::Exclusive) {
    if (auto found = find_item(item)) {
      if (name_surrogate(found->attributes, found->tag))
        return std::unexpected(std::make_error_code(std::errc::too_many_symbolic_link_levels));
      if (found->attributes & FILE_ATTRIBUTE_DIRECTORY) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
    }
  }
  DWORD access = GENERIC_WRITE | FILE_READ_ATTRIBUTES;
  if (how == UserWrite::Append) access = FILE_APPEND_DATA | FILE_READ_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
  Handle h = open_path(item, access, kShareAll, how == UserWrite::Exclusive ? CREATE_NEW : OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!h.ok()) return std::unexpected(last_error());
  if (auto refused = files_refusal_of(h.h)) return std::unexpected(refused);
  if (how == UserWrite::Truncate && !::SetEndOfFile(h.h)) return std::unexpected(last_error());
  return File(as_value(h.release()));
}

namespace {

// From one held folder to another. Without MOVEFILE_COPY_ALLOWED it never becomes a copy; a link moves as itself.
std::error_code move_between(const std::expected<std::wstring, std::error_code>& here,
                             const std::expected<std::wstring, std::error_code>& there, const fs::path& name,
                             const fs::path& to_name, DWORD flags) {
  if (!here) return here.error();
  if (!there) return there.error();
  if (::MoveFileExW((*here + name.native()).c_str(), (*there + to_name.native()).c_str(), flags)) return {};
  return last_error();
}

}  // namespace

std::error_code Folder::rename_no_replace(const fs::path& name, const Folder& to, const fs::path& to_name) const {
  if (!files_single_component(name) || !files_single_component(to_name)) return files_bad_name();
  return move_between(folder_path(handle_), folder_path(to.handle_), name, to_name, 0);
}

std::error_code Folder::copy_exclusive(const fs::path& name, const Folder& to, const fs::path& to_name) const {
  if (!files_single_component(name) || !files_single_component(to_name)) return files_bad_name();
  auto here = folder_path(handle_);
  if (!here) return here.error();
  auto there = folder_path(to.handle_);
  if (!there) return there.error();
  Handle in = open_path(*here + name.native(), GENERIC_READ, kShareAll, OPEN_EXISTING,
                        FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT);
  if (!in.ok()) return last_error();
  // Its other names may lie anywhere: a copy would hand their content to a file of the user's own.
  if (auto refused = files_refusal_of(in.h); refused == several_hard_links()) return refused;
  return copy_into(in.h, *there + to_name.native());
}

std::error_code Folder::rename_replacing(const fs::path& name, const Folder& to, const fs::path& to_name) const {
  if (!files_single_component(name) || !files_single_component(to_name)) return files_bad_name();
  auto here = folder_path(handle_);
  auto there = folder_path(to.handle_);
  if (here && there) {
    // A regular file standing there is replaced in place, so that it keeps its security descriptor, attributes
    // and streams; a link standing there is replaced itself.
    const std::wstring replaced = *there + to_name.native();
    if (auto found = find_item(replaced); found && kind_of(*found) == Kind::File) {
      if (::ReplaceFileW(replaced.c_str(), (*here + name.native()).c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                         nullptr, nullptr))
        return {};
      return last_error();
    }
  }
  return move_between(here, there, name, to_name, MOVEFILE_REPLACE_EXISTING);
}

std::error_code Folder::remove_file(const fs::path& name) const {
  if (!files_single_component(name)) return files_bad_name();
  auto here = folder_path(handle_);
  if (!here) return here.error();
  // The held folder's name is in the long form already; reading it as a path again would take it apart.
  return remove_item(*here + name.native());
}

fs::path Folder::item_path(const fs::path& name) const {
  // The held folder's final path: it cannot be renamed while held, so the name stays this folder's item.
  auto here = folder_path(handle_);
  if (!here) return {};
  return fs::path(short_form(*here)) / name;
}

}  // namespace ostrel::platform::files
