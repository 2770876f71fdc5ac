#include "core/agent/orchestrator.hpp"

#include <array>
#include <optional>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "core/agent/accounting.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"

namespace ostrel::agent {

void StopSignal::set() {
  std::lock_guard lock(mu_);
  flag_.store(true);
  kit::detail::fire_all(waiters_);
}

std::shared_ptr<kit::Notify> StopSignal::notifier() {
  auto n = kit::Notify::make();
  std::lock_guard lock(mu_);
  if (flag_.load()) {
    n->notify();
  } else {
    kit::detail::prune(waiters_);
    waiters_.push_back(n);
  }
  return n;
}

kit::Task<bool> StopSignal::wait() {
  auto n = notifier();
  co_return co_await n->wait();
}

namespace orchestrator {

namespace {

using Json = nlohmann::json;

std::shared_ptr<spdlog::logger> mission_log() { return log::get("ostrel::orchestrator"); }

constexpr std::string_view kStoppedByUser = "stopped by the user";

// A model request that gives way to the stop request: nothing when the task was stopped first, and the request
// is then cancelled.
template <class T>
kit::Task<std::optional<T>> unless_stopped(kit::Task<T> request, std::shared_ptr<StopSignal> stop) {
  if (stop->is_set()) co_return std::nullopt;
  auto racing = kit::unless_notified(std::move(request), stop->notifier());
  co_return co_await std::move(racing);
}

struct Run {
  std::string goal;
  MissionContext& ctx;
  std::vector<std::string> learnings;
  std::string strategy;
  std::string criteria;
  std::uint32_t strategy_no = 1;
  std::vector<std::string> failed_strategies;
  std::vector<std::string> steering_history;
  std::optional<LearnedNote> done_note;
  StepAccounting accounting;

  Run(std::string g, MissionContext& c) : goal(std::move(g)), ctx(c), accounting(c.max_steps) {}

  void progress(const std::string& text) const {
    if (ctx.progress) ctx.progress(text);
  }

  kit::Task<MissionOutcome> stopped() {
    auto abandoning = ledger::abandon_task(ctx.ledger);
    co_await std::move(abandoning);
    co_return MissionOutcome{MissionOutcome::Kind::Stopped, std::string(kStoppedByUser)};
  }

  kit::Task<MissionOutcome> closed(MissionOutcome::Kind kind, std::string text, bool success) {
    auto closing = ledger::close_task(ctx.ledger, goal, text, success);
    co_await std::move(closing);
    co_return MissionOutcome{kind, std::move(text)};
  }

  kit::Task<void> load_learnings() {
    const auto& store = ctx.ledger.store();
    if (!store) co_return;
    auto query = store->query_journal(std::nullopt, 6);
    auto rows = co_await std::move(query);
    if (!rows) co_return;
    for (const auto& row : *rows) learnings.push_back(row.app.empty() ? row.note : row.app + ": " + row.note);
  }

  kit::Task<void> take_steering() {
    if (!ctx.steering) co_return;
    std::vector<std::string> fresh;
    while (auto text = ctx.steering->try_recv()) {
      mission_log()->info("steering: {}", *text);
      steering_history.push_back(*text);
      fresh.push_back(std::move(*text));
    }
    for (const auto& text : fresh) {
      if (!is_correction(text)) continue;
      auto asking = ctx.host->foreground_process();
      auto app = co_await std::move(asking);
      auto learning = ledger::add_learning(ctx.ledger, std::move(app), "User correction: " + text);
      co_await std::move(learning);
    }
  }

  // The critic's verdict on trigger `t`, or the local one when the critic cannot be reached; nothing when the
  // task was stopped meanwhile.
  kit::Task<std::optional<Assessment>> assess(const GiveUpReason& t) {
    auto observing = ctx.host->observe();
    AssessContext actx;
    actx.trigger = t;
    actx.goal = goal;
    actx.success_criteria = criteria;
    actx.strategy = strategy;
    actx.strategy_no = strategy_no;
    actx.max_strategies = ctx.max_strategies;
    actx.steps = accounting.records();
    actx.observation = co_await std::move(observing);
    actx.failed_strategies = failed_strategies;
    actx.tools = ctx.tools;
    auto asking = unless_stopped(ctx.brain->assess(actx), ctx.stop);
    auto answer = co_await std::move(asking);
    if (!answer) co_return std::nullopt;
    if (*answer) co_return std::move(**answer);
    mission_log()->warn("assess failed: {}", answer->error().text());
    Assessment local;
    local.diagnosis = fmt::format("(assessment unavailable: {})", answer->error().text());
    switch (t.kind) {
      case GiveUpReason::Kind::BrainClaimsDone: local.verdict.value = AssessVerdict::GoalMet{t.detail}; break;
      case GiveUpReason::Kind::BrainGaveUp: local.verdict.value = AssessVerdict::GiveUp{t.detail}; break;
      default: local.verdict.value = AssessVerdict::GiveUp{brain::give_up_reason(t)}; break;
    }
    co_return local;
  }

