// Until the Windows API version lands, this facility answers that it is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace {
// No message: describe_error shows the code alone.
class PendingErrors final : public ErrorText {
 public:
  std::string message(std::uint32_t) override { return {}; }
};
}  // namespace

std::shared_ptr<ErrorText> make_errors() { return std::make_shared<PendingErrors>(); }

}  // namespace ostrel::platform::win32
