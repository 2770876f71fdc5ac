// Not on the Windows API yet: every call answers that the facility is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace {

class UnavailableAutomation final : public Automation {
  static constexpr std::uint32_t kCode = not_available_code(Missing::Automation);

 public:
  std::expected<std::shared_ptr<AutomationClient>, std::uint32_t> create_client() override {
    return std::unexpected(kCode);
  }
  std::expected<AutomationElement, std::uint32_t> element_from_point(std::int32_t, std::int32_t) override {
    return std::unexpected(kCode);
  }
};

}  // namespace

std::shared_ptr<Automation> make_automation() { return std::make_shared<UnavailableAutomation>(); }

}  // namespace ostrel::platform::win32
