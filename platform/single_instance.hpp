#pragma once
// The named mutex by which one daemon per machine is told apart from a second start.
#include <cstdint>
#include <string>

namespace ostrel::platform {

inline constexpr std::uint32_t kErrorAlreadyExists = 183;  // ERROR_ALREADY_EXISTS

// What CreateMutexW (no security attributes, not initially owned) gave.
struct NamedMutex {
  std::uint64_t handle = 0;      // 0: the call failed and `last_error` says why
  std::uint32_t last_error = 0;  // GetLastError after the call: kErrorAlreadyExists when the name existed
  bool already_exists() const { return handle != 0 && last_error == kErrorAlreadyExists; }
};

class SingleInstance {
 public:
  virtual ~SingleInstance() = default;
  // Creates (or opens) the mutex. The handle is kept until the process ends; the system then releases it.
  virtual NamedMutex create_mutex(const std::string& name) = 0;
};

}  // namespace ostrel::platform
