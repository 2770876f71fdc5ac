#include <windows.h>

#include <memory>

#include "platform/display.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform {

namespace {

class WinDisplay : public Display {
 public:
  bool set_per_monitor_dpi_awareness() override {
    return ::SetProcessDpiAwarenessContext(DPI_AWARENESS_CONTEXT_PER_MONITOR_AWARE_V2) != FALSE;
  }
};

}  // namespace

namespace win32 {
std::shared_ptr<Display> make_display() { return std::make_shared<WinDisplay>(); }
}  // namespace win32

}  // namespace ostrel::platform
