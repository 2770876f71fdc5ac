#include <windows.h>

#include <memory>
#include <string>

#include "platform/single_instance.hpp"
#include "platform/win32/factories.hpp"
#include "platform/win32/utf.hpp"

namespace ostrel::platform {

namespace {

class WinSingleInstance : public SingleInstance {
 public:
  NamedMutex create_mutex(const std::string& name) override {
    // The name must be exact: another instance finds the mutex by it.
    const auto wide = win32::wide(name, win32::Utf::Strict);
    if (!wide) return {0, ERROR_INVALID_NAME};
    // The handle is never closed: the system releases it when the process ends, and only then may the next
    // daemon own the name.
    HANDLE handle = ::CreateMutexW(nullptr, FALSE, wide->c_str());
    const DWORD last_error = ::GetLastError();
    if (handle == nullptr) return {0, last_error == 0 ? static_cast<std::uint32_t>(ERROR_INVALID_HANDLE) : last_error};
    return {reinterpret_cast<std::uintptr_t>(handle), last_error};
  }
};

}  // namespace

namespace win32 {
std::shared_ptr<SingleInstance> make_single_instance() { return std::make_shared<WinSingleInstance>(); }
}  // namespace win32

}  // namespace ostrel::platform
