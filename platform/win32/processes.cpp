#include <windows.h>
#include <psapi.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/processes.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform {

namespace {

std::uint64_t process_ticks(const FILETIME& t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// The executable's full Win32 path, the one GetModuleFileNameExW gives for the main module. Asked of
// QueryFullProcessImageNameW, which needs no more than the limited query handle everywhere; the module call
// makes do with it only from Windows 10 on, and some systems (Wine) still want PROCESS_VM_READ, which elevated
// and protected processes refuse. The buffer grows until the path fits.
std::expected<std::u16string, std::uint32_t> full_image_name(HANDLE process) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD size = static_cast<DWORD>(buffer.size());
    if (::QueryFullProcessImageNameW(process, 0, buffer.data(), &size) != FALSE)
      return std::u16string(reinterpret_cast<const char16_t*>(buffer.data()), size);
    const DWORD error = ::GetLastError();
    // The call leaves room for the longest path the system allows; past that, more room cannot help.
    if (error != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 0x10000) return std::unexpected(error);
    buffer.resize(buffer.size() * 2);
  }
}

class ProcessHandle {
 public:
  explicit ProcessHandle(HANDLE h) : h_(h) {}
  ~ProcessHandle() {
    if (h_ != nullptr) ::CloseHandle(h_);
  }
  ProcessHandle(const ProcessHandle&) = delete;
  ProcessHandle& operator=(const ProcessHandle&) = delete;
  HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

class WinProcessQuery : public ProcessQuery {
 public:
  explicit WinProcessQuery(HANDLE h) : process_(h) {}

  std::optional<std::uint64_t> cpu_time() override {
    FILETIME created, exited, kernel, user;
    if (::GetProcessTimes(process_.get(), &created, &exited, &kernel, &user) == FALSE) return std::nullopt;
    return process_ticks(kernel) + process_ticks(user);
  }

  std::u16string module_file_name(std::size_t capacity) override {
    if (capacity == 0) return {};
    auto path = full_image_name(process_.get());
    if (!path) return {};
    // Cut as a fixed buffer of `capacity` units would cut it, its last unit kept for the terminator.
    if (path->size() > capacity - 1) path->resize(capacity - 1);
    return std::move(*path);
  }

  std::optional<std::uint64_t> working_set() override {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    if (::GetProcessMemoryInfo(process_.get(), &counters, sizeof counters) == FALSE) return std::nullopt;
    return counters.WorkingSetSize;
  }

 private:
  ProcessHandle process_;
};

class WinProcesses : public Processes {
 public:
  std::expected<std::u16string, std::uint32_t> image_path(std::uint32_t process_id) override {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (h == nullptr) return std::unexpected(::GetLastError());
    ProcessHandle process(h);
    return full_image_name(h);
  }

  std::expected<std::vector<std::uint32_t>, std::uint32_t> enum_processes(std::size_t capacity) override {
    std::vector<DWORD> ids(capacity);
    DWORD bytes = 0;
    const auto size = static_cast<DWORD>(std::min<std::size_t>(capacity, 0x3FFFFFFF) * sizeof(DWORD));
    if (::EnumProcesses(ids.data(), size, &bytes) == FALSE) return std::unexpected(::GetLastError());
    ids.resize(std::min<std::size_t>(bytes / sizeof(DWORD), capacity));
    return std::vector<std::uint32_t>(ids.begin(), ids.end());
  }

  std::expected<std::unique_ptr<ProcessQuery>, std::uint32_t> open_limited(std::uint32_t process_id) override {
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, process_id);
    if (h == nullptr) return std::unexpected(::GetLastError());
    return std::make_unique<WinProcessQuery>(h);
  }

  std::uint32_t processor_count() override {
    SYSTEM_INFO info{};
    ::GetSystemInfo(&info);
    return info.dwNumberOfProcessors;
  }
};

}  // namespace

namespace win32 {
std::shared_ptr<Processes> make_processes() { return std::make_shared<WinProcesses>(); }
}  // namespace win32

}  // namespace ostrel::platform
