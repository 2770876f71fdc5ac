#pragma once
// Processes as the daemon sees them from a window: who owns it and which executable it runs.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::platform {

// An open limited-query handle; closed when dropped.
class ProcessQuery {
 public:
  virtual ~ProcessQuery() = default;
  // GetProcessTimes: kernel time plus user time, 100-nanosecond units; none when the call fails.
  virtual std::optional<std::uint64_t> cpu_time() = 0;
  // GetModuleFileNameExW without a module into `capacity` units: at most capacity - 1 units, cut short when
  // longer; empty when the call fails.
  virtual std::u16string module_file_name(std::size_t capacity) = 0;
  // GetProcessMemoryInfo's WorkingSetSize in bytes; none when the call fails.
  virtual std::optional<std::uint64_t> working_set() = 0;
};

class Processes {
 public:
  virtual ~Processes() = default;
  // OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION) then GetModuleFileNameExW of the main module, the buffer
  // grown until the whole path fits, then CloseHandle. The path as the system gives it (UTF-16, possibly not
  // valid text); the Win32 error code when the process cannot be opened or its path read.
  virtual std::expected<std::u16string, std::uint32_t> image_path(std::uint32_t process_id) = 0;

  // --- the process status calls ---
  // EnumProcesses into a buffer of `capacity` ids: the ids it holds (zeros included), or the Win32 error code.
  virtual std::expected<std::vector<std::uint32_t>, std::uint32_t> enum_processes(std::size_t capacity) = 0;
  // OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION), which a process may refuse (a Win32 code).
  virtual std::expected<std::unique_ptr<ProcessQuery>, std::uint32_t> open_limited(std::uint32_t process_id) = 0;
  // GetSystemInfo's number of logical processors.
  virtual std::uint32_t processor_count() = 0;
};

}  // namespace ostrel::platform
