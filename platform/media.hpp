#pragma once
// The system media transport controls: which media session is current and how its playback stands.
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>

namespace ostrel::platform {

// GlobalSystemMediaTransportControlsSessionPlaybackStatus, in the system's numbering.
enum class PlaybackStatus : std::uint8_t { Closed = 0, Opened = 1, Changing = 2, Stopped = 3, Playing = 4, Paused = 5 };

// "Closed", "Opened", ... as the system names the statuses.
std::string_view to_text(PlaybackStatus s);
// The inverse, ignoring ASCII case; none for any other word.
std::optional<PlaybackStatus> playback_status_from_text(std::string_view text);

class MediaSessions {
 public:
  virtual ~MediaSessions() = default;
  // The session manager's current session and its playback information's status: none when there is no
  // current session; the failing call's HRESULT when the manager, the session or its information cannot be
  // had. Blocking (it waits for the manager's asynchronous request): callers run it on the blocking pool.
  virtual std::expected<std::optional<PlaybackStatus>, std::uint32_t> current_playback_status() = 0;
};

}  // namespace ostrel::platform
