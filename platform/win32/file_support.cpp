#include "platform/win32/file_support.hpp"

#include <aclapi.h>

#include <cstdlib>
#include <memory>

#include "platform/program_files.hpp"
#include "platform/win32/windows_version.hpp"

namespace ostrel::platform::win32 {

namespace {

class SystemCategory : public std::error_category {
 public:
  const char* name() const noexcept override { return "windows"; }
  std::string message(int code) const override { return error_text(static_cast<DWORD>(code)); }
};

const SystemCategory& system_category() {
  static const SystemCategory category;
  return category;
}

}  // namespace

std::string error_text(DWORD code) {
  wchar_t* buffer = nullptr;
  const DWORD n = ::FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
      0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text = n > 0 ? *narrow(std::wstring_view(buffer, n), Utf::Lossy) : std::string();
  if (buffer) ::LocalFree(buffer);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  if (text.empty()) text = "error " + std::to_string(code);
  return text;
}

std::error_code error_code_of(DWORD code) {
  using std::errc;
  auto generic = [](errc e) { return std::make_error_code(e); };
  switch (code) {
    case ERROR_SUCCESS: return {};
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_INVALID_DRIVE: return generic(errc::no_such_file_or_directory);
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return generic(errc::file_exists);
    case ERROR_NOT_SAME_DEVICE: return generic(errc::cross_device_link);
    case ERROR_ACCESS_DENIED: return generic(errc::permission_denied);
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY: return generic(errc::device_or_resource_busy);
    case ERROR_DIRECTORY: return generic(errc::not_a_directory);
    case ERROR_DIR_NOT_EMPTY: return generic(errc::directory_not_empty);
    case ERROR_INVALID_FUNCTION:
    case ERROR_NOT_SUPPORTED: return generic(errc::not_supported);
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return generic(errc::no_space_on_device);
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return generic(errc::not_enough_memory);
    case ERROR_FILENAME_EXCED_RANGE: return generic(errc::filename_too_long);
    case ERROR_INVALID_NAME:
    case ERROR_INVALID_PARAMETER: return generic(errc::invalid_argument);
    case ERROR_CANT_RESOLVE_FILENAME: return generic(errc::too_many_symbolic_link_levels);
    case ERROR_WRITE_PROTECT: return generic(errc::read_only_file_system);
    default: return {static_cast<int>(code), system_category()};
  }
}

OwnerOnly::OwnerOnly(bool folder) {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    error_ = last_error();
    return;
  }
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  user_ = std::malloc(size);
  const bool got = user_ && ::GetTokenInformation(token, TokenUser, user_, size, &size);
  if (!got) error_ = last_error();
  ::CloseHandle(token);
  if (!got) return;
  PSID user = static_cast<TOKEN_USER*>(user_)->User.Sid;
  BYTE system_sid[SECURITY_MAX_SID_SIZE];
  DWORD system_size = sizeof system_sid;
  if (!::CreateWellKnownSid(WinLocalSystemSid, nullptr, system_sid, &system_size)) {
    error_ = last_error();
    return;
  }
  BYTE everyone_sid[SECURITY_MAX_SID_SIZE];
  DWORD everyone_size = sizeof everyone_sid;
  const bool deny_everyone = running_under_wine();
  if (deny_everyone && !::CreateWellKnownSid(WinWorldSid, nullptr, everyone_sid, &everyone_size)) {
    error_ = last_error();
    return;
  }
  const DWORD acl_size = sizeof(ACL) + 3 * (sizeof(ACCESS_ALLOWED_ACE) - sizeof(DWORD)) + ::GetLengthSid(user) +
                         ::GetLengthSid(system_sid) + (deny_everyone ? ::GetLengthSid(everyone_sid) : 0);
  dacl_ = static_cast<PACL>(std::malloc(acl_size));
  const DWORD inherit = folder ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0;
  if (!dacl_ || !::InitializeAcl(dacl_, acl_size, ACL_REVISION) ||
      !::AddAccessAllowedAceEx(dacl_, ACL_REVISION, inherit, FILE_ALL_ACCESS, user) ||
      !::AddAccessAllowedAceEx(dacl_, ACL_REVISION, inherit, FILE_ALL_ACCESS, system_sid) ||
      // After the grants: the user and SYSTEM keep what they were granted.
      (deny_everyone && !::AddAccessDeniedAceEx(dacl_, ACL_REVISION, inherit, FILE_ALL_ACCESS, everyone_sid)) ||
      !::InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) ||
      !::SetSecurityDescriptorDacl(&descriptor_, TRUE, dacl_, FALSE) ||
      !::SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED, SE_DACL_PROTECTED)) {
    error_ = last_error();
    return;
  }
  attributes_.nLength = sizeof attributes_;
  attributes_.lpSecurityDescriptor = &descriptor_;
  attributes_.bInheritHandle = FALSE;
  ok_ = true;
}

