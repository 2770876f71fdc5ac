// Not on the Windows API yet: every call answers that the facility is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace {

class UnavailableOcr final : public Ocr {
 public:
  std::expected<OcrText, std::string> recognize_file(const std::filesystem::path&) override {
    return std::unexpected(not_available_text(Missing::Ocr));
  }
};

}  // namespace

std::shared_ptr<Ocr> make_ocr() { return std::make_shared<UnavailableOcr>(); }

}  // namespace ostrel::platform::win32