  // Consults the critic; an outcome ends the run, nothing goes on with the next iteration.
  kit::Task<std::optional<MissionOutcome>> consult(const GiveUpReason& t) {
    auto assessing = assess(t);
    auto assessed = co_await std::move(assessing);
    if (!assessed) co_return co_await stopped();
    const Assessment& a = *assessed;
    const std::string verdict = a.verdict.debug();
    const std::string trigger = brain::give_up_reason(t);
    mission_log()->info("assess [{}]: {} \u2014 {}", trigger, verdict, a.diagnosis);
    auto recording = ledger::record_step(ctx.ledger, std::nullopt, goal, "mission.assess",
                                         Json{{"strategy_no", strategy_no}, {"trigger", trigger}},
                                         Json{{"diagnosis", a.diagnosis}, {"verdict", verdict}}, true);
    co_await std::move(recording);

    if (auto* met = std::get_if<AssessVerdict::GoalMet>(&a.verdict.value)) {
      if (done_note) {
        auto learning = ledger::add_learning(ctx.ledger, done_note->app, done_note->note);
        co_await std::move(learning);
      }
      std::string text = !text::is_blank(met->summary)                   ? met->summary
                         : t.kind == GiveUpReason::Kind::BrainClaimsDone ? t.detail
                                                                         : std::string("Goal achieved.");
      auto ending = closed(MissionOutcome::Kind::Done, std::move(text), true);
      co_return co_await std::move(ending);
    }
    if (auto* cont = std::get_if<AssessVerdict::Continue>(&a.verdict.value)) {
      done_note.reset();
      if (t.kind == GiveUpReason::Kind::StepBudgetExhausted && accounting.extended()) {
        auto ending = closed(MissionOutcome::Kind::Stopped,
                                  fmt::format("strategy {} exhausted its extended step budget ({} steps); {}",
                                              strategy_no, accounting.budget(), a.diagnosis),
                                  false);
        co_return co_await std::move(ending);
      }
      accounting.after_continue(t);
      std::string feedback;
      switch (t.kind) {
        case GiveUpReason::Kind::BrainClaimsDone:
          feedback = "Your done claim was REJECTED \u2014 the success criteria are NOT met yet.";
          break;
        case GiveUpReason::Kind::BrainGaveUp:
          feedback = "Your give-up was REJECTED \u2014 the critic still sees a viable path.";
          break;
        default: feedback = "The mission critic reviewed progress: keep going with THIS strategy."; break;
      }
      if (!a.diagnosis.empty()) feedback = fmt::format("{} Critic: {}", feedback, a.diagnosis);
      if (!text::is_blank(cont->adjustment)) feedback = fmt::format("{} Adjustment: {}", feedback, cont->adjustment);
      accounting.set_pending_feedback(std::move(feedback));
      co_return std::nullopt;
    }
    if (auto* next = std::get_if<AssessVerdict::NewStrategy>(&a.verdict.value)) {
      done_note.reset();
      failed_strategies.push_back(fmt::format("Strategy {} ({}) failed: {}", strategy_no, strategy, next->why_failed));
      if (strategy_no >= ctx.max_strategies) {
        auto ending = closed(MissionOutcome::Kind::GaveUp,
                                  fmt::format("all {} strategies failed; last: {}", ctx.max_strategies,
                                              next->why_failed),
                                  false);
        co_return co_await std::move(ending);
      }
      ++strategy_no;
      strategy = next->strategy;
      progress(fmt::format("That approach isn't working \u2014 switching: {}", strategy));
      mission_log()->info("strategy {}: {}", strategy_no, strategy);
      accounting.reset();
      co_return std::nullopt;
    }
    if (auto* ask = std::get_if<AssessVerdict::AskUser>(&a.verdict.value)) {
      progress(ask->question);
      co_return MissionOutcome{MissionOutcome::Kind::NeedsUser, ask->question};
    }
    const auto& give_up = std::get<AssessVerdict::GiveUp>(a.verdict.value);
    auto ending = closed(MissionOutcome::Kind::GaveUp, give_up.reason, false);
    co_return co_await std::move(ending);
  }

