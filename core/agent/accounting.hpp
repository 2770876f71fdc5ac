#pragma once
// The step accounting of one strategy: the budget and what the step brain hears of it, the guard against
// identical calls, the check of an action's expectation, the failure counters and when they call the critic.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/agent/brain.hpp"
#include "core/agent/host.hpp"

namespace ostrel::agent {

// Step record texts are bounded to these many bytes (never inside a character).
inline constexpr std::size_t kStepParamsBytes = 600;
inline constexpr std::size_t kStepResultBytes = 800;

// Whether the expected text shows in the action's after-line or its envelope; nothing expected: NotChecked.
Postcondition check_postcondition(const std::optional<std::string>& expect, const HostCallResult& result);

class StepAccounting {
 public:
  // `max_steps` is the mission's budget per strategy.
  explicit StepAccounting(std::uint32_t max_steps);

  // Counts the step about to be taken; the budget trigger when it lies beyond the budget.
  std::optional<GiveUpReason> count_step();
  // The budget line behind any pending feedback; uses the feedback up.
  std::string runtime_hint();
  // False (and the pending feedback set) from the third identical choice on.
  bool allow_call(const std::string& tool, const nlohmann::json& params);

  struct Evaluation {
    Postcondition postcondition = Postcondition::NotChecked;
    bool success = false;
    std::optional<GiveUpReason> trigger;
  };
  // Judges an executed action, updates the counters and the feedback, and adds its step record.
  Evaluation evaluate(const std::string& tool, const nlohmann::json& params, const std::optional<std::string>& expect,
                      const HostCallResult& result);

  // What a Continue verdict changes for its trigger. An exhausted budget is extended once only.
  void after_continue(const GiveUpReason& trigger);
  // A new strategy starts from nothing.
  void reset();

  void set_pending_feedback(std::string text) { pending_ = std::move(text); }
  const std::optional<std::string>& pending_feedback() const { return pending_; }
  const std::vector<StepRecord>& records() const { return records_; }
  std::uint32_t budget() const { return budget_; }
  std::uint32_t used() const { return used_; }
  bool extended() const { return extended_; }
  std::uint32_t consecutive_failures() const { return consecutive_failures_; }
  std::uint32_t tool_failures(const std::string& tool) const;

 private:
  std::uint32_t max_steps_;
  std::vector<StepRecord> records_;
  std::uint32_t budget_;
  std::uint32_t used_ = 0;
  bool extended_ = false;
  std::uint32_t consecutive_failures_ = 0;
  std::unordered_map<std::string, std::uint32_t> tool_failures_;
  std::unordered_map<std::string, std::uint32_t> identical_calls_;
  std::optional<std::string> pending_;
};

}  // namespace ostrel::agent
