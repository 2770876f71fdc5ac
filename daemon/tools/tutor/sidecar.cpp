#include "daemon/tools/tutor/sidecar.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/memory/memory.hpp"
#include "daemon/control_api.hpp"
#include "daemon/hud/hud.hpp"

namespace ostrel::actuator::sidecar {

namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;
using tutorial_session::StepStatus;
using tutorial_session::TutorSession;
using tutorial_session::WalkthroughKind;

auto slog() { return log::get("ostrel::sidecar"); }

// A text parameter: only a JSON string counts; trimmed of Unicode white space.
std::optional<std::string> text_param(const Json& params, const char* key) {
  if (!params.is_object()) return std::nullopt;
  auto it = params.find(key);
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return text::trim(it->get_ref<const std::string&>());
}

std::optional<std::string> nonempty_param(const Json& params, const char* key) {
  auto t = text_param(params, key);
  if (!t || t->empty()) return std::nullopt;
  return t;
}

// The trimmed non-empty strings of the array, in order; other elements are skipped.
std::vector<std::string> usable_steps(const Json& steps) {
  std::vector<std::string> out;
  for (const auto& e : steps) {
    if (!e.is_string()) continue;
    auto t = text::trim(e.get_ref<const std::string&>());
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

void post(hud::SidecarCommand command) { hud::sidecar::post(hud::sidecar::window_slot(), std::move(command)); }
template <class C>
void post(C c) {
  post(hud::SidecarCommand{std::move(c)});
}

std::expected<std::string, ToolError> new_session_id() {
  std::array<std::uint8_t, 16> b{};
  auto source = platform::random();
  if (!source || !source->fill(b)) return std::unexpected(ToolError::internal("the system's random source failed"));
  return control_api::format_token(b);
}

// The usable step texts of a plan or replan call, or its refusal.
std::expected<std::vector<std::string>, ToolError> checked_plan(const Json& steps, std::string_view tool) {
  auto plan = usable_steps(steps);
  if (plan.empty())
    return std::unexpected(
        ToolError::bad_params(fmt::format("{}: steps array must contain at least one non-empty string", tool)));
  if (plan.size() > tutorial_session::kMaxPlanSteps)
    return std::unexpected(ToolError::bad_params(
        fmt::format("{}: at most {} steps (got {})", tool, tutorial_session::kMaxPlanSteps, plan.size())));
  return plan;
}

std::uint64_t since(std::uint64_t then, std::uint64_t now) { return now > then ? now - then : 0; }

}  // namespace

WalkthroughKind parse_kind(std::optional<std::string_view> raw) {
  if (!raw) return WalkthroughKind::ScreenWalkthrough;
  std::string t = text::trim(*raw);
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (t == "skill" || t == "curriculum" || t == "skill_curriculum") return WalkthroughKind::SkillCurriculum;
  if (t == "advice" || t == "advisory") return WalkthroughKind::Advisory;
  return WalkthroughKind::ScreenWalkthrough;
}

boost::asio::awaitable<ToolResult> StartTool::call(const Json& params, tools::ToolContext&) {
  auto goal = nonempty_param(params, "goal");
  if (!goal) co_return std::unexpected(ToolError::bad_params("sidecar.start needs a non-empty `goal` string"));
  const auto raw_kind = text_param(params, "kind");
  const auto kind = parse_kind(raw_kind ? std::optional<std::string_view>(*raw_kind) : std::nullopt);
  const auto now = tutorial_session::now_ms();
  auto id = new_session_id();
  if (!id) co_return std::unexpected(id.error());

  TutorSession s;
  s.session_id = *id;
  s.goal = *goal;
  s.kind = kind;
  s.auto_vision = kind == WalkthroughKind::ScreenWalkthrough;
  s.started_at_ms = now;
  s.last_activity_ms = now;
  tutorial_session::begin(std::move(s));

  post(hud::SidecarCommand::Reset{});
  post(hud::SidecarCommand::SetGoal{*goal});
  post(hud::SidecarCommand::Show{});
  const auto word = tutorial_session::kind_word(kind);
  slog()->info("started session_id={} goal={} kind={}", *id, *goal, word);
  co_return ToolOutput::success(fmt::format("Started sidecar walkthrough: {}.", *goal),
                                Json{{"session_id", *id}, {"goal", *goal}, {"kind", word}});
}

boost::asio::awaitable<ToolResult> PlanTool::call(const Json& params, tools::ToolContext&) {
  const Json* steps = params.is_object() && params.contains("steps") ? &params["steps"] : nullptr;
  if (!steps || !steps->is_array())
    co_return std::unexpected(ToolError::bad_params("sidecar.plan needs a non-empty `steps` array"));
  auto checked = checked_plan(*steps, "sidecar.plan");
  if (!checked) co_return std::unexpected(checked.error());
  auto plan = std::move(*checked);
  std::string id;
  const auto now = tutorial_session::now_ms();
  const bool found = tutorial_session::update([&](TutorSession& s) {
    tutorial_session::refresh(s, now);
    s.plan = plan;
    s.current_index = 0;
    id = s.session_id;
  });
  if (!found)
    co_return std::unexpected(ToolError::bad_params(
        "sidecar.plan called with no active walkthrough \u2014 call sidecar.start first"));
  const auto count = plan.size();
  post(hud::SidecarCommand::SetPlan{std::move(plan), 0});
  post(hud::SidecarCommand::Show{});
  slog()->info("plan set session_id={} steps={}", id, count);
  co_return ToolOutput::success(fmt::format("Wrote a {}-step plan.", count),
                                Json{{"session_id", id}, {"step_count", count}, {"current_index", 0u}});
}

boost::asio::awaitable<ToolResult> StepTool::call(const Json& params, tools::ToolContext&) {
  auto description = nonempty_param(params, "description");
  if (!description)
    co_return std::unexpected(ToolError::bad_params("sidecar.step needs a non-empty `description`"));
  StepStatus status = StepStatus::Pending;
  if (params.contains("status") && params["status"].is_string()) {
    const auto& w = params["status"].get_ref<const std::string&>();
    if (w == "pending") status = StepStatus::Pending;
    else if (w == "done") status = StepStatus::Done;
    else if (w == "blocked") status = StepStatus::Blocked;
    else
      co_return std::unexpected(
          ToolError::bad_params(fmt::format("sidecar.step status must be pending|done|blocked (got {})", w)));
  }
  std::string id;
  std::size_t count = 0;
  const auto now = tutorial_session::now_ms();
  const bool found = tutorial_session::update([&](TutorSession& s) {
    tutorial_session::refresh(s, now);
    s.step_log.push_back({*description, now, status});
    id = s.session_id;
    count = s.step_log.size();
  });
  if (!found)
    co_return std::unexpected(ToolError::bad_params(
        "sidecar.step called with no active walkthrough \u2014 call sidecar.start first"));
  post(hud::SidecarCommand::SetStep{*description, status});
  post(hud::SidecarCommand::Show{});
  co_return ToolOutput::success(
      fmt::format("Logged step: {}.", *description),
      Json{{"session_id", id}, {"step_count", count}, {"status", tutorial_session::status_word(status)}});
}

boost::asio::awaitable<ToolResult> AdvanceTool::call(const Json& params, tools::ToolContext&) {
  std::optional<std::uint64_t> to_index;
  if (params.is_object() && params.contains("to_index")) {
    const auto& v = params["to_index"];
    if (v.is_number_unsigned()) to_index = v.get<std::uint64_t>();
    else if (v.is_number_integer() && v.get<std::int64_t>() >= 0) to_index = static_cast<std::uint64_t>(v.get<std::int64_t>());
  }
  enum class Outcome { NoSession, NoPlan, Moved } outcome = Outcome::NoSession;
  std::uint64_t target = 0, current = 0, length = 0;
  const auto now = tutorial_session::now_ms();
  tutorial_session::update([&](TutorSession& s) {
    tutorial_session::refresh(s, now);
    if (s.plan.empty()) {
      outcome = Outcome::NoPlan;
      return;
    }
    length = s.plan.size();
    target = to_index ? *to_index
                      : (s.current_index == std::numeric_limits<std::uint64_t>::max() ? s.current_index
                                                                                      : s.current_index + 1);
    s.current_index = std::min(target, length);
    s.turns_without_advance = 0;
    current = s.current_index;
    outcome = Outcome::Moved;
  });
  if (outcome == Outcome::NoSession)
    co_return std::unexpected(ToolError::bad_params("sidecar.advance called with no active walkthrough"));
  if (outcome == Outcome::NoPlan)
    co_return std::unexpected(
        ToolError::bad_params("sidecar.advance: no plan exists yet \u2014 call sidecar.plan first"));
  post(hud::SidecarCommand::SetCurrent{current});
  const bool all_done = target >= length;
  co_return ToolOutput::success(
      all_done ? std::string("Reached the end of the plan.") : fmt::format("Now on step {}.", current + 1),
      Json{{"current_index", current}, {"step_count", length}, {"all_done", all_done}});
}

boost::asio::awaitable<ToolResult> ReplanTool::call(const Json& params, tools::ToolContext&) {
  const Json* steps = params.is_object() && params.contains("steps") ? &params["steps"] : nullptr;
  if (!steps || !steps->is_array())
    co_return std::unexpected(ToolError::bad_params("sidecar.replan needs a `steps` array"));
  auto reason = nonempty_param(params, "reason");
  if (!reason) co_return std::unexpected(ToolError::bad_params("sidecar.replan needs a non-empty `reason`"));
  auto checked = checked_plan(*steps, "sidecar.replan");
  if (!checked) co_return std::unexpected(checked.error());
  auto plan = std::move(*checked);
  std::optional<WalkthroughKind> kind;
  if (auto raw = text_param(params, "kind")) kind = parse_kind(*raw);
  std::string id;
  const auto now = tutorial_session::now_ms();
  const bool found = tutorial_session::update([&](TutorSession& s) {
    tutorial_session::refresh(s, now);
    s.plan = plan;
    s.current_index = 0;
    s.turns_without_advance = 0;
    if (kind) {
      s.kind = *kind;
      s.auto_vision = *kind == WalkthroughKind::ScreenWalkthrough;
    }
    id = s.session_id;
  });
  if (!found) co_return std::unexpected(ToolError::bad_params("sidecar.replan called with no active walkthrough"));
  const auto count = plan.size();
  post(hud::SidecarCommand::SetPlan{std::move(plan), 0});
  slog()->info("replanned session_id={} steps={} reason={}", id, count, *reason);
  co_return ToolOutput::success(fmt::format("Replanned ({} steps).", count),
                                Json{{"session_id", id}, {"step_count", count}, {"reason", *reason}});
}

boost::asio::awaitable<ToolResult> AskTool::call(const Json& params, tools::ToolContext&) {
  auto question = nonempty_param(params, "question");
  if (!question) co_return std::unexpected(ToolError::bad_params("sidecar.ask needs a non-empty `question`"));
  std::string id;
  const auto now = tutorial_session::now_ms();
  const bool found = tutorial_session::update([&](TutorSession& s) {
    tutorial_session::refresh(s, now);
    id = s.session_id;
  });
  if (!found)
    co_return std::unexpected(ToolError::bad_params(
        "sidecar.ask called with no active walkthrough \u2014 call sidecar.start first"));
  post(hud::SidecarCommand::Ask{*question});
  post(hud::SidecarCommand::Show{});
  const auto shown = memory::clip_preview(*question);
  slog()->info("asked session_id={} q={}", id, shown);
  co_return ToolOutput::success("Waiting on user: " + shown, Json{{"session_id", id}, {"question", *question}});
}

boost::asio::awaitable<ToolResult> RecapTool::call(const Json&, tools::ToolContext&) {
  auto s = tutorial_session::snapshot();
  if (!s) co_return ToolOutput::success("No walkthrough is active.", Json{{"active", false}});
  const auto count = s->step_log.size();
  Json recent = Json::array();
  for (std::size_t i = count > 8 ? count - 8 : 0; i < count; ++i) {
    const auto& r = s->step_log[i];
    recent.push_back(
        Json{{"description", r.description}, {"status", tutorial_session::status_word(r.status)}, {"at_ms", r.at_ms}});
  }
  co_return ToolOutput::success(
      fmt::format("Walkthrough: {} ({} step{}).", s->goal, count, count == 1 ? "" : "s"),
      Json{{"active", true},
           {"session_id", s->session_id},
           {"goal", s->goal},
           {"elapsed_ms", since(s->started_at_ms, tutorial_session::now_ms())},
           {"step_count", count},
           {"recent_steps", std::move(recent)}});
}

boost::asio::awaitable<ToolResult> EndTool::call(const Json&, tools::ToolContext&) {
  auto s = tutorial_session::take();
  if (!s) co_return ToolOutput::success("No walkthrough was active.", Json{{"active", false}});
  const auto elapsed = since(s->started_at_ms, tutorial_session::now_ms());
  post(hud::SidecarCommand::Reset{});
  if (const auto dismissed = hud::pointer::dismiss_all(); dismissed > 0)
    slog()->info("auto-dismissed {} parked sprite(s)", dismissed);
  slog()->info("ended goal={} took_ms={}", s->goal, elapsed);
  co_return ToolOutput::success("Ended sidecar walkthrough.",
                                Json{{"active", false}, {"goal", s->goal}, {"elapsed_ms", elapsed}});
}

namespace {

Json string_prop(std::string description) { return Json{{"type", "string"}, {"description", std::move(description)}}; }
Json kind_enum() { return Json::array({"screen_walkthrough", "skill_curriculum", "advisory"}); }
Json string_list() { return Json{{"type", "array"}, {"items", Json{{"type", "string"}}}}; }
Json object(Json properties, std::vector<std::string> required = {}) {
  Json o{{"type", "object"}, {"properties", std::move(properties)}};
  if (!required.empty()) o["required"] = required;
  return o;
}
tools::ToolSpec spec(std::string name, std::string description, Json parameters) {
  return tools::ToolSpec{std::move(name), std::move(description), std::move(parameters), false};
}

}  // namespace

std::vector<tools::ToolSpec> specs() {
  Json start_kind = string_prop(
      "The shape of help. `screen_walkthrough`: a live app or site is on screen and you guide by what is visible "
      "— automatic screenshots are ON. `skill_curriculum`: a skill taught over time; the plan is a syllabus, you "
      "teach and set mini-exercises — no automatic screenshots. `advisory`: knowledge or decision help with no "
      "screen — no automatic screenshots; add a note to consult a professional for legal, tax, medical and "
      "financial matters. Default: screen_walkthrough.");
  start_kind["enum"] = kind_enum();
  Json step_status = string_prop("Default \"pending\".");
  step_status["enum"] = Json::array({"pending", "done", "blocked"});
  Json plan_steps = string_list();
  plan_steps["description"] =
      "4\u20138 short step descriptions. Each is one short sentence \u2014 what the user does, not what you do.";
  Json to_index{{"type", "integer"},
                {"minimum", 0},
                {"description", "Optional 0-based index to jump to. Default = current_plan_index + 1."}};
  Json replan_kind = string_prop("Optional \u2014 switch the guidance archetype. Omit to keep the current one.");
  replan_kind["enum"] = kind_enum();

  std::vector<tools::ToolSpec> out;
  out.push_back(spec(
      "sidecar.start",
      "Open the Ostrel sidecar \u2014 a transparent overlay panel that guides the user through learning or doing "
      "ANYTHING: a screen workflow (\"set up Stripe / configure OAuth\"), learning a skill or software (\"teach me "
      "Blender / Photoshop / video editing\"), or an advisory topic (\"how do I file my taxes\", \"legal advice on "
      "X\"). The panel stays visible across push-to-talk turns. ALWAYS pass `kind` so the runtime knows whether to "
      "capture the screen automatically \u2014 only screen_walkthrough does. Use it when the user asks to learn "
      "something, to be walked through something, or for advice. NOT for one-shot questions (\"what time is it\") "
      "and NOT for guided clicking inside one app \u2014 use screen_tutorial_* for that.",
      object(Json{{"goal", string_prop("A short phrase describing what the user is trying to accomplish or learn, "
                                       "e.g. \"Set up Stripe in Lovable\", \"Learn Blender\", or \"Understand how "
                                       "to file my taxes\".")},
                  {"kind", start_kind}},
             {"goal"})));
  out.push_back(spec(
      "sidecar.step",
      "Record a step in the active sidecar walkthrough. Call this on every turn where you tell the user to do "
      "something concrete (\"click Verify Email\", \"open the API keys tab\"). Pass `status: done` when the user "
      "has confirmed completion of a prior step (\"okay, I clicked it\"). Pass `status: blocked` when something on "
      "screen prevented progress.",
      object(Json{{"description",
                   string_prop("One-sentence description of what the user should do next, or what they just did.")},
                  {"status", step_status}},
             {"description"})));
  out.push_back(spec("sidecar.end",
                     "End the active sidecar walkthrough (\"we're done\", \"thanks, that's everything\"). Clears "
                     "auto-vision and hides the panel.",
                     object(Json::object())));
  out.push_back(spec("sidecar.recap",
                     "Read-only summary of the active walkthrough \u2014 goal, elapsed time, and the most recent "
                     "steps. Use when the user asks \"where are we\" / \"what have we done\".",
                     object(Json::object())));
  out.push_back(spec(
      "sidecar.plan",
      "Write the canonical step plan for the active walkthrough \u2014 call this IMMEDIATELY AFTER sidecar.start, "
      "before reading the screen or telling the user anything. Give 4\u20138 short steps that someone would "
      "actually take to reach the goal, from your knowledge of how the task is usually done. The plan is the "
      "reference frame every later turn anchors to: when the user is on a page that does not match the current "
      "step, they are off the path \u2014 steer them back instead of following them. When reality diverges "
      "sharply from the plan, call sidecar.replan. Example for \"set up a Stripe account\": [\"Go to stripe.com\", "
      "\"Click Sign Up\", \"Enter your email and password\", \"Verify your email\", \"Fill in business details\", "
      "\"Add bank account\"].",
      object(Json{{"steps", plan_steps}}, {"steps"})));
  out.push_back(spec(
      "sidecar.advance",
      "Move the plan cursor forward when the user has completed a step. By default advances to the next step "
      "(current_plan_index + 1). Pass to_index to jump (e.g. user skipped a step). Do NOT call this just because "
      "you told the user something; only call after the user confirms they did it.",
      object(Json{{"to_index", to_index}})));
  out.push_back(spec(
      "sidecar.replan",
      "Rewrite the plan from scratch when reality has diverged from the original plan (e.g. the site changed since "
      "your training data, the plan's target doesn't exist in this app, an unexpected modal appeared) \u2014 or "
      "when you realise the wrong archetype was chosen. Pass the new full step list and a short reason. Pass kind "
      "to switch the archetype (e.g. screen_walkthrough \u2192 advisory). The cursor resets to step 0.",
      object(Json{{"steps", string_list()}, {"reason", Json{{"type", "string"}}}, {"kind", replan_kind}},
             {"steps", "reason"})));
  out.push_back(spec(
      "sidecar.ask",
      "Ask the user a clarifying question instead of instructing. Use it when: the user said something ambiguous "
      "(\"it's not there\", \"that doesn't look right\"); the last sidecar.step had status `blocked`; you are about "
      "to give instructions but are not sure the user is on the page you assume; or the text read from the screen "
      "does not match what the plan's current step expects. The panel shows the question prominently under "
      "\"WAITING ON YOU\". Speak the same question to the user and wait for the reply on the next turn.",
      object(Json{{"question",
                   string_prop(R"(One short sentence, ending with "?". E.g. "Quick check — are you on the page )"
                               R"(that says \"My Apps\" at the top, or somewhere else?")")}},
             {"question"})));
  return out;
}

void register_tools(tools::ToolRegistry& registry) {
  auto s = specs();
  tools::register_(registry, std::make_shared<StartTool>(std::move(s[0])));
  tools::register_(registry, std::make_shared<StepTool>(std::move(s[1])));
  tools::register_(registry, std::make_shared<EndTool>(std::move(s[2])));
  tools::register_(registry, std::make_shared<RecapTool>(std::move(s[3])));
  tools::register_(registry, std::make_shared<PlanTool>(std::move(s[4])));
  tools::register_(registry, std::make_shared<AdvanceTool>(std::move(s[5])));
  tools::register_(registry, std::make_shared<ReplanTool>(std::move(s[6])));
  tools::register_(registry, std::make_shared<AskTool>(std::move(s[7])));
}

}  // namespace ostrel::actuator::sidecar
