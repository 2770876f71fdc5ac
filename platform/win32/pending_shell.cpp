// Until the Windows API version lands, this facility answers that it is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {
namespace {
// ShellExecute's answers of 32 and below are failures; 0 is the one with no more specific meaning.
class PendingShell final : public Shell {
 public:
  std::intptr_t open(const std::filesystem::path&) override { return 0; }
  std::intptr_t open_program(const std::u16string&, const std::u16string&) override { return 0; }
  int recycle(const std::filesystem::path&, std::uint32_t) override {
    return static_cast<int>(not_available_code(Missing::Shell));
  }
};
}  // namespace

std::shared_ptr<Shell> make_shell() { return std::make_shared<PendingShell>(); }

}  // namespace ostrel::platform::win32
