// Not on the Windows API yet: every call answers that the facility is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace {

class UnavailableHotkeys final : public Hotkeys {
 public:
  std::expected<void, std::uint32_t> register_hotkey(int, std::uint32_t, std::uint32_t) override {
    return std::unexpected(not_available_code(Missing::Hotkeys));
  }
};

}  // namespace

std::shared_ptr<Hotkeys> make_hotkeys() { return std::make_shared<UnavailableHotkeys>(); }

}  // namespace ostrel::platform::win32
