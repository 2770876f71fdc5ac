#include "platform/sim/sound/media.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>

#include "platform/sim/timeline.hpp"

namespace ostrel::platform::sim {

namespace {
// RPC_E_DISCONNECTED: the player behind a session object has gone.
constexpr std::uint32_t kDisconnected = 0x80010108;

std::string command_word(MediaCommand c) {
  switch (c) {
    case MediaCommand::Play: return "play";
    case MediaCommand::Pause: return "pause";
    case MediaCommand::SkipNext: return "next";
    case MediaCommand::SkipPrevious: return "prev";
    case MediaCommand::TogglePlayPause: return "toggle";
  }
  return "?";
}

std::int64_t ticks(std::int64_t ms) { return ms * 10'000; }
}  // namespace

class SimMediaSession : public MediaSession {
 public:
  SimMediaSession(std::shared_ptr<SimMediaSessions> owner, std::string aumid)
      : owner_(std::move(owner)), aumid_(std::move(aumid)) {}

  ComResult<std::string> source_app_user_model_id() override {
    return read<std::string>("aumid", [](const SimMediaSessions::Player& p) { return p.aumid; });
  }

  MediaRequest<MediaProperties> try_get_media_properties() override {
    std::unique_lock lock(owner_->mu_);
    auto* e = owner_->find(aumid_);
    if (!e) return std::unexpected(ComFailure{kDisconnected, std::nullopt});
    if (auto f = failed(*e, "properties")) return std::unexpected(*f);
    const bool hangs = std::ranges::count(e->player.hangs, "properties") > 0;
    lock.unlock();
    auto self = owner_;
    auto id = aumid_;
    return owner_->operation<MediaProperties>(
        [self, id]() -> ComResult<std::optional<MediaProperties>> {
          std::lock_guard l(self->mu_);
          auto* en = self->find(id);
          if (!en) return std::unexpected(ComFailure{kDisconnected, std::nullopt});
          if (auto f = failed(*en, "properties_wait")) return std::unexpected(*f);
          auto field = [&](const char* name, const std::string& v) -> ComResult<std::string> {
            if (auto f = failed(*en, name)) return std::unexpected(*f);
            return v;
          };
          return MediaProperties{field("title", en->player.title), field("artist", en->player.artist),
                                 field("album", en->player.album)};
        },
        hangs);
  }

  ComResult<PlaybackStatus> playback_status() override {
    return read<PlaybackStatus>("playback", [](const SimMediaSessions::Player& p) { return p.status; });
  }

  MediaRequest<bool> try_command(MediaCommand command) override {
    std::unique_lock lock(owner_->mu_);
    auto* e = owner_->find(aumid_);
    if (!e) return std::unexpected(ComFailure{kDisconnected, std::nullopt});
    if (auto f = failed(*e, "command")) return std::unexpected(*f);
    e->commands.push_back(command_word(command));
    const bool hangs = std::ranges::count(e->player.hangs, "command") > 0;
    lock.unlock();
    auto self = owner_;
    auto id = aumid_;
    return owner_->operation<bool>(
        [self, id, command]() -> ComResult<std::optional<bool>> {
          std::lock_guard l(self->mu_);
          auto* en = self->find(id);
          if (!en) return std::unexpected(ComFailure{kDisconnected, std::nullopt});
          if (auto f = failed(*en, "command_wait")) return std::unexpected(*f);
          const auto& p = en->player;
          if (p.follows == SimMediaSessions::Follows::Refuses) return std::optional(false);
          if (p.follows == SimMediaSessions::Follows::After) {
            PlaybackStatus to = p.status;
            if (command == MediaCommand::Play) to = PlaybackStatus::Playing;
            if (command == MediaCommand::Pause) to = PlaybackStatus::Paused;
            if (command == MediaCommand::TogglePlayPause)
              to = p.status == PlaybackStatus::Playing ? PlaybackStatus::Paused : PlaybackStatus::Playing;
            en->pending = SimMediaSessions::Pending{self->now() + p.delay_ms, to};
            if (p.delay_ms <= 0) (void)self->find(id);
          }
          return std::optional(true);
        },
        hangs);
  }

  ComResult<MediaTimeline> timeline_properties() override {
    std::lock_guard lock(owner_->mu_);
    auto* e = owner_->find(aumid_);
    if (!e) return std::unexpected(ComFailure{kDisconnected, std::nullopt});
    if (auto f = failed(*e, "timeline")) return std::unexpected(*f);
    const auto& p = e->player;
    if (!p.start_ms) return std::unexpected(ComFailure{0, std::nullopt});
    auto field = [&](const char* name, std::int64_t ms) -> ComResult<std::int64_t> {
      if (auto f = failed(*e, name)) return std::unexpected(*f);
      return ticks(ms);
    };
    return MediaTimeline{field("position", p.position_ms), field("end_time", p.end_ms),
                         field("start_time", *p.start_ms)};
  }

