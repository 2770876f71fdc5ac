#include "platform/sim/system/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "platform/folders.hpp"

namespace ostrel::platform::sim {

namespace fs = std::filesystem;

namespace {
constexpr std::uint32_t kMutexAccessDenied = 5;
constexpr std::uint32_t kMutexInvalidName = 123;

// "Global\TamrivoVoiceDaemon" becomes "Global_TamrivoVoiceDaemon.lock".
std::string lock_file_name(const std::string& name) {
  std::string out;
  for (char c : name) out += (c == '\\' || c == '/') ? '_' : c;
  return out + ".lock";
}

// The same bytes in every build of the program, so that two builds in one profile still exclude each other.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// A folder of the user's own: made here with owner-only rights, or found as a real folder the user owns. A
// name that another user made first (or a link) is refused, so that nobody else can hold or move the lock.
bool own_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::getuid();
}
}  // namespace

SimSingleInstance::SimSingleInstance() = default;

fs::path SimSingleInstance::default_folder() {
  std::string key = "no-profile";
  if (auto profile = platform::profile_from_environment()) {
    std::error_code ec;
    fs::path where = fs::weakly_canonical(*profile, ec);
    if (ec) where = profile->lexically_normal();
    std::string bytes = where.string();
    while (bytes.size() > 1 && bytes.back() == '/') bytes.pop_back();
    key = fmt::format("{:016x}", fnv1a(bytes));
  }
  return fs::path("/tmp") / ("ostrel-mutexes-" + std::to_string(::getuid())) / key;
}

SimSingleInstance::~SimSingleInstance() {
  for (int fd : held_) ::close(fd);
}

NamedMutex SimSingleInstance::create_mutex(const std::string& name) {
  std::lock_guard lock(mu_);
  if (failing_ != 0) return {0, failing_};
  if (name.empty()) return {0, kMutexInvalidName};
  fs::path folder;
  if (folder_) {
    folder = *folder_;
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return {0, kMutexAccessDenied};
    ::chmod(folder.c_str(), 0700);
  } else {
    folder = default_folder();
    if (!own_folder(folder.parent_path()) || !own_folder(folder)) return {0, kMutexAccessDenied};
  }
  const fs::path file = folder / lock_file_name(name);
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return {0, kMutexAccessDenied};
  held_.push_back(fd);
  const std::uint64_t handle = next_handle_;
  next_handle_ += 4;
  // Whoever holds the lock created the mutex; every later creation opens the existing one. The lock is per
  // open file, so a second creation inside this process sees the name taken as well, as on Windows.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return {handle, kErrorAlreadyExists};
  }
  return {handle, 0};
}

void SimSingleInstance::set_folder(fs::path folder) {
  std::lock_guard lock(mu_);
  folder_ = std::move(folder);
}

fs::path SimSingleInstance::folder() const {
  std::lock_guard lock(mu_);
  return folder_ ? *folder_ : default_folder();
}

void SimSingleInstance::set_failing(std::uint32_t win32_code) {
  std::lock_guard lock(mu_);
  failing_ = win32_code;
}

void apply_single_instance_scene(SimSingleInstance& target, const nlohmann::json& value) {
  if (!value.is_object()) throw std::runtime_error("single_instance must be an object");
  if (auto it = value.find("folder"); it != value.end()) target.set_folder(it->get<std::string>());
  if (auto it = value.find("error"); it != value.end()) target.set_failing(it->get<std::uint32_t>());
}

}  // namespace ostrel::platform::sim
