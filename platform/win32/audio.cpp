// Not on the Windows API yet: every call answers that the facility is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace {

class UnavailableAudio final : public Audio {
  static constexpr HResult kCode = not_available_code(Missing::Audio);

 public:
  HResult initialize_com() override { return kCode; }
  void uninitialize_com() override {}
  HResultOr<std::unique_ptr<AudioDeviceEnumerator>> create_enumerator() override { return std::unexpected(kCode); }
  HResultOr<std::unique_ptr<AudioEvent>> create_event() override { return std::unexpected(kCode); }
};

}  // namespace

std::shared_ptr<Audio> make_audio() { return std::make_shared<UnavailableAudio>(); }

}  // namespace ostrel::platform::win32
