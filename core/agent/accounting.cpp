#include "core/agent/accounting.hpp"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "core/text.hpp"

namespace ostrel::agent {

namespace {

using Json = nlohmann::json;

std::string accounting_compact(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Tools whose ok flag says only that the input was sent, not that it landed.
bool acts_on_the_ui(std::string_view tool) {
  static constexpr std::array<std::string_view, 6> kPrefixes = {"cursor.", "ui.", "input.", "app.", "window.",
                                                                "browser."};
  return std::ranges::any_of(kPrefixes, [&](std::string_view p) { return tool.starts_with(p); });
}

}  // namespace

Postcondition check_postcondition(const std::optional<std::string>& expect, const HostCallResult& result) {
  if (!expect) return Postcondition::NotChecked;
  const std::string t = text::trim(*expect);
  if (t.empty()) return Postcondition::NotObserved;
  if (result.after.find(t) != std::string::npos) return Postcondition::Observed;
  return accounting_compact(result.envelope).find(t) != std::string::npos ? Postcondition::Observed
                                                                           : Postcondition::NotObserved;
}

StepAccounting::StepAccounting(std::uint32_t max_steps) : max_steps_(max_steps), budget_(max_steps) {}

std::optional<GiveUpReason> StepAccounting::count_step() {
  if (used_ < UINT32_MAX) ++used_;
  if (used_ > budget_) return GiveUpReason::step_budget_exhausted();
  return std::nullopt;
}

std::string StepAccounting::runtime_hint() {
  const std::int64_t left = std::int64_t{budget_} - std::int64_t{used_} + 1;
  std::string line;
  if (left < 4) {
    line = fmt::format("Only {} step(s) left — finish, ask, or give up NOW.", left);
  } else if (left < 9) {
    line = fmt::format("{} steps left — start converging.", left);
  } else {
    line = fmt::format("(step {} of {}; {} left)", used_, budget_, left);
  }
  auto feedback = std::exchange(pending_, std::nullopt);
  return feedback ? fmt::format("{} {}", *feedback, line) : line;
}

bool StepAccounting::allow_call(const std::string& tool, const Json& params) {
  std::string key = tool;
  key += '\x01';
  key += accounting_compact(params);
  auto& count = identical_calls_[key];
  if (count < UINT32_MAX) ++count;
  if (count <= 2) return true;
  pending_ = fmt::format(
      "You have now chosen {} with identical params {} times — it is not working. Re-observe and take a DIFFERENT "
      "route, ask the user, or give up with the evidence.",
      tool, count);
  return false;
}

StepAccounting::Evaluation StepAccounting::evaluate(const std::string& tool, const Json& params,
                                                    const std::optional<std::string>& expect,
                                                    const HostCallResult& result) {
  Evaluation ev;
  ev.postcondition = check_postcondition(expect, result);
  ev.success = result.ok && ev.postcondition != Postcondition::NotObserved;
  if (ev.success) {
    consecutive_failures_ = 0;
    if (ev.postcondition == Postcondition::NotChecked && acts_on_the_ui(tool)) {
      pending_ = fmt::format(
          "The last step ({}) ran without error but its EFFECT is UNCONFIRMED. Before doing anything new, verify from "
          "the current observation that it actually worked (the menu opened / the dialog appeared / the value "
          "changed). If you cannot see evidence it worked, treat it as FAILED and redo or re-observe — do not assume "
          "success.",
          tool);
    }
  } else {
    ++consecutive_failures_;
    auto& per_tool = ++tool_failures_[tool];
    std::string note = ev.postcondition == Postcondition::NotObserved
                           ? fmt::format(" Postcondition NOT observed (expected \"{}\" in the post-action state).",
                                         expect.value_or(std::string()))
                           : std::string();
    if (consecutive_failures_ == 1) {
      pending_ = fmt::format("The last step failed.{} Re-check the observation before deciding.", note);
    } else if (consecutive_failures_ == 2) {
      pending_ = fmt::format("Two failures in a row.{} Switch to a DIFFERENT approach — do not retry the same route.",
                             note);
    } else {
      pending_ = fmt::format(
          "{} consecutive failures.{} If no clearly different route exists, ask the user ONE question or give up with "
          "the evidence.",
          consecutive_failures_, note);
    }
    if (consecutive_failures_ == 3) {
      ev.trigger = GiveUpReason::consecutive_failures();
    } else if (per_tool >= 4) {
      ev.trigger = GiveUpReason::tool_ineffective(tool);
    }
  }
  records_.push_back(StepRecord{
      .tool = tool,
      .params = std::string(text::utf8_prefix(accounting_compact(params), kStepParamsBytes)),
      .result = std::string(text::utf8_prefix(accounting_compact(result.envelope), kStepResultBytes)),
      .screen_after = result.after,
      .ok = result.ok,
      .postcondition = ev.postcondition,
  });
  return ev;
}

void StepAccounting::after_continue(const GiveUpReason& trigger) {
  switch (trigger.kind) {
    case GiveUpReason::Kind::StepBudgetExhausted:
      if (extended_) return;
      extended_ = true;
      budget_ = static_cast<std::uint32_t>(std::min<std::uint64_t>(
          std::uint64_t{budget_} + std::max<std::uint64_t>((std::uint64_t{max_steps_} + 1) / 2, 1), UINT32_MAX));
      if (used_ > 0) --used_;
      return;
    case GiveUpReason::Kind::ConsecutiveFailures: consecutive_failures_ = 0; return;
    case GiveUpReason::Kind::ToolIneffective: tool_failures_.erase(trigger.detail); return;
    case GiveUpReason::Kind::BrainClaimsDone:
    case GiveUpReason::Kind::BrainGaveUp: return;
  }
}

void StepAccounting::reset() { *this = StepAccounting(max_steps_); }

std::uint32_t StepAccounting::tool_failures(const std::string& tool) const {
  auto it = tool_failures_.find(tool);
  return it == tool_failures_.end() ? 0 : it->second;
}

}  // namespace ostrel::agent
