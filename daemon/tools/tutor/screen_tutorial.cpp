#include "daemon/tools/tutor/screen_tutorial.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "core/kit/channel.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/desktop/cursor.hpp"
#include "daemon/hud/hud.hpp"
#include "daemon/hud/pointer.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::actuator::screen_tutorial {

namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;

auto session_log() { return log::get("ostrel::tutorial::session"); }
auto find_log() { return log::get("ostrel::tutorial::find"); }
auto perf_log() { return log::get("ostrel::tutorial::perf"); }

constexpr std::int64_t kIdleLimitMs = 600'000;
constexpr std::int64_t kAgeLimitMs = 1'800'000;
constexpr std::int64_t kSliceMs = 300;
constexpr std::int64_t kWindowGoneMs = 2000;

std::uint32_t sat32(std::int64_t ms) {
  if (ms <= 0) return 0;
  return ms > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                        : static_cast<std::uint32_t>(ms);
}
std::uint32_t sat_add(std::uint32_t a, std::uint32_t b) {
  return a > std::numeric_limits<std::uint32_t>::max() - b ? std::numeric_limits<std::uint32_t>::max() : a + b;
}
// Monotonic milliseconds from `then` to `now`; a start after now counts as zero.
std::int64_t since(std::int64_t then, std::int64_t now) { return now > then ? now - then : 0; }

std::string id_text(std::uint64_t id) { return std::to_string(id); }

void post_panel(hud::SidecarCommand command) {
  hud::sidecar::post(hud::sidecar::window_slot(), std::move(command));
}

void dismiss_parked(ScreenTutorialSession& s) {
  s.parked_sprite.with([](std::optional<std::uint64_t>& sprite) {
    if (sprite) hud::pointer::dismiss(*sprite);
    sprite.reset();
  });
}

// The current target cleared when it is this session's; then the side panel reset unless a walkthrough is
// active (touching it counts as its activity). The target's lock is held across both.
void release_target_and_panel(std::uint64_t id) {
  auto& current = CURRENT_STEP_TARGET();
  std::lock_guard lock(current.mu);
  if (current.target && current.target->session_id == id) current.target.reset();
  if (!tutorial_session::touch()) post_panel(hud::SidecarCommand{hud::SidecarCommand::Reset{}});
}

// An integer parameter: any JSON integer that fits 64 signed bits, clamped; anything else gives the default.
std::int64_t int_param(const Json& params, const char* key, std::int64_t fallback, std::int64_t lo, std::int64_t hi) {
  auto it = params.find(key);
  if (it == params.end() || !it->is_number_integer()) return fallback;
  std::int64_t v = 0;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return fallback;
    v = static_cast<std::int64_t>(u);
  } else {
    v = it->get<std::int64_t>();
  }
  return std::clamp(v, lo, hi);
}

// A JSON integer that fits 32 signed bits, or none.
std::optional<std::int32_t> coordinate(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
    return static_cast<std::int32_t>(u);
  }
  const auto v = it->get<std::int64_t>();
  if (v < std::numeric_limits<std::int32_t>::min() || v > std::numeric_limits<std::int32_t>::max()) return std::nullopt;
  return static_cast<std::int32_t>(v);
}

std::optional<std::string> string_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// A text parameter cut to its first `max_chars` characters; empty when absent or not a string.
std::string cut_text(const Json& params, const char* key, std::size_t max_chars) {
  auto t = string_member(params, key);
  return t ? std::string(text::char_prefix(*t, max_chars)) : std::string();
}

// A member that counts as absent when missing or null.
const Json* present(const Json& params, const char* key) {
  auto it = params.find(key);
  if (it == params.end() || it->is_null()) return nullptr;
  return &*it;
}

Json text_or_null(const std::optional<std::string>& t) { return t ? Json(*t) : Json(nullptr); }

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The registry.

Registry& SCREEN_TUTORIAL_SESSIONS() {
  static auto& r = *new Registry;
  return r;
}

CurrentTarget& CURRENT_STEP_TARGET() {
  static auto& t = *new CurrentTarget;
  return t;
}

std::uint64_t new_session_id() {
  auto& counter = SCREEN_TUTORIAL_SESSIONS().next_id;
  std::uint64_t id = counter.fetch_add(1);
  if (id == 0) id = counter.fetch_add(1);
  return id;
}

SessionRef get_session(std::uint64_t id) {
  auto& r = SCREEN_TUTORIAL_SESSIONS();
  std::lock_guard lock(r.mu);
  auto it = r.sessions.find(id);
  return it == r.sessions.end() ? nullptr : it->second;
}

void remove_session(std::uint64_t id) {
  SessionRef gone;  // released outside the lock: the last reference may tear the listener down
  {
    auto& r = SCREEN_TUTORIAL_SESSIONS();
    std::lock_guard lock(r.mu);
    auto it = r.sessions.find(id);
    if (it == r.sessions.end()) return;
    gone = std::move(it->second);
    r.sessions.erase(it);
  }
}

std::optional<std::uint64_t> insert_if_none(SessionRef session) {
  auto& r = SCREEN_TUTORIAL_SESSIONS();
  std::lock_guard lock(r.mu);
  if (!r.sessions.empty()) return r.sessions.begin()->first;
  const auto id = session->id;
  r.sessions.emplace(id, std::move(session));
  return std::nullopt;
}

std::size_t session_count() {
  auto& r = SCREEN_TUTORIAL_SESSIONS();
  std::lock_guard lock(r.mu);
  return r.sessions.size();
}

void touch_session(ScreenTutorialSession& session) { session.last_activity.set(kit::clock()->steady_ms()); }

void end_session(ScreenTutorialSession& session) {
  session.stopped.store(true);
  dismiss_parked(session);
  session.listener->clear_expected();
  remove_session(session.id);
  release_target_and_panel(session.id);
}

std::vector<SessionRef> reap_sweep(std::int64_t now) {
  std::vector<SessionRef> reaped;
  auto& r = SCREEN_TUTORIAL_SESSIONS();
  std::lock_guard lock(r.mu);
  std::vector<std::uint64_t> selected;
  for (const auto& [id, s] : r.sessions) {
    const auto idle = since(s->last_activity.get(), now);
    const auto age = since(s->created_at, now);
    if (idle > kIdleLimitMs || age > kAgeLimitMs) selected.push_back(id);
  }
  for (const auto id : selected) {
    auto it = r.sessions.find(id);
    auto s = std::move(it->second);
    r.sessions.erase(it);
    s->stopped.store(true);
    session_log()->info("reaped idle session id={}", id);
    reaped.push_back(std::move(s));
  }
  return reaped;
}

