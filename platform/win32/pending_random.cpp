// Until the Windows API version lands, this facility answers that it is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace {
class PendingRandom final : public Random {
 public:
  bool fill(std::span<std::uint8_t>) override { return false; }
};
}  // namespace

std::shared_ptr<Random> make_random() { return std::make_shared<PendingRandom>(); }

}  // namespace ostrel::platform::win32
