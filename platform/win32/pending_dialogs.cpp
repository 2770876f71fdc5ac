// Until the Windows API version lands, this facility answers that it is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace {
class PendingDialogs final : public Dialogs {
 public:
  BoxAnswer show(const MessageBoxRequest&) override { return BoxAnswer::Failed; }
};
}  // namespace

std::shared_ptr<Dialogs> make_dialogs() { return std::make_shared<PendingDialogs>(); }

}  // namespace ostrel::platform::win32