void after_reap(ScreenTutorialSession& session) {
  dismiss_parked(session);
  session.listener->clear_expected();
  release_target_and_panel(session.id);
}

std::expected<std::uint64_t, ToolError> session_id_arg(const Json& args, std::string_view tool) {
  const auto it = args.is_object() ? args.find("session_id") : args.end();
  if (!args.is_object() || it == args.end() || !it->is_string())
    return std::unexpected(ToolError::bad_params(fmt::format("{}: session_id (string) is required", tool)));
  const auto& given = it->get_ref<const std::string&>();
  std::string_view digits = given;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  std::uint64_t v = 0;
  bool ok = !digits.empty();
  for (const char c : digits) {
    if (c < '0' || c > '9' || v > (std::numeric_limits<std::uint64_t>::max() - (c - '0')) / 10) {
      ok = false;
      break;
    }
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (!ok)
    return std::unexpected(
        ToolError::bad_params(fmt::format("{}: session_id {} is not a valid u64", tool, debug_text(given))));
  return v;
}

std::optional<std::string> foreground_exe() {
  auto windows = platform::windowing();
  auto processes = platform::processes();
  if (!windows || !processes) return std::nullopt;
  const auto hwnd = windows->foreground_window();
  if (hwnd == 0) return std::nullopt;
  const auto pid = windows->window_process_id(hwnd);
  if (pid == 0) return std::nullopt;
  auto query = processes->open_limited(pid);
  if (!query || !*query) return std::nullopt;
  const auto units = (*query)->module_file_name(260);
  if (units.empty()) return std::nullopt;
  const std::string path = text::from_utf16_lossy(units);
  const auto cut = path.find_last_of("\\/");
  std::string name = cut == std::string::npos ? path : path.substr(cut + 1);
  if (name.empty()) return std::nullopt;
  return ascii_lower(name);
}

std::string normalize_exe(std::string_view name) {
  std::string t = text::trim(name);
  if (t.empty()) return t;
  const auto cut = t.find_last_of("\\/");
  if (cut != std::string::npos) t = t.substr(cut + 1);
  t = ascii_lower(t);
  if (!t.ends_with(".exe")) t += ".exe";
  return t;
}

bool exe_matches(const std::optional<std::string>& actual, std::string_view expected) {
  return actual && normalize_exe(*actual) == normalize_exe(expected);
}

// ---------------------------------------------------------------------------------------------------------
// The element search.

namespace {

struct RoleRow {
  std::int32_t id;
  const char* name;
};
constexpr RoleRow kRoleNames[] = {
    {50000, "Button"},   {50001, "Calendar"},  {50002, "CheckBox"},    {50003, "ComboBox"},    {50004, "Edit"},
    {50005, "Hyperlink"}, {50006, "Image"},    {50007, "ListItem"},    {50008, "List"},        {50009, "Menu"},
    {50010, "MenuBar"},  {50011, "MenuItem"},  {50012, "ProgressBar"}, {50013, "RadioButton"}, {50018, "Tab"},
    {50019, "TabItem"},  {50020, "Text"},      {50031, "SplitButton"}, {50032, "Window"},      {50033, "Pane"},
};
struct WordRow {
  const char* word;
  std::int32_t id;
};
constexpr WordRow kRoleWords[] = {
    {"button", 50000},   {"checkbox", 50002}, {"combobox", 50003}, {"edit", 50004},        {"hyperlink", 50005},
    {"listitem", 50007}, {"list", 50008},     {"menu", 50009},     {"menubar", 50010},     {"menuitem", 50011},
    {"radiobutton", 50013}, {"tab", 50018},   {"tabitem", 50019},  {"text", 50020},        {"splitbutton", 50031},
    {"window", 50032},   {"pane", 50033},
};

bool equal_ascii_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

std::string read_text(std::expected<std::u16string, std::uint32_t> r) {
  return r ? text::from_utf16_lossy(*r) : std::string();
}

}  // namespace

std::string role_name(std::int32_t id) {
  for (const auto& row : kRoleNames)
    if (row.id == id) return row.name;
  return "Unknown";
}

std::optional<std::int32_t> control_type_id(std::string_view word) {
  const std::string lower = text::to_lower_full(word);
  for (const auto& row : kRoleWords)
    if (lower == row.word) return row.id;
  return std::nullopt;
}

std::optional<UiaMatch> walk_uia(platform::AutomationWalker& walker, const platform::AutomationNodeRef& element,
                                 std::string_view wanted, const std::optional<std::string>& asked,
                                 std::int64_t deadline, std::uint32_t& visited, std::optional<UiaMatch>& fallback) {
  auto clk = kit::clock();
  if (!element || clk->steady_ms() >= deadline || visited >= kSearchVisitCap) return std::nullopt;
  ++visited;
  const std::string name = read_text(element->current_name());
  std::string_view bare = name;
  const std::string trimmed = text::trim(bare);
  bare = trimmed;
  while (bare.starts_with('_')) bare.remove_prefix(1);
  if (equal_ascii_case(bare, text::trim(wanted))) {
    const auto type = element->current_control_type();
    const std::int32_t type_id = type ? *type : 0;
    const std::string role = type ? role_name(*type) : std::string("Unknown");
    const auto rect = element->current_bounding_rectangle();
    if (rect && rect->right > rect->left && rect->bottom > rect->top) {
      auto match = [&] {
        return UiaMatch{read_text(element->current_automation_id()), name, role, (rect->left + rect->right) / 2,
                        (rect->top + rect->bottom) / 2};
      };
      if (!asked) return match();
      if (equal_ascii_case(role, *asked) || control_type_id(*asked) == std::optional<std::int32_t>(type_id))
        return match();
      if (!fallback) fallback = match();
    }
  }
  auto child = walker.first_child(element);
  while (child && *child) {
    if (auto found = walk_uia(walker, *child, wanted, asked, deadline, visited, fallback)) return found;
    if (clk->steady_ms() >= deadline) return std::nullopt;
    child = walker.next_sibling(*child);
  }
  return std::nullopt;
}

UiaSearch find_in_foreground(std::string_view wanted, std::optional<std::string> asked) {
  UiaSearch out;
  auto windows = platform::windowing();
  auto automation = platform::automation();
  if (!windows || !automation) return out;
  const auto hwnd = windows->foreground_window();
  if (hwnd == 0) return out;
  auto client = automation->create_client();
  if (!client || !*client) return out;
  auto root = (*client)->element_from_handle(hwnd);
  auto walker = (*client)->control_view_walker();
  if (!root || !*root || !walker || !*walker) return out;
  const auto deadline = kit::clock()->steady_ms() + kSearchBudgetMs;
  std::optional<UiaMatch> fallback;
  out.match = walk_uia(**walker, *root, wanted, asked, deadline, out.stats.visited, fallback);
  if (!out.match && fallback) {
    out.match = std::move(fallback);
    out.stats.name_only = true;
  }
  out.stats.hit_deadline = kit::clock()->steady_ms() >= deadline;
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Outputs.

namespace {
// Without this the model would hear only that the call failed: the outcome's data (its hint, its correction)
// never reaches it otherwise.
ToolOutput refused(std::string summary, Json data) {
  std::string error = summary + " " + data.dump();
  return ToolOutput{std::move(summary), std::move(error), std::move(data), false};
}
}  // namespace

ToolOutput step_output(std::string_view word, Json data) {
  data["result"] = std::string(word);
  if (word == "correct" || word == "waiting") return ToolOutput::success(fmt::format("tutorial: {}", word), std::move(data));
  return refused(fmt::format("tutorial: {}", word), std::move(data));
}

ClickVerdict judge_click(const click_listener::ResolvedClick& click) {
  auto& current = CURRENT_STEP_TARGET();
  std::lock_guard lock(current.mu);
  if (!current.target) return {};
  const StepTarget& t = *current.target;
  // The fast path's mark holds only for the target it was measured against; otherwise the point decides.
  if (click.geometry_fast && click.geometry_arming == t.arming) return {Verdict::Correct, {}};
  const bool has_point = t.x && t.y;
  auto near_target = [&] {
    const float dx = static_cast<float>(click.x) - static_cast<float>(*t.x);
    const float dy = static_cast<float>(click.y) - static_cast<float>(*t.y);
    const float tol = static_cast<float>(t.tolerance_px);
    return dx * dx + dy * dy <= tol * tol;
  };
  if (!click.identity) {
    if (has_point && near_target()) return {Verdict::Correct, {}};
    return {};
  }
  const auto& id = *click.identity;
  if (t.automation_id && !t.automation_id->empty() && *t.automation_id == id.automation_id)
    return {Verdict::Correct, {}};
  if (t.name && !t.name->empty() && equal_ascii_case(*t.name, id.name)) return {Verdict::Correct, {}};
  if (has_point && near_target()) return {Verdict::Correct, {}};
  if (!id.name.empty() || !id.automation_id.empty()) return {Verdict::Wrong, id.control_type};
  return {};
}

bool made_for_an_earlier_step(const click_listener::ResolvedClick& click) {
  auto& current = CURRENT_STEP_TARGET();
  std::lock_guard lock(current.mu);
  return current.target && click.arming != 0 && click.arming < current.target->step_arming;
}

ToolOutput step_output_with_speech(std::string_view word, Json data, const std::string& speak) {
  if (!speak.empty()) data["speak"] = speak;
  return step_output(word, std::move(data));
}

void record_step_perf(ScreenTutorialSession& session, StepPerf perf, std::string_view word) {
  perf.result = std::string(word);
  perf.total_ms = sat_add(sat_add(sat_add(perf.settle_ms, perf.find_resolve_ms), perf.sprite_spawn_ms), perf.click_wait_ms);
  perf_log()->info(
      "step_perf session_id={} step_idx={} settle_ms={} find_resolve_ms={} sprite_spawn_ms={} click_wait_ms={} "
      "resolve_ms={} total_ms={} result={} used_find={} used_geometry_fast={}",
      session.id, perf.step_idx, perf.settle_ms, perf.find_resolve_ms, perf.sprite_spawn_ms, perf.click_wait_ms,
      perf.resolve_ms, perf.total_ms, perf.result, perf.used_find, perf.used_geometry_fast);
  session.step_log.with([&](std::vector<StepPerf>& log) { log.push_back(perf); });
}

// ---------------------------------------------------------------------------------------------------------
// screen.tutorial.start

namespace {

constexpr const char* kNotFocusedStartHint =
    "The named app is not foreground. Call `app_open` (or `app_focus` if it is already running) for that app, then "
    "`flow_wait { for: \"window\", value: \"<exe>\" }`, then retry `screen.tutorial.start` with the same `app`.";

// `expected_steps`: a JSON integer that fits 64 signed bits; anything else counts as not given.
std::optional<std::int64_t> expected_steps_param(const Json& params) {
  auto it = params.find("expected_steps");
  if (it == params.end() || !it->is_number_integer()) return std::nullopt;
  if (it->is_number_unsigned()) {
    const auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return it->get<std::int64_t>();
}

template <class T>
std::string rust_option(const std::optional<T>& v) {
  if (!v) return "None";
  if constexpr (std::is_same_v<T, std::string>) {
    return fmt::format("Some({})", debug_text(*v));
  } else {
    return fmt::format("Some({})", *v);
  }
}

}  // namespace

boost::asio::awaitable<ToolResult> StartTool::call(const Json& raw, tools::ToolContext&) {
  const Json params = raw.is_object() ? raw : Json::object();
  const std::string goal = cut_text(params, "goal", 200);
  std::optional<std::uint8_t> expected_steps;
  if (const auto n = expected_steps_param(params)) {
    if (*n < 1 || *n > 20)
      co_return std::unexpected(
          ToolError::bad_params(fmt::format("screen.tutorial.start: expected_steps must be in [1, 20], got {}", *n)));
    expected_steps = static_cast<std::uint8_t>(*n);
  }
  std::optional<std::string> app;
  if (auto given = string_member(params, "app")) {
    if (auto n = normalize_exe(*given); !n.empty()) app = std::move(n);
  }
  if (app) {
    const auto foreground = foreground_exe();
    if (!exe_matches(foreground, *app)) {
      const std::string shown = foreground.value_or("unknown");
      session_log()->warn("tutorial.start app_not_focused expected={} foreground={}", *app, shown);
      co_return refused(
          fmt::format("Tutorial start refused: {} is not foreground (foreground={}).", *app, shown),
          Json{{"result", "app_not_focused"},
               {"expected_app", *app},
               {"foreground", text_or_null(foreground)},
               {"hint", kNotFocusedStartHint}});
    }
  }

  const auto id = new_session_id();
  auto installed = click_listener::install();
  if (!installed) {
    const auto& message = installed.error().message;
    session_log()->warn("tutorial.start click listener unavailable: {}", message);
    if (message.starts_with("spawn ")) co_return std::unexpected(ToolError::internal(message));
    co_return std::unexpected(ToolError::external(message));
  }
  auto clk = kit::clock();
  auto session = std::make_shared<ScreenTutorialSession>();
  session->goal = goal;
  session->target_app = app;
  session->created_at = clk->steady_ms();
  session->last_activity.set(clk->steady_ms());
  session->listener = std::move(installed->first);
  session->id = id;
  session->clicks.set(ClickFeed{std::move(installed->second), false});
  session->expected_steps = expected_steps;

  if (const auto existing = insert_if_none(session)) {
    session.reset();
    session_log()->warn("another_session_active existing={}", *existing);
    co_return refused(
        fmt::format("Another tutorial is already active (id={}). Cancel it first.", *existing),
        Json{{"error", "another_session_active"}, {"existing_session_id", id_text(*existing)}});
  }
  const auto goal_chars = hud::pointer::label_chars(goal);
  const std::optional<int> steps_shown = expected_steps ? std::optional<int>(*expected_steps) : std::nullopt;
  session_log()->info("tutorial session started id={} goal_chars={} expected_steps={} target_app={}", id, goal_chars,
                      rust_option(steps_shown), rust_option(app));

  std::vector<std::string> plan;
  if (auto it = params.find("plan"); it != params.end() && it->is_array()) {
    for (const auto& item : *it) {
      if (!item.is_string()) continue;
      plan.emplace_back(text::char_prefix(item.get_ref<const std::string&>(), 120));
      if (plan.size() == 8) break;
    }
  }
  if (!tutorial_session::touch() && !goal.empty()) post_panel(hud::SidecarCommand{hud::SidecarCommand::SetGoal{goal}});
  if (!plan.empty()) post_panel(hud::SidecarCommand{hud::SidecarCommand::SetPlan{plan, 0}});
  post_panel(hud::SidecarCommand{hud::SidecarCommand::Show{}});

  co_return ToolOutput::success(fmt::format("Started tutorial session {}.", id),
                                Json{{"session_id", id_text(id)},
                                     {"listener_alive", true},
                                     {"goal", goal},
                                     {"expected_steps", steps_shown ? Json(*steps_shown) : Json(nullptr)},
                                     {"target_app", text_or_null(app)}});
}

// ---------------------------------------------------------------------------------------------------------
// screen.tutorial.next

namespace {

constexpr const char* kNextTool = "screen.tutorial.next";
constexpr const char* kCorrectHint =
    "Step done. If the goal has more steps, resolve the NEXT target and call screen_tutorial_next NOW, in this same "
    "turn — do not wait for the user to speak. If this was the last step, congratulate briefly and call "
    "screen_tutorial_cancel.";
constexpr const char* kNotFocusedHint =
    "Wrong window is foreground. Call `app_focus` (or `app_open` if not running) for `expected_app`, then "
    "`flow_wait { for: \"window\", value: \"<exe>\" }`, then retry `screen.tutorial.next` with the SAME step. Do NOT "
    "cancel the tutorial.";

struct TargetArg {
  std::optional<std::int32_t> x, y;
  std::optional<std::string> automation_id, name;
};
struct FindArg {
  std::string uia_name;
  std::optional<std::string> control_type;
};
struct NextArgs {
  std::uint64_t session_id = 0;
  std::string label, narration, on_wrong;
  std::uint32_t tolerance_px = 24;
  std::uint32_t settle_ms = 200;
  std::uint32_t step_timeout_ms = 30000;
  std::uint32_t poll_ms = 3000;
  std::optional<TargetArg> target;
  std::optional<FindArg> find;
  std::optional<std::pair<std::int32_t, std::int32_t>> from;
};

ToolError next_refusal(std::string_view what) { return ToolError::bad_params(fmt::format("{}: {}", kNextTool, what)); }

std::expected<NextArgs, ToolError> read_next_args(const Json& raw) {
  const Json params = raw.is_object() ? raw : Json::object();
  NextArgs a;
  auto id = session_id_arg(raw, kNextTool);
  if (!id) return std::unexpected(id.error());
  a.session_id = *id;
  a.label = cut_text(params, "label", 60);
  a.narration = cut_text(params, "narration", 600);
  a.on_wrong = cut_text(params, "on_wrong", 600);
  a.tolerance_px = static_cast<std::uint32_t>(int_param(params, "tolerance_px", 24, 0, 200));
  a.settle_ms = static_cast<std::uint32_t>(int_param(params, "settle_ms", 200, 0, kMaxSettleMs));
  a.step_timeout_ms = static_cast<std::uint32_t>(int_param(params, "step_timeout_ms", 30000, 1000, 120000));
  a.poll_ms = static_cast<std::uint32_t>(int_param(params, "poll_ms", 3000, 100, kMaxPollMs));
  if (const Json* t = present(params, "target")) {
    if (!t->is_object()) return std::unexpected(next_refusal("`target` must be an object"));
    TargetArg target{coordinate(*t, "x"), coordinate(*t, "y"), string_member(*t, "automation_id"),
                     string_member(*t, "name")};
    if (!target.x && !target.y && !target.automation_id && !target.name)
      return std::unexpected(
          next_refusal("`target` must contain at least one of (x,y) or (automation_id|name)"));
    // A point no click can reach would only wait until the step gives up.
    if (target.x && target.y) {
      if (auto on = cursor::check_point_on_a_monitor(*target.x, *target.y); !on)
        return std::unexpected(next_refusal(on.error().message()));
    }
    a.target = std::move(target);
  }
  if (const Json* f = present(params, "find")) {
    if (!f->is_object()) return std::unexpected(next_refusal("`find` must be an object"));
    auto name = string_member(*f, "uia_name");
    if (!name) return std::unexpected(next_refusal("find.uia_name is required"));
    if (text::is_blank(*name)) return std::unexpected(next_refusal("find.uia_name cannot be empty"));
    a.find = FindArg{std::string(text::char_prefix(*name, 200)), string_member(*f, "control_type")};
  }
  if (const Json* from = present(params, "from")) {
    if (!from->is_object()) return std::unexpected(next_refusal("`from` must be an object"));
    auto x = coordinate(*from, "x");
    auto y = coordinate(*from, "y");
    if (!x || !y) return std::unexpected(next_refusal("`from` requires both `x` and `y`"));
    a.from = std::pair{*x, *y};
  }
  if (a.target && a.find) return std::unexpected(next_refusal("pass exactly one of `target` or `find`, not both"));
  if (!a.target && !a.find) return std::unexpected(next_refusal("must pass either `target` or `find`"));
  return a;
}

std::string find_failed_hint(const std::optional<std::string>& target_app, const std::optional<std::string>& fg,
                             std::uint32_t visited, const std::string& name) {
  const std::string shown = fg.value_or("unknown");
  if (target_app) {
    if (!exe_matches(fg, *target_app))
      return fmt::format(
          "Wrong window is foreground (foreground={}, expected={}). Call `app_focus` (or `app_open` if not running), "
          "then `flow_wait`, then retry the SAME step.",
          shown, *target_app);
    if (visited >= 50)
      return "Element name not found in this window's UIA tree. Fall back to `vision_find` + `target` shape, OR "
             "re-check the visible label (e.g. WinUI menu items may use different text).";
    return fmt::format(
        "UIA walk found only {} nodes in foreground={} — the element \"{}\" likely doesn't exist in this window. "
        "Verify the right view of {} is open (e.g. menu collapsed?), or fall back to `vision_find` + `target` shape.",
        visited, shown, name, *target_app);
  }
  if (visited >= 50)
    return "Element not found in this window. Fall back to `vision_find` + `target` shape, OR start the tutorial "
           "with the `app` field so foreground is validated.";
  return fmt::format(
      "UIA walk found only {} nodes in foreground={} — likely searching the WRONG window. If your tutorial is for a "
      "specific app, restart `screen.tutorial.start` with the `app` field set so the daemon enforces foreground.",
      visited, shown);
}

enum class WaitEnd { PollRanOut, WindowLost, Cancelled, ChannelLost, Click, Lent };

// The click feed borrowed by one wait. A wait that ends by itself gives it back with `give_back`; one whose call
// was cut off (its time limit passed, or the caller went away) gives it back here and still books the time it
// waited, so that the next call can wait for the click and the step's budget keeps running out.
class FeedLoan {
 public:
  FeedLoan(ScreenTutorialSession& session, std::shared_ptr<kit::Clock> clk, std::int64_t started)
      : session_(session), clk_(std::move(clk)), started_(started) {}
  FeedLoan(const FeedLoan&) = delete;
  FeedLoan& operator=(const FeedLoan&) = delete;
  ~FeedLoan() {
    if (!out_) return;
    give_back();
    session_.step_wait_ms.fetch_add(sat32(clk_->steady_ms() - started_));
  }
  void give_back() {
    out_ = false;
    session_.clicks.with([](ClickFeed& f) { f.lent = false; });
  }

 private:
  ScreenTutorialSession& session_;
  std::shared_ptr<kit::Clock> clk_;
  std::int64_t started_;
  bool out_ = true;
};

}  // namespace

boost::asio::awaitable<ToolResult> NextTool::call(const Json& raw, tools::ToolContext&) {
  auto read = read_next_args(raw);
  if (!read) co_return std::unexpected(read.error());
  const NextArgs& a = *read;
  const std::string sid = id_text(a.session_id);
  auto clk = kit::clock();

  auto session = get_session(a.session_id);
  if (!session) co_return step_output("inactive_session", Json{{"session_id", sid}});
  if (session->stopped.load()) co_return step_output("cancelled", Json{{"session_id", sid}});
  touch_session(*session);
  if (session->target_app) {
    const auto fg = foreground_exe();
    if (!exe_matches(fg, *session->target_app)) {
      session_log()->warn("tutorial.next not_focused expected={} foreground={}", *session->target_app,
                          fg.value_or("unknown"));
      co_return step_output("not_focused", Json{{"session_id", sid},
                                                {"expected_app", *session->target_app},
                                                {"foreground", text_or_null(fg)},
                                                {"hint", kNotFocusedHint}});
    }
  }

  StepPerf perf;
  perf.step_idx = session->steps_done.load();
  perf.used_find = a.find.has_value();
  const Json step_idx = perf.step_idx;

  if (!session->parked_sprite.get()) {
    // The start of a step: settle, resolve the target, arm it.
    session->step_started_at.set(clk->steady_ms());
    session->wrong_clicks.store(0);
    session->step_wait_ms.store(0);
    if (a.settle_ms > 0) {
      co_await clk->sleep(std::chrono::milliseconds(a.settle_ms));
      perf.settle_ms = a.settle_ms;
    }
    StepTarget target;
    target.session_id = a.session_id;
    target.tolerance_px = a.tolerance_px;
    if (a.target) {
      target.x = a.target->x;
      target.y = a.target->y;
      target.automation_id = a.target->automation_id;
      target.name = a.target->name;
    } else {
      const auto started = clk->steady_ms();
      auto job = [name = a.find->uia_name, asked = a.find->control_type] { return find_in_foreground(name, asked); };
      const UiaSearch found = co_await kit::blocking(std::move(job));
      perf.find_resolve_ms = sat32(clk->steady_ms() - started);
      if (!found.match) {
        const auto fg = foreground_exe();
        find_log()->info(
            "find_failed name={} control_type={} visited={} hit_deadline={} elapsed_ms={} foreground={} "
            "expected_app={}",
            a.find->uia_name, a.find->control_type.value_or("None"), found.stats.visited, found.stats.hit_deadline,
            perf.find_resolve_ms, fg.value_or("unknown"), session->target_app.value_or("None"));
        record_step_perf(*session, perf, "find_failed");
        co_return step_output(
            "find_failed",
            Json{{"session_id", sid},
                 {"step_idx", step_idx},
                 {"elapsed_ms", perf.find_resolve_ms},
                 {"visited", found.stats.visited},
                 {"hit_deadline", found.stats.hit_deadline},
                 {"foreground", text_or_null(fg)},
                 {"expected_app", text_or_null(session->target_app)},
                 {"hint", find_failed_hint(session->target_app, fg, found.stats.visited, a.find->uia_name)}});
      }
      if (found.stats.name_only)
        find_log()->info(
            "find resolved by name only — model asked control_type={} but real element is control_type={}. (This is "
            "the common WinUI MenuBarItem-as-Button case.) visited={} hit_deadline={}",
            a.find->control_type.value_or("None"), found.match->role, found.stats.visited, found.stats.hit_deadline);
      target.x = found.match->x;
      target.y = found.match->y;
      target.automation_id = found.match->automation_id;
      target.name = found.match->name;
    }
    if (!target.x || !target.y)
      co_return std::unexpected(next_refusal("target.x and target.y are required when using `target`"));

    target.arming = session->listener->set_expected(*target.x, *target.y, a.tolerance_px);
    target.step_arming = session->step_arming.with([&](std::optional<std::pair<std::uint32_t, std::uint64_t>>& s) {
      if (!s || s->first != perf.step_idx) s = std::pair{perf.step_idx, target.arming};
      return s->second;
    });
    {
      auto& current = CURRENT_STEP_TARGET();
      std::lock_guard lock(current.mu);
      current.target = target;
    }
    const auto armed_at = clk->steady_ms();
    std::int32_t from_x = 0, from_y = 0;
    if (a.from) {
      std::tie(from_x, from_y) = *a.from;
    } else if (auto input = platform::input()) {
      if (auto at = input->cursor_pos()) {
        from_x = at->x;
        from_y = at->y;
      }
    }
    const auto sprite = hud::pointer::spawn_sprite(from_x, from_y, *target.x, *target.y, a.label,
                                                   hud::pointer::SpriteStyle{28, {0x1A, 0x18, 0x14}, {0xF4, 0xEF, 0xE6}});
    post_panel(hud::SidecarCommand{
        hud::SidecarCommand::SetStep{a.narration.empty() ? a.label : a.narration, hud::StepStatus::Pending}});
    perf.sprite_spawn_ms = sat32(clk->steady_ms() - armed_at);
    session->parked_sprite.set(sprite);
    const auto window = platform::windowing() ? platform::windowing()->foreground_window() : 0;
    session->step_window.set(window == 0 ? std::nullopt : std::optional<std::uint64_t>(window));
    session->target_lost_since.set(std::nullopt);
  }

  // The step's budget across polls.
  const std::uint32_t waited = session->step_wait_ms.load();
  if (waited >= a.step_timeout_ms) {
    record_step_perf(*session, perf, "step_timeout");
    dismiss_parked(*session);
    session->listener->clear_expected();
    co_return step_output("step_timeout", Json{{"session_id", sid}, {"step_idx", step_idx}, {"elapsed_ms", waited}});
  }
  const std::int64_t budget = std::min<std::int64_t>(a.step_timeout_ms - waited, a.poll_ms);
  const std::int64_t wait_start = clk->steady_ms();
  const std::int64_t deadline = wait_start + budget;

  // Borrow the click feed for this wait; an overlapping call finds it lent and leaves everything as it is.
  WaitEnd end = WaitEnd::ChannelLost;
  click_listener::Subscription feed = session->clicks.with([&](ClickFeed& f) -> click_listener::Subscription {
    if (f.lent) {
      end = WaitEnd::Lent;
      return nullptr;
    }
    if (!f.clicks) return nullptr;
    f.lent = true;
    return f.clicks;
  });
  if (end == WaitEnd::Lent)
    co_return step_output("waiting", Json{{"session_id", sid},
                                          {"step_idx", step_idx},
                                          {"elapsed_ms", 0},
                                          {"step_elapsed_ms", waited}});
  std::optional<click_listener::ResolvedClick> click;
  if (feed) {
    FeedLoan loan(*session, clk, wait_start);
    for (;;) {
      const auto now = clk->steady_ms();
      if (now >= deadline) {
        end = WaitEnd::PollRanOut;
        break;
      }
      const auto slice = std::min(deadline - now, kSliceMs);
      const auto readable = co_await kit::with_timeout(kit::wait_readable(feed.get()), std::chrono::milliseconds(slice));
      if ((click = feed->try_recv())) {
        // Clicks the user made for an earlier step (a double click, a burst) are not this step's answer.
        if (made_for_an_earlier_step(*click)) {
          click.reset();
          continue;
        }
        end = WaitEnd::Click;
        break;
      }
      if (feed->finished()) {
        end = WaitEnd::ChannelLost;
        break;
      }
      if (readable) continue;  // woken without a click: the slice goes on
      if (session->stopped.load()) {
        end = WaitEnd::Cancelled;
        break;
      }
      if (const auto window = session->step_window.get()) {
        const auto fg = platform::windowing() ? platform::windowing()->foreground_window() : 0;
        const auto at = clk->steady_ms();
        const bool gone = session->target_lost_since.with([&](std::optional<std::int64_t>& lost) {
          if (fg == *window) {
            lost.reset();
            return false;
          }
          if (!lost) lost = at;
          return at - *lost >= kWindowGoneMs;
        });
        if (gone) {
          end = WaitEnd::WindowLost;
          break;
        }
      }
    }
    loan.give_back();
    feed.reset();
  }
  perf.click_wait_ms = sat32(clk->steady_ms() - wait_start);
  session->step_wait_ms.fetch_add(perf.click_wait_ms);

  switch (end) {
    case WaitEnd::PollRanOut:
      co_return step_output("waiting", Json{{"session_id", sid},
                                            {"step_idx", step_idx},
                                            {"elapsed_ms", perf.click_wait_ms},
                                            {"step_elapsed_ms", sat_add(waited, perf.click_wait_ms)}});
    case WaitEnd::WindowLost:
      end_session(*session);
      record_step_perf(*session, perf, "target_window_gone");
      co_return step_output("target_window_gone", Json{{"session_id", sid}, {"step_idx", step_idx}});
    case WaitEnd::Cancelled:
      record_step_perf(*session, perf, "cancelled");
      co_return step_output("cancelled", Json{{"session_id", sid}, {"step_idx", step_idx}});
    case WaitEnd::ChannelLost:
    case WaitEnd::Lent:
      end_session(*session);
      co_return step_output("inactive_session", Json{{"session_id", sid}});
    case WaitEnd::Click:
      break;
  }

  perf.resolve_ms = click->resolve_ms;
  perf.used_geometry_fast = click->geometry_fast;
  const ClickVerdict judged = judge_click(*click);
  if (judged.verdict == Verdict::Correct) {
    dismiss_parked(*session);
    session->listener->clear_expected();
    session->step_started_at.set(std::nullopt);
    session->steps_done.fetch_add(1);
    record_step_perf(*session, perf, "correct");
    post_panel(hud::SidecarCommand{hud::SidecarCommand::SetStep{a.label, hud::StepStatus::Done}});
    co_return step_output_with_speech("correct",
                                      Json{{"session_id", sid},
                                           {"step_idx", step_idx},
                                           {"geometry_fast", click->geometry_fast},
                                           {"ready_for_next", true},
                                           {"hint", kCorrectHint},
                                           {"step_perf", Json{{"settle_ms", perf.settle_ms},
                                                              {"find_resolve_ms", perf.find_resolve_ms},
                                                              {"sprite_spawn_ms", perf.sprite_spawn_ms},
                                                              {"click_wait_ms", perf.click_wait_ms},
                                                              {"resolve_ms", perf.resolve_ms},
                                                              {"total_ms", sat_add(sat_add(sat_add(perf.settle_ms, perf.find_resolve_ms), perf.sprite_spawn_ms), perf.click_wait_ms)}}}},
                                      a.narration);
  }
  if (judged.verdict == Verdict::Wrong) {
    const auto n = session->wrong_clicks.fetch_add(1) + 1;
    if (n <= 2)
      co_return step_output_with_speech("wrong",
                                        Json{{"session_id", sid},
                                             {"step_idx", step_idx},
                                             {"wrong_count", n},
                                             {"wrong_control_type", judged.control_type}},
                                        a.on_wrong);
    end_session(*session);
    record_step_perf(*session, perf, "failed_step_exceeded_retries");
    co_return step_output("failed_step_exceeded_retries",
                          Json{{"session_id", sid}, {"step_idx", step_idx}, {"wrong_count", n}});
  }
  co_return step_output("waiting", Json{{"session_id", sid},
                                        {"step_idx", step_idx},
                                        {"ignored_reason", "outside_any_known_element"},
                                        {"elapsed_ms", perf.click_wait_ms}});
}

// ---------------------------------------------------------------------------------------------------------
// screen.tutorial.cancel and screen.tutorial.status

boost::asio::awaitable<ToolResult> CancelTool::call(const Json& params, tools::ToolContext&) {
  auto id = session_id_arg(params, "screen.tutorial.cancel");
  if (!id) co_return std::unexpected(id.error());
  auto session = get_session(*id);
  if (!session)
    co_return ToolOutput::success(fmt::format("No tutorial session with id {} (already gone).", *id),
                                  Json{{"cancelled", false}, {"session_id", id_text(*id)}});
  session->stopped.store(true);
  dismiss_parked(*session);
  session->listener->clear_expected();
  remove_session(*id);
  ToolOutput out;
  {
    auto& current = CURRENT_STEP_TARGET();
    std::lock_guard lock(current.mu);
    if (current.target && current.target->session_id == *id) current.target.reset();
    session_log()->info("tutorial session cancelled id={}", *id);
    out = ToolOutput::success(fmt::format("Cancelled tutorial session {}.", *id),
                              Json{{"cancelled", true}, {"session_id", id_text(*id)}});
  }
  session.reset();
  co_return out;
}

boost::asio::awaitable<ToolResult> StatusTool::call(const Json& params, tools::ToolContext&) {
  auto id = session_id_arg(params, "screen.tutorial.status");
  if (!id) co_return std::unexpected(id.error());
  auto session = get_session(*id);
  if (!session)
    co_return ToolOutput::success(fmt::format("No tutorial session with id {}.", *id),
                                  Json{{"active", false}, {"session_id", id_text(*id)}});
  const auto now = kit::clock()->steady_ms();
  const auto steps = session->steps_done.load();
  const auto wrong = session->wrong_clicks.load();
  const auto step_started = session->step_started_at.get();
  co_return ToolOutput::success(
      fmt::format("Tutorial {}: step {}, wrong={}", *id, steps, wrong),
      Json{{"active", !session->stopped.load()},
           {"session_id", id_text(*id)},
           {"current_step_idx", steps},
           {"wrong_count", wrong},
           {"listener_alive", true},
           {"elapsed_ms", static_cast<std::uint64_t>(since(session->created_at, now))},
           {"current_step_elapsed_ms", step_started ? static_cast<std::uint64_t>(since(*step_started, now)) : 0u}});
}

// ---------------------------------------------------------------------------------------------------------
// Declarations and registration.

namespace {

Json typed(const char* type, std::string description = {}) {
  Json p{{"type", type}};
  if (!description.empty()) p["description"] = std::move(description);
  return p;
}
Json bounded(std::int64_t lo, std::int64_t hi, std::string description) {
  return Json{{"type", "integer"}, {"minimum", lo}, {"maximum", hi}, {"description", std::move(description)}};
}
tools::ToolSpec tutorial_spec(const char* name, std::string description, Json properties, Json required) {
  return tools::ToolSpec{name, std::move(description),
                         Json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}},
                         false};
}

}  // namespace

std::vector<tools::ToolSpec> specs() {
  std::vector<tools::ToolSpec> out;
  out.push_back(tutorial_spec(
      "screen.tutorial.start",
      "Begin a click-driven, multi-step UI tutorial. A global mouse listener resolves each of the user's clicks "
      "against the expected target. Returns `session_id` (a string): pass it to screen.tutorial.next for each step "
      "and to screen.tutorial.cancel when done. One active session per daemon: a second start while one is active "
      "returns `another_session_active` with the existing id. Use it when the user asks how to do X in app Y and the "
      "work takes several clicks; for pointing at one thing use screen.point.park instead. Pair every start with a "
      "cancel — the click listener is opt-in per session.",
      Json{{"goal", typed("string", "Free-text description of what the user wants to learn (logged, not rendered).")},
           {"expected_steps", bounded(1, 20, "Hint for the HUD progress display. Capped at 20.")},
           {"app", typed("string",
                         "STRONGLY RECOMMENDED whenever the goal mentions a specific app by name. Give the "
                         "executable's base name (\"notepad.exe\", \"chrome.exe\") or a friendly name (\"notepad\", "
                         "\"chrome\"). The daemon rejects the start with `app_not_focused` when a different process "
                         "is in the foreground; recover with `app_open` (or `app_focus` if it is running) and "
                         "`flow_wait { for: \"window\", value: \"<exe>\" }`, then retry `screen_tutorial_start`. "
                         "Leave `app` out only when the tutorial is about whatever is in the foreground, for example "
                         "after checking the world snapshot.")},
           {"plan", Json{{"type", "array"},
                         {"items", Json{{"type", "string"}}},
                         {"description",
                          "Optional 2-8 item high-level plan (short imperative phrases). Rendered in the on-screen "
                          "guidance panel with a progress cursor so the user always sees where they are. Strongly "
                          "recommended for multi-step goals."}}}},
      Json::array()));

  Json target{{"type", "object"},
              {"properties", Json{{"x", typed("integer")},
                                  {"y", typed("integer")},
                                  {"automation_id", typed("string")},
                                  {"name", typed("string")},
                                  {"control_type", typed("string")}}},
              {"description",
               "Pre-resolved click target. Three shapes: FULL — all five fields from a `vision_find` result, for "
               "icons and ambiguous text; UIA-ONLY — `automation_id` or `name` without coordinates, matched on "
               "identity at click time; COORDINATE-ONLY — `x` and `y` with `tolerance_px`, for surfaces without a "
               "useful UI Automation tree (an online chess site's board canvas, browser canvases, games, image "
               "editors, video players, anything drawn with WebGL or DirectX). Set `tolerance_px` to about half the "
               "target's size (32 for a chess square about 64 px wide, 16 for a small button on a canvas); any click "
               "within that radius counts as correct whatever UI Automation reports there. Get the coordinates first "
               "with `screen_point_park` or `vision_find`."}};
  Json find{{"type", "object"},
            {"properties",
             Json{{"uia_name", typed("string",
                                     "Visible label of the target element (e.g. \"File\", \"New\", \"Save As…\"). "
                                     "Case-insensitive, trims whitespace, strips leading underscore for mnemonics.")},
                  {"control_type",
                   typed("string",
                         "OPTIONAL and advisory. Friendly UIA control-type name like \"Button\", \"MenuItem\", "
                         "\"Edit\". Omit on first try — daemon will return name match regardless and tell you in the "
                         "logs if the actual control_type differs.")}}},
            {"required", Json::array({"uia_name"})},
            {"description",
             "Cheap daemon-side UIA tree walk in the foreground window. WinUI 3 applications (the modern Notepad, "
             "Settings, Calculator) expose menu items as `Button`, not `MenuItem`, and other modern interfaces may "
             "surprise too: leave `control_type` out on the first attempt and let the name-only match win; add it "
             "only to tell apart several elements of the same name. The daemon treats it as advisory anyway and "
             "falls back to the name, so leaving it out saves a round trip."}};
  Json from{{"type", "object"},
            {"properties", Json{{"x", typed("integer")}, {"y", typed("integer")}}},
            {"required", Json::array({"x", "y"})},
            {"description",
             "OPTIONAL origin coordinates for an A→B move visualisation. When set, the sprite glides from `from` to "
             "the resolved target instead of from the user's cursor, and a faint translucent line is drawn from "
             "`from` to the target during the glide. Use it for chess (the source square's centre, with the "
             "destination as target), drag-style demonstrations and other moves from A to B; leave it out for plain "
             "clicks."}};
  out.push_back(tutorial_spec(
      "screen.tutorial.next",
      "Wait for the user's next click on the expected target. Each call is a short poll that blocks at most "
      "`poll_ms` (default 3 s, at most 5 s) and returns `waiting` when no click came: call again to keep waiting, "
      "and call screen.tutorial.cancel between polls when the user says stop. The first call of a step settles, "
      "parks the sprite at the resolved target and returns the narration in `data.speak` for speech; later polls "
      "of the same step only wait. Pass exactly one of `target` (pre-resolved with vision.find) or `find: { "
      "uia_name, control_type? }` (a daemon-side UI Automation walk, about 20 ms): use `find` for plain text menus "
      "and buttons, and vision.find with `target` for icons and ambiguous targets. Outcomes: `correct` (advance), "
      "`wrong` (retry; 3 wrong clicks give `failed_step_exceeded_retries`), `waiting` (keep polling), `find_failed` "
      "(retry with `target`), `target_window_gone` (the session ends), `step_timeout` (the step gave up) and "
      "`inactive_session` (the session is missing or cancelled). Do not plan steps ahead: a later step's target may "
      "only exist after the earlier step.",
      Json{{"session_id", typed("string", "From screen.tutorial.start.")},
           {"label", typed("string", "Short label rendered next to the sprite (≤ 60 chars).")},
           {"narration", typed("string", "Spoken explanation (≤ 600 chars, TTS-only, never re-parsed).")},
           {"on_wrong", typed("string", "Correction said on wrong click (≤ 600 chars).")},
           {"target", std::move(target)},
           {"find", std::move(find)},
           {"from", std::move(from)},
           {"tolerance_px", bounded(0, 200, "XY-match radius. Default 24.")},
           {"settle_ms", bounded(0, kMaxSettleMs, "Wait after previous click before sprite spawn. Default 200.")},
           {"step_timeout_ms", bounded(1000, 120000, "Cumulative wait cap for this step across polls. Default 30000.")},
           {"poll_ms", bounded(100, kMaxPollMs, "How long one short-poll waits before returning waiting. Default 3000.")}},
      Json::array({"session_id"})));
  out.push_back(tutorial_spec(
      "screen.tutorial.cancel",
      "Cancel an active tutorial. Dismisses the parked sprite, drops the click listener handle (the global hook "
      "uninstalls if this was the last user), removes the session. Idempotent — `cancelled: false` if no such "
      "session.",
      Json{{"session_id", typed("string")}}, Json::array({"session_id"})));
  out.push_back(tutorial_spec(
      "screen.tutorial.status",
      "Read-only inspection of a tutorial session — current step, wrong count, elapsed time. Returns `active: "
      "false` if the session doesn't exist.",
      Json{{"session_id", typed("string")}}, Json::array({"session_id"})));
  return out;
}

void register_tools(tools::ToolRegistry& registry) {
  auto s = specs();
  tools::register_(registry, std::make_shared<StartTool>(std::move(s[0])));
  tools::register_(registry, std::make_shared<NextTool>(std::move(s[1])));
  tools::register_(registry, std::make_shared<CancelTool>(std::move(s[2])));
  tools::register_(registry, std::make_shared<StatusTool>(std::move(s[3])));
  static std::once_flag reaper;
  std::call_once(reaper, [] { tutorial_session::start_reaper(); });
}

}  // namespace ostrel::actuator::screen_tutorial
