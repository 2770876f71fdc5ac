#pragma once
// Stand-in media sessions: scripted players in the session manager's order, one of them current, each with
// what it plays, its playback status, its timeline and how it answers transport requests (it follows after a
// delay of the desktop's clock, never follows, or refuses). Any call along the way can be made to fail, and the
// manager request can fail, complete without a manager or never complete.
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/media.hpp"

namespace ostrel::platform::sim {

class Timeline;

class SimMediaSessions : public MediaSessions, public std::enable_shared_from_this<SimMediaSessions> {
 public:
  // One answer of current_playback_status: a status, no current session (none), or a failure's HRESULT.
  using Answer = std::expected<std::optional<PlaybackStatus>, std::uint32_t>;

  // How a player answers a transport request.
  enum class Follows { After, Never, Refuses };

  struct Player {
    std::string aumid;
    std::string title;
    std::string artist;
    std::string album;
    PlaybackStatus status = PlaybackStatus::Playing;
    // The timeline in milliseconds; none: GetTimelineProperties yields nothing.
    std::optional<std::int64_t> start_ms = 0;
    std::int64_t end_ms = 0;
    std::int64_t position_ms = 0;
    Follows follows = Follows::After;
    std::int64_t delay_ms = 0;  // how long after a request the status changes
    // Calls that fail, by name: "aumid", "properties" (the request), "properties_wait", "title", "artist",
    // "album", "playback", "command" (any transport request), "command_wait", "timeline", "position",
    // "end_time", "start_time".
    std::map<std::string, ComFailure> failures;
    // Operations that never complete: "properties", "command".
    std::vector<std::string> hangs;
  };

  // How the manager request ends.
  enum class ManagerAnswer { Manager, WithoutResult, Never };

  MediaRequest<std::shared_ptr<MediaSessionManager>> request_manager() override;
  Answer current_playback_status() override;

  // Players, listed in this order; a player of the same id is replaced in place.
  void add_player(Player p);
  // The player closes: it leaves the list and stops being current.
  void remove_player(const std::string& aumid);
  // The current session by id (none: no current session).
  void set_current(std::optional<std::string> aumid);
  // Changes a listed player.
  void update_player(const std::string& aumid, const std::function<void(Player&)>& change);
  // A player as it stands now (pending requests applied); none when it is not listed.
  std::optional<Player> player(const std::string& aumid);

  // The current session's status; none: no current session. A desktop without players gets one ("Player").
  void set_status(std::optional<PlaybackStatus> status);
  // From now on RequestAsync fails with this HRESULT (none: answers again).
  void fail(std::optional<std::uint32_t> hresult);
  void set_manager_answer(ManagerAnswer a);
  // Failures of the manager's and the list's calls: "sessions", "size", "current", "entry:N".
  void fail_call(const std::string& call, std::optional<ComFailure> failure);
  // GetSessions yields no list; entry N of the list is empty.
  void set_no_list(bool none);
  void set_empty_entry(std::uint32_t index, bool empty);
  // The next current_playback_status queries take these answers in order, before the players apply again.
  void script(std::vector<Answer> answers);
  // How many times current_playback_status was asked.
  std::size_t queries() const;
  // Manager requests made, transport requests each player received ("play", "pause", "next", "prev",
  // "toggle"), and the limit of every wait on an operation, in order.
  std::size_t manager_requests() const;
  std::vector<std::string> commands(const std::string& aumid) const;
  std::vector<std::chrono::milliseconds> wait_limits() const;

  // The clock (milliseconds) that players' delays run on.
  void set_time_source(std::function<std::int64_t()> steady_ms);

  // The "media" scene key (see the README).
  void apply_scene(const nlohmann::json& scene);
  // The timeline's "media" action, with the scene key's fields.
  void add_to(Timeline& timeline);

 private:
  friend class SimMediaManager;
  friend class SimMediaSession;
  friend class SimMediaList;
  struct Pending {
    std::int64_t due = 0;
    PlaybackStatus to = PlaybackStatus::Playing;
  };
  struct Entry {
    Player player;
    std::optional<Pending> pending;
    std::vector<std::string> commands;
  };
  void apply(const nlohmann::json& entry);
  std::int64_t now() const;
  Entry* find(const std::string& aumid);  // mu_ held; pending changes applied
  std::optional<ComFailure> failure_of(const std::string& call) const;  // mu_ held
  template <class T>
  MediaWait<T> operation(std::function<ComResult<std::optional<T>>()> result, bool hangs);

  mutable std::mutex mu_;
  std::vector<Entry> players_;
  std::optional<std::string> current_;
  std::optional<std::uint32_t> request_error_;
  ManagerAnswer manager_answer_ = ManagerAnswer::Manager;
  std::map<std::string, ComFailure> call_failures_;
  bool no_list_ = false;
  std::vector<std::uint32_t> empty_entries_;
  std::deque<Answer> script_;
  std::size_t queries_ = 0;
  std::size_t manager_requests_ = 0;
  std::vector<std::chrono::milliseconds> wait_limits_;
  std::function<std::int64_t()> steady_ms_;
};

}  // namespace ostrel::platform::sim
