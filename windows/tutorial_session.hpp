#pragma once
// The process-wide tutoring session (a side-panel walkthrough), or none, and the count of running screen
// tutorials. The walkthrough tools fill it; the voice loop reads, renews, stores screenshots in and clears it.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "windows/actuator/screen_capture.hpp"
#include "windows/hud/hud.hpp"

namespace ostrel::tutorial_session {

enum class Kind : std::uint8_t { ScreenWalkthrough = 0, SkillCurriculum = 1, Advisory = 2 };

struct RecordedStep {
  std::string text;
  hud::StepStatus status = hud::StepStatus::Pending;
};

struct TutorSession {
  std::string goal;
  std::string id;
  Kind kind = Kind::ScreenWalkthrough;
  std::vector<std::string> plan;
  std::uint64_t cursor = 0;
  std::uint32_t turns_on_step = 0;
  std::vector<RecordedStep> steps;  // oldest first
  bool auto_screenshot = false;
  std::optional<actuator::screen_capture::Capture> screenshot;
  std::int64_t screenshot_at_ms = 0;  // Unix milliseconds
  std::int64_t last_activity_ms = 0;  // Unix milliseconds
  std::uint32_t turns = 0;            // saturating
};

// How long a session may sit idle before touch() ends it.
inline constexpr std::int64_t kIdleLimitMs = 1'800'000;

// A copy of the active session, or none.
std::optional<TutorSession> snapshot();
// False without a session. A session idle at most kIdleLimitMs is renewed (last activity := now) and true is
// returned; an older one is cleared, the side panel is reset when it has a window, and false is returned.
bool touch();
// Clears the active session, if any.
void clear();
// Replaces the active session (the walkthrough tools start one with it; tests too).
void begin(TutorSession session);
// Runs `f` on the active session under its lock; false when there is none. Keep `f` short: no waiting.
bool update(const std::function<void(TutorSession&)>& f);

// The number of running screen tutorials.
std::size_t screen_tutorial_count();

}  // namespace ostrel::tutorial_session
