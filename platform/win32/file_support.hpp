#pragma once
// What the files, child-process and shell families share on Windows: UTF-8 at the program's side of the
// boundary, UTF-16 at the system's, and the system's error codes as the portable conditions callers compare.
#include <windows.h>

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/win32/utf.hpp"

namespace ostrel::platform::win32 {

// The system's message for an error code, in UTF-8, without the trailing line break.
std::string error_text(DWORD code);
// An error code of the system as std::error_code: the common ones as their portable condition (so callers
// compare against std::errc as on other systems), the rest with the system's own message.
std::error_code error_code_of(DWORD code);
inline std::error_code last_error() { return error_code_of(::GetLastError()); }

// An owner-only security descriptor: a protected DACL granting full control to the current user and SYSTEM
// alone. Folders pass their grant on to what is made inside them. Under Wine the list ends with a denial to
// Everyone as well: Wine keeps a Unix item's bits for other users unless Everyone is denied, so a folder made
// 0755 by hand would read back open (with an Everyone grant) after every repair. Windows, which grants
// nothing that is not listed, gets the two grants alone.
class OwnerOnly {
 public:
  explicit OwnerOnly(bool folder);
  ~OwnerOnly();
  OwnerOnly(const OwnerOnly&) = delete;
  OwnerOnly& operator=(const OwnerOnly&) = delete;
  // Null when the descriptor could not be built (then error() says why).
  SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }
  PACL dacl() const { return dacl_; }
  std::error_code error() const { return error_; }

 private:
  bool ok_ = false;
  std::error_code error_;
  void* user_ = nullptr;  // the token's user, with its SID
  PACL dacl_ = nullptr;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
};

// Whether the item's DACL grants only the current user and SYSTEM, whatever its protection flag.
std::expected<bool, std::error_code> is_owner_only(HANDLE item);

// The entries of a `;`-separated list as PATH and PATHEXT hold them, each without surrounding quotes; empty ones
// left out.
std::vector<std::wstring> list_entries(const std::wstring& list);
// A folder named from the drive or share down: a relative one ("." or "bin") would be the working folder's.
bool absolute_folder(const std::wstring& dir);
// The one lookup of a program by name (no folder in it): the first of `folders`, in order, that holds the name as
// it is when it has a type of its own, or the name with a type of PATHEXT (the usual four when PATHEXT names
// none). Only absolute folders are searched: the working folder never is, under any spelling. None when no
// folder holds it.
std::optional<std::wstring> find_in_folders(const std::wstring& name, const std::vector<std::wstring>& folders);

}  // namespace ostrel::platform::win32
