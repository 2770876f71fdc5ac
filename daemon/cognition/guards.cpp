#include "daemon/cognition/guards.hpp"

#include <algorithm>
#include <fmt/format.h>
#include <optional>

#include "core/log.hpp"
#include "daemon/hud/hud.hpp"
#include "daemon/cognition/tool_step.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::realtime_cog {

namespace {

using Json = nlohmann::json;

std::shared_ptr<spdlog::logger> guard_log() { return log::get("ostrel::realtime"); }

// Takes `user_commanded` out of the arguments; only the literal true commands.
bool take_user_commanded(Json& args) {
  if (!args.is_object()) return false;
  auto it = args.find("user_commanded");
  if (it == args.end()) return false;
  bool commanded = it->is_boolean() && it->get<bool>();
  args.erase(it);
  return commanded;
}

// Counts the call against the turn's budgets; the refusal text when one is spent.
std::optional<std::string> spend_budget(TurnRecord& turn, const std::string& name, const std::string& args_text,
                                        const std::string& call_id) {
  std::uint32_t count = 0;
  enum { None, Draw, Repeat, Steps } refused = None;
  // The budget counts what draws: clearing the screen is always allowed, also once the budget is spent.
  if (name == "draw.clear") return std::nullopt;
  {
    std::lock_guard lock(turn.mu);
    if (name.starts_with("draw.")) {
      count = ++turn.draw_count;
      if (count > DRAW_BUDGET) refused = Draw;
    } else {
      count = ++turn.repeat_counts[name + "|" + args_text];
      if (count > kRepeatLimit) {
        refused = Repeat;
      } else {
        count = ++turn.step_count;
        if (count > STEP_BUDGET) refused = Steps;
      }
    }
  }
  switch (refused) {
    case Draw:
      guard_log()->warn("draw budget exhausted at {}/{}; refusing {}", count, DRAW_BUDGET, name);
      return fmt::format(
          "Drawing budget exhausted ({} draw calls in one turn). Wrap up the lesson and clear the screen with "
          "draw.clear.",
          DRAW_BUDGET);
    case Repeat:
      guard_log()->warn("anti-thrash: refusing dispatch #{} of identical ({}, args); call_id={}", count, name, call_id);
      return fmt::format(
          "Already tried {} with these exact arguments {} times this turn. Change your approach — try a different "
          "tool or different arguments — or speak the failure to the user.",
          name, count - 1);
    case Steps:
      guard_log()->warn("step budget exhausted at call {}/{}; refusing dispatch of name={} call_id={}", count,
                        STEP_BUDGET, name, call_id);
      return fmt::format(
          "Step budget exhausted ({} tool calls in one turn). Stop and speak a concise summary of what was tried and "
          "what failed; do not call any more tools this turn.",
          STEP_BUDGET);
    case None:
      break;
  }
  return std::nullopt;
}

// While a walkthrough runs, acting tools are refused unless the user asked for the action itself, which ends
// the walkthrough.
std::optional<std::string> guide_gate(const std::string& name, bool user_commanded, const std::string& call_id,
                                      const CogContext& ctx) {
  if (std::ranges::find(GUIDE_MODE_ACTION_TOOLS, name) == GUIDE_MODE_ACTION_TOOLS.end()) return std::nullopt;
  if (!tutorial_session::touch()) return std::nullopt;
  if (user_commanded) {
    guard_log()->info("guide mode: user-commanded {} — ending walkthrough and acting", name);
    tutorial_session::clear();
    hud::sidecar::post(ctx.sidecar, hud::SidecarCommand{hud::SidecarCommand::Reset{}});
    return std::nullopt;
  }
  guard_log()->warn("sidecar guide mode: blocking {} call_id={} — guide-only; offering user_commanded escape", name,
                    call_id);
  return fmt::format(
      "Sidecar guide mode is active — `{0}` is suppressed because you are GUIDING the user, not performing actions. "
      "If the user EXPLICITLY asked you to perform this action for them (\"do it for me\", \"click it\", \"open "
      "it\"), call `{0}` again NOW with the SAME arguments plus \"user_commanded\": true — guide mode will end and "
      "the action will run. Otherwise tell the user what to do themselves in ONE short sentence (e.g. \"Click the "
      "Sign Up button\").",
      name);
}

// A tool that keeps failing its check is not taking effect; say so from its second failure in the turn.
void note_verification(TurnRecord& turn, const std::string& name, ToolEnvelope& env) {
  const auto& v = env.verification;
  if (!v || v->size() < 6 || !v->starts_with("failed")) return;
  std::uint32_t failures = 0;
  {
    std::lock_guard lock(turn.mu);
    failures = ++turn.verify_failures[name];
  }
  if (failures >= kVerifyHintAt) {
    env.hint = fmt::format(
        "{} has failed verification {} times this turn — the action is NOT taking effect. Stop repeating it. "
        "Re-observe first (vision_find / screen_read), pick a different approach, or tell the user what is "
        "blocking you.",
        name, failures);
  }
}

std::string shown_name(std::string name) {
  std::ranges::replace(name, '.', ' ');
  return name;
}

}  // namespace