OwnerOnly::~OwnerOnly() {
  std::free(dacl_);
  std::free(user_);
}

std::expected<bool, std::error_code> is_owner_only(HANDLE item) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  const DWORD rc = ::GetSecurityInfo(item, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                     nullptr, &descriptor);
  if (rc != ERROR_SUCCESS) return std::unexpected(error_code_of(rc));
  std::unique_ptr<void, decltype(&::LocalFree)> held(descriptor, &::LocalFree);
  SECURITY_DESCRIPTOR_CONTROL control = 0;
  DWORD revision = 0;
  if (!::GetSecurityDescriptorControl(descriptor, &control, &revision)) return std::unexpected(last_error());
  // No DACL at all lets everyone in. The protection flag is not asked for: what counts is who is granted (and
  // Wine never reports the flag).
  if (!dacl) return false;
  OwnerOnly wanted(false);
  if (!wanted.attributes()) return std::unexpected(wanted.error());
  ACCESS_ALLOWED_ACE* user_ace = nullptr;
  ACCESS_ALLOWED_ACE* system_ace = nullptr;
  ::GetAce(wanted.dacl(), 0, reinterpret_cast<void**>(&user_ace));
  ::GetAce(wanted.dacl(), 1, reinterpret_cast<void**>(&system_ace));
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    ACE_HEADER* header = nullptr;
    if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) return std::unexpected(last_error());
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) continue;  // a denial opens nothing
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) return false;
    PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
    if (!::EqualSid(sid, &user_ace->SidStart) && !::EqualSid(sid, &system_ace->SidStart)) return false;
  }
  return true;
}

std::vector<std::wstring> list_entries(const std::wstring& list) {
  std::vector<std::wstring> out;
  for (std::size_t from = 0; from <= list.size();) {
    auto semi = list.find(L';', from);
    if (semi == std::wstring::npos) semi = list.size();
    std::wstring part = list.substr(from, semi - from);
    from = semi + 1;
    if (part.size() >= 2 && part.front() == L'"' && part.back() == L'"') part = part.substr(1, part.size() - 2);
    if (!part.empty()) out.push_back(std::move(part));
  }
  return out;
}

bool absolute_folder(const std::wstring& dir) {
  if (dir.size() >= 3 && dir[1] == L':' && (dir[2] == L'\\' || dir[2] == L'/')) return true;
  return dir.size() >= 2 && (dir[0] == L'\\' || dir[0] == L'/') && (dir[1] == L'\\' || dir[1] == L'/');
}

namespace {

bool program_file(const std::wstring& path) {
  const DWORD attributes = ::GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

std::wstring environment_value(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  value.resize(::GetEnvironmentVariableW(name, value.data(), n));
  return value;
}

}  // namespace

std::optional<std::wstring> find_in_folders(const std::wstring& name, const std::vector<std::wstring>& folders) {
  const auto text = narrow(name, Utf::Names);
  if (name.empty() || !text) return std::nullopt;
  const bool typed = !windows_extension(*text).empty();
  auto types = list_entries(environment_value(L"PATHEXT"));
  if (types.empty()) types = {L".COM", L".EXE", L".BAT", L".CMD"};
  for (const auto& dir : folders) {
    if (!absolute_folder(dir)) continue;
    std::wstring base = dir;
    if (base.back() != L'\\' && base.back() != L'/') base += L'\\';
    base += name;
    if (typed && program_file(base)) return base;
    for (const auto& type : types)
      if (program_file(base + type)) return base + type;
  }
  return std::nullopt;
}

}  // namespace ostrel::platform::win32
