#pragma once
// Click tutorials: screen.tutorial.start opens a session bound to the application in front, screen.tutorial.next
// parks a sprite on each step's target and judges the user's own click (through the click listener), status
// inspects a session and cancel ends it. Sessions live in SCREEN_TUTORIAL_SESSIONS until they end, are
// cancelled or are reaped (tutorial_session::reap_idle).
//
// Lock order: the registry's lock before a session's own small locks (never the other way round); a session's
// locks are taken one at a time. CURRENT_STEP_TARGET's lock may be held while the walkthrough slot is touched
// and the side panel posted to. Times are monotonic milliseconds of kit::clock().
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"
#include "platform/automation.hpp"
#include "daemon/senses/click_listener.hpp"

namespace ostrel::actuator::screen_tutorial {

// The timing record of one screen.tutorial.next call; durations are whole milliseconds, saturating.
struct StepPerf {
  std::string result;
  std::uint32_t step_idx = 0;
  std::uint32_t settle_ms = 0;
  std::uint32_t find_resolve_ms = 0;
  std::uint32_t sprite_spawn_ms = 0;
  std::uint32_t click_wait_ms = 0;
  std::uint32_t resolve_ms = 0;
  std::uint32_t total_ms = 0;  // settle + find + spawn + wait, each addition saturating
  bool used_find = false;
  bool used_geometry_fast = false;
  bool operator==(const StepPerf&) const = default;
};

// A value behind a small lock of its own.
template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T v) : v_(std::move(v)) {}
  T get() const {
    std::lock_guard lock(mu_);
    return v_;
  }
  void set(T v) {
    std::lock_guard lock(mu_);
    v_ = std::move(v);
  }
  // The old value out, a default one in.
  T take() {
    std::lock_guard lock(mu_);
    return std::exchange(v_, T{});
  }
  template <class F>
  auto with(F f) {
    std::lock_guard lock(mu_);
    return f(v_);
  }

 private:
  mutable std::mutex mu_;
  T v_{};
};

// The session's own feed of resolved clicks. A wait borrows it (`lent`) and gives it back.
struct ClickFeed {
  click_listener::Subscription clicks;
  bool lent = false;
};

struct ScreenTutorialSession {
  std::string goal;                       // at most 200 characters
  std::optional<std::string> target_app;  // normalised ("notepad.exe")
  std::int64_t created_at = 0;
  std::shared_ptr<click_listener::ClickListener> listener;
  std::uint64_t id = 0;
  Guarded<std::int64_t> last_activity;
  Guarded<std::optional<std::int64_t>> step_started_at;
  Guarded<std::optional<std::uint64_t>> parked_sprite;
  Guarded<std::optional<std::uint64_t>> step_window;
  Guarded<std::optional<std::int64_t>> target_lost_since;
  Guarded<ClickFeed> clicks;
  // The step index last armed and the listener's first arming of it.
  Guarded<std::optional<std::pair<std::uint32_t, std::uint64_t>>> step_arming;
  Guarded<std::vector<StepPerf>> step_log;
  std::atomic<std::uint32_t> steps_done{0};
  std::atomic<std::uint32_t> wrong_clicks{0};
  std::atomic<std::uint32_t> step_wait_ms{0};
  std::optional<std::uint8_t> expected_steps;
  std::atomic<bool> stopped{false};
};
using SessionRef = std::shared_ptr<ScreenTutorialSession>;

// SCREEN_TUTORIAL_SESSIONS: the sessions by id and the id counter. Never destroyed.
struct Registry {
  std::mutex mu;
  std::map<std::uint64_t, SessionRef> sessions;
  std::atomic<std::uint64_t> next_id{0};
};
Registry& SCREEN_TUTORIAL_SESSIONS();

// The target of the step armed last, for judging clicks; none until a step is armed.
struct StepTarget {
  std::optional<std::string> automation_id;
  std::optional<std::string> name;
  std::optional<std::int32_t> x;
  std::optional<std::int32_t> y;
  std::uint64_t session_id = 0;
  std::uint32_t tolerance_px = 0;
  // The listener's arming of this target, and its first arming of this step (a step armed afresh after it timed
  // out keeps the first): a click made before that was made for an earlier step.
  std::uint64_t arming = 0;
  std::uint64_t step_arming = 0;
  bool operator==(const StepTarget&) const = default;
};
struct CurrentTarget {
  std::mutex mu;
  std::optional<StepTarget> target;
};
CurrentTarget& CURRENT_STEP_TARGET();

// Ids run 1, 2, 3 ...; 0 never names a session, and a drawn id is never given again.
std::uint64_t new_session_id();
SessionRef get_session(std::uint64_t id);
void remove_session(std::uint64_t id);
// Inserts the session unless one exists already; then the existing one's id, and nothing is inserted.
std::optional<std::uint64_t> insert_if_none(SessionRef session);
std::size_t session_count();
void touch_session(ScreenTutorialSession& session);
// Ends a session from within a step: stopped, sprite dismissed, listener disarmed, entry removed, the current
// target cleared when it is this session's, and the side panel reset unless a walkthrough is active.
void end_session(ScreenTutorialSession& session);
// One reaper sweep at monotonic `now`: removes (and stops) every session idle more than 600 s or older than
// 1800 s, logging each; returns them so the caller can clean up after them outside the registry's lock.
std::vector<SessionRef> reap_sweep(std::int64_t now);
// What end_session does after the sweep for a reaped session: its sprite, its expected point, the current
// target when it names it, and the side panel when no walkthrough is active.
void after_reap(ScreenTutorialSession& session);

