#include "daemon/tools/tutor/tutorial_session.hpp"

#include <mutex>

#include "core/kit/clock.hpp"
#include "daemon/tools/tutor/screen_tutorial.hpp"
#include "daemon/cognition/providers/sidecar.hpp"
#include "daemon/trace.hpp"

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
std::uint64_t idle_ms(const TutorSession& s, std::uint64_t now) {
  return now > s.last_activity_ms ? now - s.last_activity_ms : 0;
}
}  // namespace

std::string kind_word(WalkthroughKind kind) {
  switch (kind) {
    case WalkthroughKind::SkillCurriculum:
      return "skill_curriculum";
    case WalkthroughKind::Advisory:
      return "advisory";
    case WalkthroughKind::ScreenWalkthrough:
      break;
  }
  return "screen_walkthrough";
}

std::string status_word(StepStatus status) {
  switch (status) {
    case StepStatus::Done:
      return "done";
    case StepStatus::Blocked:
      return "blocked";
    case StepStatus::Pending:
      break;
  }
  return "pending";
}

std::uint64_t now_ms() {
  const std::int64_t t = kit::clock()->now_ms();
  return t > 0 ? static_cast<std::uint64_t>(t) : 0;
}

void refresh(TutorSession& s, std::uint64_t now) {
  if (idle_ms(s, now) <= kIdleLimitMs) s.last_activity_ms = now;
}

std::optional<TutorSession> snapshot() {
  std::lock_guard lock(state().mu);
  return state().session;
}

bool touch() {
  std::lock_guard lock(state().mu);
  auto& s = state().session;
  if (!s) return false;
  const auto now = now_ms();
  if (idle_ms(*s, now) <= kIdleLimitMs) {
    s->last_activity_ms = now;
    return true;
  }
  s.reset();
  // Posted under the slot's lock: the slot is always locked before the panel handle.
  hud::sidecar::post(hud::sidecar::window_slot(), hud::SidecarCommand{hud::SidecarCommand::Reset{}});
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

std::optional<TutorSession> take() {
  std::lock_guard lock(state().mu);
  std::optional<TutorSession> out;
  out.swap(state().session);
  return out;
}

std::optional<context_providers::sidecar::TutorView> view() {
  auto s = snapshot();
  if (!s) return std::nullopt;
  namespace cs = context_providers::sidecar;
  cs::TutorView v;
  v.goal = std::move(s->goal);
  v.kind = static_cast<cs::WalkthroughKind>(s->kind);
  v.plan = std::move(s->plan);
  v.current_index = s->current_index;
  v.turns_without_advance = s->turns_without_advance;
  v.step_log.reserve(s->step_log.size());
  for (auto& r : s->step_log)
    v.step_log.push_back(cs::StepRecord{std::move(r.description), static_cast<cs::StepStatus>(r.status)});
  v.last_screenshot = std::move(s->last_screenshot);
  return v;
}

void install_trace_lookup() {
  trace::set_tutor_lookup([]() -> std::optional<trace::TutorMark> {
    auto s = snapshot();
    if (!s) return std::nullopt;
    return trace::TutorMark{std::move(s->goal), std::move(s->session_id)};
  });
}

std::size_t screen_tutorial_count() { return actuator::screen_tutorial::session_count(); }

void start_reaper() { kit::spawn(reap_idle()); }

kit::Task<void> reap_idle() {
  // The reaper sleeps on the clock it started with until the process ends, so that clock is kept for as long.
  static auto& held = *new std::vector<std::shared_ptr<kit::Clock>>();
  static auto& held_mu = *new std::mutex();
  auto clk = kit::clock();
  {
    std::lock_guard lock(held_mu);
    held.push_back(clk);
  }
  auto ex = co_await kit::asio::this_coro::executor;
  for (;;) {
    // An alarm rather than a sleep: a clock that lets sleepers pass at once must not spin the reaper.
    auto due = kit::Notify::make();
    auto alarm = clk->start_alarm(ex, std::chrono::seconds(60), [due] { due->notify(); });
    (void)co_await due->wait();
    auto reaped = actuator::screen_tutorial::reap_sweep(clk->steady_ms());
    for (auto& s : reaped) actuator::screen_tutorial::after_reap(*s);
  }
}

}  // namespace ostrel::tutorial_session
