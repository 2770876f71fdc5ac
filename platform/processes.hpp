#pragma once
// Processes as the daemon sees them from a window: who owns it and which executable it runs.
#include <cstdint>
#include <expected>
#include <string>

namespace ostrel::platform {

class Processes {
 public:
  virtual ~Processes() = default;
  // OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) then GetModuleFileNameExW of the main module, the buffer
  // grown until the whole path fits, then CloseHandle. The path as the system gives it (UTF-16, possibly not
  // valid text); the Win32 error code when the process cannot be opened or its path read.
  virtual std::expected<std::u16string, std::uint32_t> image_path(std::uint32_t process_id) = 0;
};

}  // namespace ostrel::platform
