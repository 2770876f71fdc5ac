#pragma once
// The system media transport controls (Windows.Media.Control): the session manager, the sessions it lists and
// the one it calls current, and per session its player's id, what it plays, how playback stands, the five
// transport requests and the timeline. Every call is blocking; callers run them on the blocking pool.
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/errors.hpp"

namespace ostrel::platform {

// GlobalSystemMediaTransportControlsSessionPlaybackStatus, in the system's numbering. A player may report a
// value outside these six.
enum class PlaybackStatus : std::uint8_t { Closed = 0, Opened = 1, Changing = 2, Stopped = 3, Playing = 4, Paused = 5 };

// "Closed", "Opened", ... as the system names the statuses ("?" for any other value).
std::string_view to_text(PlaybackStatus s);
// The inverse, ignoring ASCII case; none for any other word.
std::optional<PlaybackStatus> playback_status_from_text(std::string_view text);

// HRESULT_FROM_WIN32(ERROR_TIMEOUT): what a wait that ran out of time reports.
inline constexpr std::uint32_t kWaitTimedOut = 0x800705B4;

// A started asynchronous operation. Waiting blocks at most `limit`: the result, none when the operation completed
// without one, or the failure (kWaitTimedOut when the limit ran out first).
template <class T>
using MediaWait = std::function<ComResult<std::optional<T>>(std::chrono::milliseconds limit)>;
// Starting one: the operation (empty when the call yielded none) or the call's failure.
template <class T>
using MediaRequest = ComResult<MediaWait<T>>;

// MediaProperties: each field read on its own.
struct MediaProperties {
  ComResult<std::string> title;
  ComResult<std::string> artist;
  ComResult<std::string> album;
};

// TimelineProperties, as TimeSpans of 100-nanosecond ticks, each read on its own.
struct MediaTimeline {
  ComResult<std::int64_t> position;
  ComResult<std::int64_t> end_time;
  ComResult<std::int64_t> start_time;
};

// TryPlayAsync, TryPauseAsync, TrySkipNextAsync, TrySkipPreviousAsync, TryTogglePlayPauseAsync.
enum class MediaCommand : std::uint8_t { Play, Pause, SkipNext, SkipPrevious, TogglePlayPause };

class MediaSession {
 public:
  virtual ~MediaSession() = default;
  virtual ComResult<std::string> source_app_user_model_id() = 0;
  virtual MediaRequest<MediaProperties> try_get_media_properties() = 0;
  // GetPlaybackInfo, then its PlaybackStatus.
  virtual ComResult<PlaybackStatus> playback_status() = 0;
  // The player's answer is whether it accepted the request.
  virtual MediaRequest<bool> try_command(MediaCommand command) = 0;
  virtual ComResult<MediaTimeline> timeline_properties() = 0;
};

// The IVectorView of GetSessions.
class MediaSessionList {
 public:
  virtual ~MediaSessionList() = default;
  virtual ComResult<std::uint32_t> size() = 0;
  // Null for an empty entry.
  virtual ComResult<std::shared_ptr<MediaSession>> at(std::uint32_t index) = 0;
};

class MediaSessionManager {
 public:
  virtual ~MediaSessionManager() = default;
  // GetSessions; null when it yielded no list.
  virtual ComResult<std::shared_ptr<MediaSessionList>> sessions() = 0;
  // GetCurrentSession; null when there is none.
  virtual ComResult<std::shared_ptr<MediaSession>> current_session() = 0;
};

class MediaSessions {
 public:
  virtual ~MediaSessions() = default;
  // GlobalSystemMediaTransportControlsSessionManager::RequestAsync.
  virtual MediaRequest<std::shared_ptr<MediaSessionManager>> request_manager() = 0;
  // The current session's playback status: none when there is no current session; the failing call's HRESULT
  // when the manager, the session or its information cannot be had.
  virtual std::expected<std::optional<PlaybackStatus>, std::uint32_t> current_playback_status();
};

}  // namespace ostrel::platform
