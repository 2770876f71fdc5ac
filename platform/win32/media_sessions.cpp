// Not on the Windows API yet: every call answers that the facility is not available in this build.
#include "platform/win32/factories.hpp"

namespace ostrel::platform::win32 {

namespace {

class UnavailableMediaSessions final : public MediaSessions {
 public:
  MediaRequest<std::shared_ptr<MediaSessionManager>> request_manager() override {
    return std::unexpected(ComFailure{not_available_code(Missing::MediaSessions),
                                      not_available_text(Missing::MediaSessions)});
  }
};

}  // namespace

std::shared_ptr<MediaSessions> make_media_sessions() { return std::make_shared<UnavailableMediaSessions>(); }

}  // namespace ostrel::platform::win32