  kit::Task<MissionOutcome> go() {
    auto loading = load_learnings();
    co_await std::move(loading);
    auto observing = ctx.host->observe();
    auto screen = co_await std::move(observing);
    auto planning = unless_stopped(ctx.brain->plan(goal, std::move(screen), ctx.tools), ctx.stop);
    auto planned = co_await std::move(planning);
    if (!planned) co_return co_await stopped();
    if (*planned) {
      strategy = (*planned)->strategy;
      criteria = (*planned)->success_criteria;
    } else {
      mission_log()->warn("plan_mission failed, using trivial frame: {}", planned->error().text());
      strategy = "direct approach";
      criteria = goal;
    }
    mission_log()->info("mission: strategy=\"{}\" criteria=\"{}\"", strategy, criteria);
    auto recording = ledger::record_step(ctx.ledger, std::nullopt, goal, "mission.plan",
                                         Json{{"strategy", strategy}, {"success_criteria", criteria}}, nullptr, true);
    co_await std::move(recording);
    progress(fmt::format("My approach: {}", strategy));

    for (;;) {
      if (ctx.stop->is_set()) co_return co_await stopped();
      auto steering = take_steering();
      co_await std::move(steering);

      std::optional<GiveUpReason> trigger = accounting.count_step();
      if (!trigger) {
        auto observing = ctx.host->observe();
        StepContext sctx;
        sctx.goal = goal;
        sctx.steps = accounting.records();
        sctx.observation = co_await std::move(observing);
        sctx.tools = ctx.tools;
        sctx.steering = steering_history;
        sctx.learnings = learnings;
        sctx.failed_strategies = failed_strategies;
        sctx.runtime_hint = accounting.runtime_hint();
        sctx.current_strategy = strategy;
        auto deciding = unless_stopped(ctx.brain->step(sctx), ctx.stop);
        auto decided = co_await std::move(deciding);
        if (!decided) co_return co_await stopped();
        if (!*decided) {
          mission_log()->warn("brain error (retrying with feedback): {}", decided->error().text());
          auto rejection = fmt::format(
              "Your previous reply was REJECTED: {}. Reply with exactly ONE JSON object whose \"action\" is one of "
              "\"act\", \"ask\", \"done\", \"give_up\" \u2014 tool names go in the \"tool\" field of an \"act\" "
              "decision, never in \"action\".",
              decided->error().text());
          sctx.runtime_hint = fmt::format("{} {}", sctx.runtime_hint.value_or(std::string()), rejection);
          auto retrying = unless_stopped(ctx.brain->step(sctx), ctx.stop);
          decided = co_await std::move(retrying);
          if (!decided) co_return co_await stopped();
          if (!*decided) {
            auto ending = closed(MissionOutcome::Kind::Stopped,
                                      fmt::format("task brain failed twice: {}", decided->error().text()), false);
            co_return co_await std::move(ending);
          }
        }
        auto& decision = (*decided)->value;
        if (auto* ask = std::get_if<BrainDecision::Ask>(&decision)) {
          progress(ask->question);
          co_return MissionOutcome{MissionOutcome::Kind::NeedsUser, ask->question};
        }
        if (auto* done = std::get_if<BrainDecision::Done>(&decision)) {
          done_note = done->learned;
          trigger = GiveUpReason::brain_claims_done(done->summary);
        } else if (auto* give_up = std::get_if<BrainDecision::GiveUp>(&decision)) {
          trigger = GiveUpReason::brain_gave_up(give_up->reason);
        } else {
          auto& act = std::get<BrainDecision::Act>(decision);
          if (!accounting.allow_call(act.tool, act.params)) continue;
          if (!act.why.empty()) progress(act.why);
          mission_log()->info("step {}: {} \u2014 {}", accounting.used(), act.tool, act.why);
          auto calling = ctx.host->call_tool(act.tool, act.params, act.why);
          HostCallResult result = co_await std::move(calling);
          auto evaluation = accounting.evaluate(act.tool, act.params, act.expect, result);
          std::optional<std::string> after;
          if (!result.after.empty()) after = result.after;
          // Queued, not awaited: a busy database never holds the next step.
          (void)ledger::record_step(ctx.ledger, std::move(after), goal, act.tool, act.params, result.envelope,
                                    evaluation.success);
          trigger = evaluation.trigger;
          if (!trigger) continue;
        }
      }
      auto consulting = consult(*trigger);
      auto ended = co_await std::move(consulting);
      if (ended) co_return std::move(*ended);
    }
  }
};

}  // namespace

bool is_correction(std::string_view steering_text) {
  static constexpr std::array<std::string_view, 12> kFragments = {
      "wrong", "not ", "don't", "do not", "shouldn't", "should ", "instead", "actually", "mistake", "no, ", "stop ",
      "isn't"};
  std::string lowered(steering_text);
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto fragment : kFragments)
    if (lowered.find(fragment) != std::string::npos) return true;
  return false;
}

kit::Task<MissionOutcome> run(std::string goal, MissionContext ctx) {
  if (!ctx.stop) ctx.stop = StopSignal::make();
  // Progress and outcome quote the brain and its provider's errors, which may echo a key; they go to the
  // console and to the voice model, another vendor.
  if (ctx.progress) {
    ctx.progress = [sink = std::move(ctx.progress)](const std::string& text) { sink(secrets::mask(text)); };
  }
  Run mission(std::move(goal), ctx);
  auto going = mission.go();
  MissionOutcome outcome = co_await std::move(going);
  outcome.text = secrets::mask(std::move(outcome.text));
  co_return outcome;
}

}  // namespace orchestrator
}  // namespace ostrel::agent