// `session_id` of a tool's arguments: a JSON string of an unsigned 64-bit decimal number, one optional "+".
std::expected<std::uint64_t, tools::ToolError> session_id_arg(const tools::Json& args, std::string_view tool);
// The executable file name of the foreground window's process, ASCII lower case; none when a step fails.
std::optional<std::string> foreground_exe();
// Trimmed; empty stays empty; else the last path component in ASCII lower case with ".exe" ensured.
std::string normalize_exe(std::string_view name);
bool exe_matches(const std::optional<std::string>& actual, std::string_view expected);

// --- the element search of the foreground window ---

struct UiaMatch {
  std::string automation_id;
  std::string name;  // as the element reports it, untrimmed
  std::string role;  // from the role-name table, "Unknown" otherwise
  std::int32_t x = 0;
  std::int32_t y = 0;
  bool operator==(const UiaMatch&) const = default;
};
struct UiaSearchStats {
  std::uint32_t visited = 0;
  bool hit_deadline = false;
  bool name_only = false;
  bool operator==(const UiaSearchStats&) const = default;
};
struct UiaSearch {
  std::optional<UiaMatch> match;
  UiaSearchStats stats;
};

inline constexpr std::int64_t kSearchBudgetMs = 100;
inline constexpr std::uint32_t kSearchVisitCap = 5000;

// The role name of a control type id ("Button" for 50000), "Unknown" for any other.
std::string role_name(std::int32_t control_type_id);
// The id of a role word after full lower-casing ("menuitem" → 50011), or none.
std::optional<std::int32_t> control_type_id(std::string_view word);
// Blocking: the search of the foreground window for `wanted` (at most 200 characters), the asked control type
// being advice only.
UiaSearch find_in_foreground(std::string_view wanted, std::optional<std::string> asked);
// One subtree of the walk; the first full match, else nothing, with the first name-only match kept in `fallback`.
std::optional<UiaMatch> walk_uia(platform::AutomationWalker& walker, const platform::AutomationNodeRef& element,
                                 std::string_view wanted, const std::optional<std::string>& asked,
                                 std::int64_t deadline, std::uint32_t& visited, std::optional<UiaMatch>& fallback);

// --- the tools ---

// A resolved click judged against CURRENT_STEP_TARGET (under its lock): wrong clicks carry the clicked element's
// control type text.
enum class Verdict { Correct, Wrong, Ignored };
struct ClickVerdict {
  Verdict verdict = Verdict::Ignored;
  std::string control_type;
  bool operator==(const ClickVerdict&) const = default;
};
ClickVerdict judge_click(const click_listener::ResolvedClick& click);
// A click made before the current step was first armed, when an earlier step was armed: it was made for that
// step, and no later step judges it.
bool made_for_an_earlier_step(const click_listener::ResolvedClick& click);

// screen.tutorial.next's output of an outcome: summary "tutorial: {word}", `result` added, ok only for
// "correct" and "waiting"; the _with_speech form first adds a non-empty `speak`. A not-ok output carries the
// summary and its data as its error text, since the dispatcher hands the model only that text.
tools::ToolOutput step_output(std::string_view word, tools::Json data);
tools::ToolOutput step_output_with_speech(std::string_view word, tools::Json data, const std::string& speak);
// Stores the word, computes the total, logs the perf line and appends a copy to the session's step log.
void record_step_perf(ScreenTutorialSession& session, StepPerf perf, std::string_view word);

#define OSTREL_TUTORIAL_TOOL(Name)                                                                              \
  class Name : public tools::Tool {                                                                             \
   public:                                                                                                      \
    using Tool::Tool;                                                                                           \
    boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override; \
  };
OSTREL_TUTORIAL_TOOL(StartTool)
OSTREL_TUTORIAL_TOOL(CancelTool)
OSTREL_TUTORIAL_TOOL(StatusTool)
#undef OSTREL_TUTORIAL_TOOL

// The longest settle and poll that screen.tutorial.next's parameters ask for.
inline constexpr std::int64_t kMaxSettleMs = 5000;
inline constexpr std::int64_t kMaxPollMs = 5000;
// A call may settle, search and then poll its whole time: its limit leaves room for all three, with a margin
// for the sprite and the judging around them, so that a poll answers `waiting` rather than being cut off.
inline constexpr std::uint64_t kNextTimeLimitMs = kMaxSettleMs + kSearchBudgetMs + kMaxPollMs + 2000;

class NextTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  std::optional<std::uint64_t> timeout_ms() const override { return kNextTimeLimitMs; }
};

// The four declarations: start, next, cancel, status.
std::vector<tools::ToolSpec> specs();
// Registers the four tools in that order, then starts the idle reaper once per process.
void register_tools(tools::ToolRegistry& registry);

}  // namespace ostrel::actuator::screen_tutorial
