// Not on the Windows API yet: every call answers that the facility is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace {

class UnavailableScreenCapture final : public ScreenCapture {
 public:
  std::expected<std::vector<std::uint8_t>, std::string> copy_area(std::int32_t, std::int32_t, std::int32_t,
                                                                  std::int32_t) override {
    return std::unexpected(not_available_text(Missing::ScreenCapture));
  }
  std::expected<std::vector<std::uint8_t>, std::string> scaled_area(std::int32_t, std::int32_t, std::int32_t,
                                                                    std::int32_t, std::int32_t, std::int32_t) override {
    return std::unexpected(not_available_text(Missing::ScreenCapture));
  }
};

}  // namespace

std::shared_ptr<ScreenCapture> make_screen_capture() { return std::make_shared<UnavailableScreenCapture>(); }

}  // namespace ostrel::platform::win32
