// Until the Windows API version lands, this facility answers that it is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace {
class PendingDisplay final : public Display {
 public:
  bool set_per_monitor_dpi_awareness() override { return false; }
};
}  // namespace

std::shared_ptr<Display> make_display() { return std::make_shared<PendingDisplay>(); }

}  // namespace ostrel::platform::win32
