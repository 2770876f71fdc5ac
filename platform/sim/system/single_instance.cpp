#include "platform/sim/system/single_instance.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <string>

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
}  // namespace

SimSingleInstance::SimSingleInstance()
    : folder_(fs::temp_directory_path() / ("ostrel-mutexes-" + std::to_string(::getuid()))) {}

SimSingleInstance::~SimSingleInstance() {
  for (int fd : held_) ::close(fd);
}

NamedMutex SimSingleInstance::create_mutex(const std::string& name) {
  std::lock_guard lock(mu_);
  if (failing_ != 0) return {0, failing_};
  if (name.empty()) return {0, kMutexInvalidName};
  std::error_code ec;
  fs::create_directories(folder_, ec);
  if (ec) return {0, kMutexAccessDenied};
  ::chmod(folder_.c_str(), 0700);
  const fs::path file = folder_ / lock_file_name(name);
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
  return folder_;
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
