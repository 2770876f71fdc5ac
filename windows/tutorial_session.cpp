#include "windows/tutorial_session.hpp"

#include <mutex>

#include "core/kit/clock.hpp"

namespace ostrel::tutorial_session {

namespace {
struct State {
  std::mutex mu;
  std::optional<TutorSession> session;
};
// Window threads and detached tasks may read it until the process ends.
State& state() {
  static auto* s = new State();
  return *s;
}
}  // namespace

std::optional<TutorSession> snapshot() {
  std::lock_guard lock(state().mu);
  return state().session;
}

bool touch() {
  bool expired = false;
  {
    std::lock_guard lock(state().mu);
    auto& s = state().session;
    if (!s) return false;
    const auto now = kit::now_ms();
    if (now - s->last_activity_ms <= kIdleLimitMs) {
      s->last_activity_ms = now;
      return true;
    }
    s.reset();
    expired = true;
  }
  if (expired) hud::sidecar::post(hud::sidecar::window_slot(), hud::SidecarCommand{hud::SidecarCommand::Reset{}});
  return false;
}

void clear() {
  std::lock_guard lock(state().mu);
  state().session.reset();
}

void begin(TutorSession session) {
  std::lock_guard lock(state().mu);
  state().session = std::move(session);
}

bool update(const std::function<void(TutorSession&)>& f) {
  std::lock_guard lock(state().mu);
  if (!state().session) return false;
  f(*state().session);
  return true;
}

std::size_t screen_tutorial_count() {
  // Screen tutorials arrive with the tutorial tools; until then none runs.
  return 0;
}

}  // namespace ostrel::tutorial_session