 private:
  static std::optional<ComFailure> failed(const SimMediaSessions::Entry& e, const std::string& call) {
    auto it = e.player.failures.find(call);
    return it == e.player.failures.end() ? std::nullopt : std::optional(it->second);
  }
  template <class T, class F>
  ComResult<T> read(const char* call, F get) {
    std::lock_guard lock(owner_->mu_);
    auto* e = owner_->find(aumid_);
    if (!e) return std::unexpected(ComFailure{kDisconnected, std::nullopt});
    if (auto f = failed(*e, call)) return std::unexpected(*f);
    return get(e->player);
  }
  std::shared_ptr<SimMediaSessions> owner_;
  std::string aumid_;
};

class SimMediaList : public MediaSessionList {
 public:
  SimMediaList(std::shared_ptr<SimMediaSessions> owner, std::vector<std::string> ids)
      : owner_(std::move(owner)), ids_(std::move(ids)) {}
  ComResult<std::uint32_t> size() override {
    std::lock_guard lock(owner_->mu_);
    if (auto f = owner_->failure_of("size")) return std::unexpected(*f);
    return static_cast<std::uint32_t>(ids_.size());
  }
  ComResult<std::shared_ptr<MediaSession>> at(std::uint32_t index) override {
    {
      std::lock_guard lock(owner_->mu_);
      if (auto f = owner_->failure_of("entry:" + std::to_string(index))) return std::unexpected(*f);
      if (index >= ids_.size()) return std::unexpected(ComFailure{0x8000000B, std::nullopt});  // E_BOUNDS
      if (std::ranges::count(owner_->empty_entries_, index)) return std::shared_ptr<MediaSession>();
    }
    return std::make_shared<SimMediaSession>(owner_, ids_[index]);
  }

 private:
  std::shared_ptr<SimMediaSessions> owner_;
  std::vector<std::string> ids_;
};

class SimMediaManager : public MediaSessionManager {
 public:
  explicit SimMediaManager(std::shared_ptr<SimMediaSessions> owner) : owner_(std::move(owner)) {}
  ComResult<std::shared_ptr<MediaSessionList>> sessions() override {
    std::vector<std::string> ids;
    {
      std::lock_guard lock(owner_->mu_);
      if (auto f = owner_->failure_of("sessions")) return std::unexpected(*f);
      if (owner_->no_list_) return std::shared_ptr<MediaSessionList>();
      for (const auto& e : owner_->players_) ids.push_back(e.player.aumid);
    }
    return std::make_shared<SimMediaList>(owner_, std::move(ids));
  }
  ComResult<std::shared_ptr<MediaSession>> current_session() override {
    std::optional<std::string> id;
    {
      std::lock_guard lock(owner_->mu_);
      if (auto f = owner_->failure_of("current")) return std::unexpected(*f);
      id = owner_->current_;
    }
    if (!id) return std::shared_ptr<MediaSession>();
    return std::make_shared<SimMediaSession>(owner_, *id);
  }

