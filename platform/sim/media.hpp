#pragma once
// Stand-in media sessions: the current session's playback status as a test, the scene or the timeline sets it,
// or a failure of the session manager. A script of answers, one per query, plays a session changing over time.
#include <cstdint>
#include <deque>
#include <expected>
#include <mutex>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/media.hpp"

namespace ostrel::platform::sim {

class Timeline;

class SimMediaSessions : public MediaSessions {
 public:
  // One answer: a status, no current session (none), or a failure's HRESULT.
  using Answer = std::expected<std::optional<PlaybackStatus>, std::uint32_t>;

  Answer current_playback_status() override;

  // From now on there is no current session (none) or one in this status.
  void set_status(std::optional<PlaybackStatus> status);
  // From now on every query fails with this HRESULT (none: answers again).
  void fail(std::optional<std::uint32_t> hresult);
  // The next queries take these answers in order, before the standing status applies again.
  void script(std::vector<Answer> answers);
  // How many times the program asked.
  std::size_t queries() const;

  // The "media" scene key: {"status": "playing" | ... | null, "error": HRESULT}.
  void apply_scene(const nlohmann::json& scene);
  // The timeline's "media" action, with the scene key's fields.
  void add_to(Timeline& timeline);

 private:
  void apply(const nlohmann::json& entry);
  mutable std::mutex mu_;
  std::optional<PlaybackStatus> status_;
  std::optional<std::uint32_t> error_;
  std::deque<Answer> script_;
  std::size_t queries_ = 0;
};

}  // namespace ostrel::platform::sim