kit::Task<kit::Result<void>> guarded_tool_call(voice::VoiceEvent::ToolCall call, CogContext& ctx,
                                               voice::VoiceSession& session) {
  std::string name = resolve_call_name(*ctx.registry, call.name);
  Json args = call.args;
  const bool user_commanded = take_user_commanded(args);
  std::string args_text = voice::dump_compact(args);

  // The call's own turn: a later one may be under way meanwhile.
  std::shared_ptr<TurnRecord> turn = record_of(ctx, call.turn);
  // The budgets come before the guide gate, so a call refused there has used up its step and its repeat.
  auto refusal = spend_budget(*turn, name, args_text, call.call_id);
  if (!refusal) refusal = guide_gate(name, user_commanded, call.call_id, ctx);

  trace::TurnToolCall record;
  if (refusal) {
    record = trace::TurnToolCall{name, args_value(args_text), envelope_to_json(ToolEnvelope::failure(*refusal)), 0,
                                 std::nullopt, std::nullopt};
  } else {
    std::string transcript;
    {
      std::lock_guard lock(turn->mu);
      transcript = turn->transcript;
    }
    ToolStepHooks hooks{
        .acting = [&] { hud::direct2d::post_state(ctx.indicator, hud::HudState::acting(shown_name(name))); },
        .dispatched = [&] { hud::direct2d::post_state(ctx.indicator, hud::HudState::thinking()); },
        .amend = [&](ToolEnvelope& env) { note_verification(*turn, name, env); },
    };
    auto stepping = run_tool_step(
        ToolStepScope{ctx.registry, ctx.world, ctx.sink, ctx.ledger, std::move(transcript), ctx.tool_stop},
        call.call_id, name, args_text, std::move(hooks));
    ToolStepOutcome step = co_await std::move(stepping);
    record = std::move(step.call);
  }

  Json result = record.result;
  {
    std::lock_guard lock(turn->mu);
    turn->calls.push_back(std::move(record));
  }
  if (ctx.tool_stop && ctx.tool_stop->stopped()) {
    // The user stopped the answer while its call ran: the call stays in the turn's record, and the model hears
    // nothing of what it did.
    auto declining = session.decline_tool_call(call.call_id);
    voice::VoiceStatus declined = co_await std::move(declining);
    if (!declined) co_return kit::fail("submit_tool_result: " + declined.error().text());
    co_return kit::Result<void>{};
  }
  auto answering = session.send_tool_result(call.call_id, std::move(result));
  voice::VoiceStatus answered = co_await std::move(answering);
  if (!answered) co_return kit::fail("submit_tool_result: " + answered.error().text());
  co_return kit::Result<void>{};
}

}  // namespace ostrel::realtime_cog