 private:
  std::shared_ptr<SimMediaSessions> owner_;
};

template <class T>
MediaWait<T> SimMediaSessions::operation(std::function<ComResult<std::optional<T>>()> result, bool hangs) {
  auto self = shared_from_this();
  return [self, result = std::move(result), hangs](std::chrono::milliseconds limit) -> ComResult<std::optional<T>> {
    {
      std::lock_guard lock(self->mu_);
      self->wait_limits_.push_back(limit);
    }
    // An operation that never completes runs out its limit; the stand-in answers at once rather than idling.
    if (hangs) return std::unexpected(ComFailure{kWaitTimedOut, std::nullopt});
    return result();
  };
}

MediaRequest<std::shared_ptr<MediaSessionManager>> SimMediaSessions::request_manager() {
  ManagerAnswer answer;
  {
    std::lock_guard lock(mu_);
    ++manager_requests_;
    if (request_error_) return std::unexpected(ComFailure{*request_error_, std::nullopt});
    answer = manager_answer_;
  }
  auto self = shared_from_this();
  return operation<std::shared_ptr<MediaSessionManager>>(
      [self, answer]() -> ComResult<std::optional<std::shared_ptr<MediaSessionManager>>> {
        if (answer == ManagerAnswer::WithoutResult) return std::optional<std::shared_ptr<MediaSessionManager>>();
        return std::optional<std::shared_ptr<MediaSessionManager>>(std::make_shared<SimMediaManager>(self));
      },
      answer == ManagerAnswer::Never);
}

SimMediaSessions::Answer SimMediaSessions::current_playback_status() {
  {
    std::lock_guard lock(mu_);
    ++queries_;
    if (!script_.empty()) {
      auto next = script_.front();
      script_.pop_front();
      return next;
    }
  }
  return MediaSessions::current_playback_status();
}

std::int64_t SimMediaSessions::now() const {
  if (steady_ms_) return steady_ms_();
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

SimMediaSessions::Entry* SimMediaSessions::find(const std::string& aumid) {
  for (auto& e : players_) {
    if (e.player.aumid != aumid) continue;
    if (e.pending && now() >= e.pending->due) {
      e.player.status = e.pending->to;
      e.pending.reset();
    }
    return &e;
  }
  return nullptr;
}

std::optional<ComFailure> SimMediaSessions::failure_of(const std::string& call) const {
  auto it = call_failures_.find(call);
  return it == call_failures_.end() ? std::nullopt : std::optional(it->second);
}

void SimMediaSessions::add_player(Player p) {
  std::lock_guard lock(mu_);
  for (auto& e : players_)
    if (e.player.aumid == p.aumid) {
      e = Entry{std::move(p), std::nullopt, {}};
      return;
    }
  players_.push_back(Entry{std::move(p), std::nullopt, {}});
}

void SimMediaSessions::remove_player(const std::string& aumid) {
  std::lock_guard lock(mu_);
  std::erase_if(players_, [&](const Entry& e) { return e.player.aumid == aumid; });
  if (current_ == aumid) current_.reset();
}

void SimMediaSessions::set_current(std::optional<std::string> aumid) {
  std::lock_guard lock(mu_);
  current_ = std::move(aumid);
}

void SimMediaSessions::update_player(const std::string& aumid, const std::function<void(Player&)>& change) {
  std::lock_guard lock(mu_);
  if (auto* e = find(aumid)) change(e->player);
}

std::optional<SimMediaSessions::Player> SimMediaSessions::player(const std::string& aumid) {
  std::lock_guard lock(mu_);
  auto* e = find(aumid);
  return e ? std::optional(e->player) : std::nullopt;
}

void SimMediaSessions::set_status(std::optional<PlaybackStatus> status) {
  std::lock_guard lock(mu_);
  if (!status) {
    current_.reset();
    return;
  }
  if (!current_) {
    if (players_.empty()) {
      Player player;
      player.aumid = "Player";
      players_.push_back(Entry{std::move(player), std::nullopt, {}});
    }
    current_ = players_.front().player.aumid;
  }
  if (auto* e = find(*current_)) {
    e->player.status = *status;
    e->pending.reset();
  }
}

void SimMediaSessions::fail(std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(mu_);
  request_error_ = hresult;
}

void SimMediaSessions::set_manager_answer(ManagerAnswer a) {
  std::lock_guard lock(mu_);
  manager_answer_ = a;
}

void SimMediaSessions::fail_call(const std::string& call, std::optional<ComFailure> failure) {
  std::lock_guard lock(mu_);
  if (failure) call_failures_[call] = *failure;
  else call_failures_.erase(call);
}

void SimMediaSessions::set_no_list(bool none) {
  std::lock_guard lock(mu_);
  no_list_ = none;
}

void SimMediaSessions::set_empty_entry(std::uint32_t index, bool empty) {
  std::lock_guard lock(mu_);
  std::erase(empty_entries_, index);
  if (empty) empty_entries_.push_back(index);
}

void SimMediaSessions::script(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  script_.assign(answers.begin(), answers.end());
}

std::size_t SimMediaSessions::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

std::size_t SimMediaSessions::manager_requests() const {
  std::lock_guard lock(mu_);
  return manager_requests_;
}

std::vector<std::string> SimMediaSessions::commands(const std::string& aumid) const {
  std::lock_guard lock(mu_);
  for (const auto& e : players_)
    if (e.player.aumid == aumid) return e.commands;
  return {};
}

std::vector<std::chrono::milliseconds> SimMediaSessions::wait_limits() const {
  std::lock_guard lock(mu_);
  return wait_limits_;
}

void SimMediaSessions::set_time_source(std::function<std::int64_t()> steady_ms) {
  std::lock_guard lock(mu_);
  steady_ms_ = std::move(steady_ms);
}

namespace {

PlaybackStatus status_from(const nlohmann::json& s) {
  if (s.is_number_unsigned()) return static_cast<PlaybackStatus>(s.get<std::uint8_t>());
  auto status = s.is_string() ? playback_status_from_text(s.get<std::string>()) : std::nullopt;
  if (!status) throw std::runtime_error("media: unknown status " + s.dump());
  return *status;
}

ComFailure failure_from(const nlohmann::json& f) {
  if (f.is_number_unsigned()) return ComFailure{f.get<std::uint32_t>(), std::nullopt};
  if (f.is_object() && f.contains("hr"))
    return ComFailure{f.at("hr").get<std::uint32_t>(),
                      f.contains("description") ? std::optional(f.at("description").get<std::string>()) : std::nullopt};
  throw std::runtime_error("media: a failure is an HRESULT or {\"hr\", \"description\"}");
}

SimMediaSessions::Player player_from(const nlohmann::json& j) {
  if (!j.is_object()) throw std::runtime_error("media: a player must be an object");
  SimMediaSessions::Player p;
  p.aumid = j.value("aumid", std::string());
  p.title = j.value("title", std::string());
  p.artist = j.value("artist", std::string());
  p.album = j.value("album", std::string());
  if (auto s = j.find("status"); s != j.end()) p.status = status_from(*s);
  if (auto t = j.find("timeline"); t != j.end()) {
    if (t->is_null()) {
      p.start_ms.reset();
    } else {
      p.start_ms = t->value("start_ms", std::int64_t{0});
      p.end_ms = t->value("end_ms", std::int64_t{0});
      p.position_ms = t->value("position_ms", std::int64_t{0});
    }
  }
  const std::string follows = j.value("follows", std::string("after"));
  if (follows == "after") p.follows = SimMediaSessions::Follows::After;
  else if (follows == "never") p.follows = SimMediaSessions::Follows::Never;
  else if (follows == "refuses") p.follows = SimMediaSessions::Follows::Refuses;
  else throw std::runtime_error("media: follows is after, never or refuses");
  p.delay_ms = j.value("delay_ms", std::int64_t{0});
  if (auto f = j.find("fail"); f != j.end())
    for (const auto& [call, failure] : f->items()) p.failures[call] = failure_from(failure);
  if (auto h = j.find("hangs"); h != j.end()) p.hangs = h->get<std::vector<std::string>>();
  return p;
}

}  // namespace

void SimMediaSessions::apply(const nlohmann::json& e) {
  if (!e.is_object()) throw std::runtime_error("media must be an object");
  if (auto ps = e.find("players"); ps != e.end()) {
    std::vector<Player> players;
    for (const auto& p : *ps) players.push_back(player_from(p));
    {
      std::lock_guard lock(mu_);
      players_.clear();
    }
    for (auto& p : players) add_player(std::move(p));
  }
  if (auto c = e.find("current"); c != e.end())
    set_current(c->is_null() ? std::nullopt : std::optional(c->get<std::string>()));
  if (auto s = e.find("status"); s != e.end()) set_status(s->is_null() ? std::nullopt : std::optional(status_from(*s)));
  if (auto err = e.find("error"); err != e.end())
    fail(err->is_null() ? std::nullopt : std::optional(err->get<std::uint32_t>()));
  if (auto m = e.find("manager"); m != e.end()) {
    const std::string how = m->get<std::string>();
    if (how == "manager") set_manager_answer(ManagerAnswer::Manager);
    else if (how == "without_result") set_manager_answer(ManagerAnswer::WithoutResult);
    else if (how == "never") set_manager_answer(ManagerAnswer::Never);
    else throw std::runtime_error("media: manager is manager, without_result or never");
  }
  if (auto f = e.find("fail"); f != e.end())
    for (const auto& [call, failure] : f->items())
      fail_call(call, failure.is_null() ? std::nullopt : std::optional(failure_from(failure)));
}

void SimMediaSessions::apply_scene(const nlohmann::json& scene) {
  if (auto it = scene.find("media"); it != scene.end()) apply(*it);
  // The timeline's entries are checked now, so a malformed one fails the scene rather than its thread.
  if (auto it = scene.find("timeline"); it != scene.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object() || e.value("do", std::string()) != "media") continue;
      if (auto s = e.find("status"); s != e.end() && !s->is_null()) (void)status_from(*s);
      if (auto ps = e.find("players"); ps != e.end())
        for (const auto& p : *ps) (void)player_from(p);
      if (auto err = e.find("error"); err != e.end() && !err->is_null() && !err->is_number_unsigned())
        throw std::runtime_error("media: error must be an HRESULT");
    }
  }
}

void SimMediaSessions::add_to(Timeline& timeline) {
  timeline.on("media", [this](const nlohmann::json& e) { apply(e); });
}

}  // namespace ostrel::platform::sim
