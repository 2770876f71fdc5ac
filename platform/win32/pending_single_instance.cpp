// Until the Windows API version lands, this facility answers that it is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace {
class PendingSingleInstance final : public SingleInstance {
 public:
  NamedMutex create_mutex(const std::string&) override {
    return NamedMutex{0, not_available_code(Missing::SingleInstance)};
  }
};
}  // namespace

std::shared_ptr<SingleInstance> make_single_instance() { return std::make_shared<PendingSingleInstance>(); }

}  // namespace ostrel::platform::win32
