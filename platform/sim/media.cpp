#include "platform/sim/media.hpp"

#include <stdexcept>
#include <string>

#include "platform/sim/timeline.hpp"

namespace ostrel::platform::sim {

SimMediaSessions::Answer SimMediaSessions::current_playback_status() {
  std::lock_guard lock(mu_);
  ++queries_;
  if (!script_.empty()) {
    auto next = script_.front();
    script_.pop_front();
    return next;
  }
  if (error_) return std::unexpected(*error_);
  return status_;
}

void SimMediaSessions::set_status(std::optional<PlaybackStatus> status) {
  std::lock_guard lock(mu_);
  status_ = status;
}

void SimMediaSessions::fail(std::optional<std::uint32_t> hresult) {
  std::lock_guard lock(mu_);
  error_ = hresult;
}

void SimMediaSessions::script(std::vector<Answer> answers) {
  std::lock_guard lock(mu_);
  script_.assign(answers.begin(), answers.end());
}

std::size_t SimMediaSessions::queries() const {
  std::lock_guard lock(mu_);
  return queries_;
}

void SimMediaSessions::apply(const nlohmann::json& e) {
  if (!e.is_object()) throw std::runtime_error("media must be an object");
  if (auto s = e.find("status"); s != e.end()) {
    if (s->is_null()) {
      set_status(std::nullopt);
    } else {
      auto status = playback_status_from_text(s->get<std::string>());
      if (!status) throw std::runtime_error("media: unknown status " + s->get<std::string>());
      set_status(*status);
    }
  }
  if (auto err = e.find("error"); err != e.end())
    fail(err->is_null() ? std::nullopt : std::optional(err->get<std::uint32_t>()));
}

void SimMediaSessions::apply_scene(const nlohmann::json& scene) {
  if (auto it = scene.find("media"); it != scene.end()) apply(*it);
  // The timeline's entries are checked now, so a malformed one fails the scene rather than its thread.
  if (auto it = scene.find("timeline"); it != scene.end() && it->is_array()) {
    for (const auto& e : *it) {
      if (!e.is_object() || e.value("do", std::string()) != "media") continue;
      if (auto s = e.find("status"); s != e.end() && !s->is_null() &&
                                     (!s->is_string() || !playback_status_from_text(s->get<std::string>())))
        throw std::runtime_error("media: unknown status in the timeline");
      if (auto err = e.find("error"); err != e.end() && !err->is_null() && !err->is_number_unsigned())
        throw std::runtime_error("media: error must be an HRESULT");
    }
  }
}

void SimMediaSessions::add_to(Timeline& timeline) {
  timeline.on("media", [this](const nlohmann::json& e) { apply(e); });
}

}  // namespace ostrel::platform::sim
