#pragma once
// The one side-panel walkthrough of the process (TUTOR_SESSION), or none, and the count of running screen
// tutorials.
//
// Who uses it:
//   - the walkthrough tools (actuator::sidecar) create, change and remove the record through `update`/`take`/
//     `begin`;
//   - the voice loop refreshes it at the end of a turn (`refresh` inside `update`, then turns_without_advance +1),
//     stores automatic screenshots in it, gates acting tools on `touch()` and drops it with `clear()` on a reset;
//   - the side-panel context provider (`view`) and the turn trace (`mark`) read copies of it;
//   - the click tutorials and the guidance watcher ask `touch()` whether a walkthrough is active (that counts as
//     activity).
// Times are Unix milliseconds from kit::clock() (a clock before 1970 reads 0); differences saturate at 0.
// Lock order: this slot's mutex first, then the side panel's handle lock (touch posts the panel reset while it
// holds the slot); nothing takes them the other way round. Nothing is persisted.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/kit/async.hpp"
#include "daemon/hud/hud.hpp"

namespace ostrel::context_providers::sidecar {
struct TutorView;
}

namespace ostrel::tutorial_session {

enum class WalkthroughKind : std::uint8_t { ScreenWalkthrough = 0, SkillCurriculum = 1, Advisory = 2 };
using StepStatus = hud::StepStatus;  // 0 pending, 1 done, 2 blocked

// "screen_walkthrough", "skill_curriculum", "advisory".
std::string kind_word(WalkthroughKind kind);
// "pending", "done", "blocked".
std::string status_word(StepStatus status);

struct StepRecord {
  std::string description;  // trimmed, never empty
  std::uint64_t at_ms = 0;
  StepStatus status = StepStatus::Pending;
  bool operator==(const StepRecord&) const = default;
};

struct TutorSession {
  std::string session_id;  // version-4 UUID, lower case
  std::string goal;        // trimmed, never empty
  WalkthroughKind kind = WalkthroughKind::ScreenWalkthrough;
  bool auto_vision = true;               // kind == ScreenWalkthrough
  std::vector<std::string> plan;         // at most kMaxPlanSteps
  std::uint64_t current_index = 0;       // never above plan.size(); equal to it when the plan is finished
  std::vector<StepRecord> step_log;      // oldest first, unbounded
  std::uint32_t turns_without_advance = 0;
  std::uint64_t started_at_ms = 0;
  std::uint64_t last_activity_ms = 0;
  std::optional<std::filesystem::path> last_screenshot;  // the latest automatic screenshot (PNG)
  std::uint64_t screenshot_at_ms = 0;                    // 0 until the first one
  bool operator==(const TutorSession&) const = default;
};

// A record idle longer than this is retired by the next touch().
inline constexpr std::uint64_t kIdleLimitMs = 1'800'000;
inline constexpr std::size_t kMaxPlanSteps = 12;

// The clock's time as Unix milliseconds; 0 before 1970.
std::uint64_t now_ms();
// The refresh rule: last activity := now, only while the record is at most kIdleLimitMs idle. An older record
// keeps its time, so the next touch() retires it.
void refresh(TutorSession& s, std::uint64_t now);

// A copy of the record, or none. Changes nothing.
std::optional<TutorSession> snapshot();
// Drops the record. Posts nothing to the side panel.
void clear();
// False on an empty slot. A record idle more than kIdleLimitMs is dropped, the side panel reset (when it has a
// window) and false returned; otherwise last activity := now and true.
bool touch();

// Stores `session`, dropping any record that was there.
void begin(TutorSession session);
// Runs `f` on the record under the slot's lock; false (and `f` not run) on an empty slot. `f` must not wait.
bool update(const std::function<void(TutorSession&)>& f);
// Takes the record out; the slot is empty afterwards.
std::optional<TutorSession> take();

// The readers' copies: what the side-panel context provider reads (a ContextProviderSources::tutor_snapshot), and
// the goal and id that the turn trace stamps on each record.
std::optional<context_providers::sidecar::TutorView> view();
// Points trace::set_tutor_lookup at this slot.
void install_trace_lookup();

// The number of running screen tutorials.
std::size_t screen_tutorial_count();

// Spawns reap_idle as a detached task (the tutorial tools' registration does so once per process).
void start_reaper();
// Every 60 s of the program's clock (a sleep after each sweep), removes the click tutorials idle more than
// 600 s or older than 1800 s and cleans up after them as ending a session does. Never returns.
kit::Task<void> reap_idle();

}  // namespace ostrel::tutorial_session
