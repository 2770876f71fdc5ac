#pragma once
// The task brain: one language model (Gemini, OpenAI or Kimi; a key of the user's own or the hosted broker)
// asked for a mission plan, for each next step and for the critic's verdict, through fixed prompts and strict
// readers of the replies.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/account.hpp"
#include "core/kit/async.hpp"
#include "core/tools/tool.hpp"

namespace ostrel::settings {
struct CoreSettings;
}

namespace ostrel::agent {

class BrainError {
 public:
  enum class Kind { Http, NoDecision, Config };

  static BrainError http(std::string m) { return {Kind::Http, std::move(m)}; }
  static BrainError no_decision(std::string m) { return {Kind::NoDecision, std::move(m)}; }
  static BrainError config(std::string m) { return {Kind::Config, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "http: {}", "provider returned no usable decision: {}", "config: {}".
  std::string text() const;
  bool operator==(const BrainError&) const = default;

 private:
  BrainError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

enum class Postcondition : std::uint8_t { NotObserved = 0, Observed = 1, NotChecked = 2 };

// One executed step as the step brain and the critic see it.
struct StepRecord {
  std::string tool;
  std::string params;        // compact JSON, bounded by the accounting
  std::string result;        // compact JSON of the envelope, bounded by the accounting
  std::string screen_after;  // empty when no after-action line was made
  bool ok = false;
  Postcondition postcondition = Postcondition::NotChecked;
  bool operator==(const StepRecord&) const = default;
};

struct StepContext {
  std::string goal;
  std::vector<StepRecord> steps;
  std::string observation;
  std::vector<tools::ToolSpec> tools;
  std::vector<std::string> steering;
  std::vector<std::string> learnings;
  std::vector<std::string> failed_strategies;
  std::optional<std::string> runtime_hint;
  std::optional<std::string> current_strategy;
};

struct LearnedNote {
  std::string app;  // empty for a general learning
  std::string note;
  bool operator==(const LearnedNote&) const = default;
};

struct BrainDecision {
  struct Act {
    std::string tool;
    nlohmann::json params;  // null when absent
    std::string why;
    std::optional<std::string> expect;
    bool operator==(const Act&) const = default;
  };
  struct Ask {
    std::string question;
    bool operator==(const Ask&) const = default;
  };
  struct Done {
    std::string summary;
    std::optional<LearnedNote> learned;
    bool operator==(const Done&) const = default;
  };
  struct GiveUp {
    std::string reason;
    bool operator==(const GiveUp&) const = default;
  };
  std::variant<Act, Ask, Done, GiveUp> value;
  bool operator==(const BrainDecision&) const = default;
};

struct MissionPlan {
  std::string strategy;
  std::string success_criteria;
  bool operator==(const MissionPlan&) const = default;
};

// Why the critic is asked; `detail` is the summary, the tool name or the reason, by kind.
struct GiveUpReason {
  enum class Kind : std::uint8_t {
    BrainClaimsDone = 0,
    StepBudgetExhausted = 1,
    ConsecutiveFailures = 2,
    ToolIneffective = 3,
    BrainGaveUp = 4,
  };
  Kind kind = Kind::StepBudgetExhausted;
  std::string detail;

  static GiveUpReason brain_claims_done(std::string summary) { return {Kind::BrainClaimsDone, std::move(summary)}; }
  static GiveUpReason step_budget_exhausted() { return {Kind::StepBudgetExhausted, {}}; }
  static GiveUpReason consecutive_failures() { return {Kind::ConsecutiveFailures, {}}; }
  static GiveUpReason tool_ineffective(std::string tool) { return {Kind::ToolIneffective, std::move(tool)}; }
  static GiveUpReason brain_gave_up(std::string reason) { return {Kind::BrainGaveUp, std::move(reason)}; }
  bool operator==(const GiveUpReason&) const = default;
};

struct AssessContext {
  GiveUpReason trigger;
  std::string goal;
  std::string success_criteria;
  std::string strategy;
  std::uint32_t strategy_no = 1;
  std::uint32_t max_strategies = 1;
  std::vector<StepRecord> steps;
  std::string observation;
  std::vector<std::string> failed_strategies;
  std::vector<tools::ToolSpec> tools;
};

struct AssessVerdict {
  struct GoalMet {
    std::string summary;
    bool operator==(const GoalMet&) const = default;
  };
  struct Continue {
    std::string adjustment;
    bool operator==(const Continue&) const = default;
  };
  struct NewStrategy {
    std::string strategy;
    std::string why_failed;
    bool operator==(const NewStrategy&) const = default;
  };
  struct AskUser {
    std::string question;
    bool operator==(const AskUser&) const = default;
  };
  struct GiveUp {
    std::string reason;
    bool operator==(const GiveUp&) const = default;
  };
  std::variant<GoalMet, Continue, NewStrategy, AskUser, GiveUp> value;
  bool operator==(const AssessVerdict&) const = default;

  // `GoalMet { summary: "..." }`: for log lines and ledger records.
  std::string debug() const;
};

struct Assessment {
  AssessVerdict verdict;
  std::string diagnosis;
  bool operator==(const Assessment&) const = default;
};

// The task brain's interface. The contexts are borrowed for the duration of the request.
class Brain {
 public:
  virtual ~Brain() = default;
  virtual kit::Task<std::expected<BrainDecision, BrainError>> step(const StepContext& ctx) = 0;
  virtual kit::Task<std::expected<MissionPlan, BrainError>> plan(std::string goal, std::string screen,
                                                                 std::vector<tools::ToolSpec> tools) = 0;
  virtual kit::Task<std::expected<Assessment, BrainError>> assess(const AssessContext& ctx) = 0;
  // "gemini", whatever the provider.
  virtual std::string name() const = 0;
};

enum class BrainProvider : std::uint8_t { Gemini = 0, Kimi = 1, OpenAI = 2 };

struct BrainCredential {
  struct ApiKey {
    std::string key;  // secret
  };
  struct Hosted {
    std::shared_ptr<account::HostedClient> client;
  };
  std::variant<ApiKey, Hosted> value;
};

namespace brain {

inline constexpr std::string_view kGeminiOrigin = "https://generativelanguage.googleapis.com";
inline constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";
inline constexpr std::string_view kKimiBaseUrl = "https://api.moonshot.ai/v1";
// Direct requests end here; a provider that never answers would otherwise hold its task for good. The hosted
// route keeps the broker's own limit.
inline constexpr std::chrono::milliseconds kDirectTimeLimit{120'000};

// Where direct requests go and how long they may take; tests point these at local peers.
struct Endpoints {
  std::string gemini_origin{kGeminiOrigin};
  std::chrono::milliseconds time_limit = kDirectTimeLimit;
};

}  // namespace brain

class TaskBrain final : public Brain {
 public:
  TaskBrain(BrainProvider provider, std::string model, std::string base_url, BrainCredential credential,
            brain::Endpoints endpoints = {});

  kit::Task<std::expected<BrainDecision, BrainError>> step(const StepContext& ctx) override;
  kit::Task<std::expected<MissionPlan, BrainError>> plan(std::string goal, std::string screen,
                                                         std::vector<tools::ToolSpec> tools) override;
  kit::Task<std::expected<Assessment, BrainError>> assess(const AssessContext& ctx) override;
  std::string name() const override { return "gemini"; }

  const std::string model;
  const std::string base_url;  // without a trailing "/"; empty for Gemini
  const BrainCredential credential;
  const std::shared_ptr<http::Client> http;
  const BrainProvider provider;
  const brain::Endpoints endpoints;
};

namespace brain {

// Builds the configured brain; sends nothing.
std::expected<std::shared_ptr<Brain>, BrainError> from_settings(const settings::CoreSettings& settings,
                                                                Endpoints endpoints = {});

// One request with one system and one user text; the model's reply text (possibly empty).
kit::Task<std::expected<std::string, BrainError>> complete(const TaskBrain& brain, std::string system,
                                                           std::string user);

// The text between surrounding code fences ("```json" / "```"), trimmed.
std::string strip_code_fences(std::string_view reply);

// Request bodies of one system and one user text.
nlohmann::json gemini_body(std::string_view system, std::string_view user);
// With `model` absent the body is the hosted OpenAI payload; `kimi` adds the integer temperature.
nlohmann::json chat_body(std::string_view system, std::string_view user, std::optional<std::string_view> model,
                         bool kimi);

// Reply readers; the error is the reader's failure text.
std::expected<std::string, std::string> read_gemini_reply(const nlohmann::json& reply);
std::expected<std::string, std::string> read_chat_reply(const nlohmann::json& reply);

// The joined text parts of a `generateContent` reply's first candidate, or the reason there is none. Callers put
// their own prefix before the error text.
std::expected<std::string, std::string> gemini_text(const nlohmann::json& reply);

// The fixed system texts.
extern const std::string_view PLANNER_SYSTEM_PROMPT;
extern const std::string_view STEP_SYSTEM_PROMPT;
extern const std::string_view CRITIC_SYSTEM_PROMPT;

std::string plan_user_message(std::string_view goal, std::string_view screen, const std::vector<tools::ToolSpec>& tools);
std::string step_user_message(const StepContext& ctx);
std::string assess_user_message(const AssessContext& ctx);

// Readers of the cleaned (fence-stripped) reply.
std::expected<MissionPlan, BrainError> read_plan(std::string_view cleaned);
std::expected<BrainDecision, BrainError> read_decision(std::string_view cleaned);
std::expected<Assessment, BrainError> read_assessment(std::string_view cleaned);

kit::Task<std::expected<MissionPlan, BrainError>> plan_mission(const TaskBrain& brain, std::string goal,
                                                               std::string screen, std::vector<tools::ToolSpec> tools);
kit::Task<std::expected<BrainDecision, BrainError>> step_decision(const TaskBrain& brain, const StepContext& ctx);
kit::Task<std::expected<Assessment, BrainError>> assess_mission(const TaskBrain& brain, const AssessContext& ctx);

std::string give_up_reason(const GiveUpReason& reason);

}  // namespace brain
}  // namespace ostrel::agent
