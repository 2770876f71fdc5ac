#include <windows.h>

#include <memory>

#include "platform/display.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform {

namespace {

class WinDisplay : public Display {
 public:
  // The manifest declares the awareness already; the call is looked up at run time, so that a system older
  // than Windows 10 1703, which lacks it, still loads the program and keeps the manifest's setting.
  bool set_per_monitor_dpi_awareness() override {
    using SetContext = BOOL(WINAPI*)(DPI_AWARENESS_CONTEXT);
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    auto set = user32 ? reinterpret_cast<SetContext>(
                            reinterpret_cast<void*>(::GetProcAddress(user32, "SetProcessDpiAwarenessContext")))
                      : nullptr;
    if (set == nullptr) {
      ::SetLastError(ERROR_PROC_NOT_FOUND);
      return false;
    }
    return set(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) != FALSE;
  }
};

}  // namespace

namespace win32 {
std::shared_ptr<Display> make_display() { return std::make_shared<WinDisplay>(); }
}  // namespace win32

}  // namespace ostrel::platform
