#pragma once
// The tool contract: what every tool object offers the dispatcher, the task agent and the undo tool.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "core/world_model/records.hpp"

namespace ostrel::kit {
class TimeLimit;
}

namespace ostrel::tools {

using Json = nlohmann::json;

struct ToolSpec {
  std::string name;
  std::string description;
  Json parameters = Json{{"type", "object"}, {"properties", Json::object()}};
  bool requires_confirmation = false;
};

struct ToolContext {
  world_model::Snapshot snapshot;
  // Set by the mouse-yield hook (and by the dispatcher when it abandons a call that ran out of time) so that
  // work already handed to the blocking pool can stop early.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  // The call's time limit under the dispatcher (none when called directly): a box the tool itself puts to the
  // user holds it, so the user's time to answer is not the tool's.
  std::shared_ptr<kit::TimeLimit> time_limit;
};

struct ToolOutput {
  std::string summary;
  std::string error;
  Json data;  // null when the tool has none
  bool ok = true;
  // Two or more controls matched and nothing was done: the data lists them for the model to choose from.
  bool several_candidates = false;

  static ToolOutput success(std::string summary, Json data = nullptr) {
    return ToolOutput{std::move(summary), {}, std::move(data), true};
  }
  static ToolOutput failure(std::string summary, std::string error, Json data = nullptr) {
    return ToolOutput{std::move(summary), std::move(error), std::move(data), false};
  }
};

class ToolError {
 public:
  enum class Kind { BadParams, NotFound, Cancelled, External, Internal };

  static ToolError bad_params(std::string m) { return {Kind::BadParams, std::move(m)}; }
  static ToolError not_found(std::string m) { return {Kind::NotFound, std::move(m)}; }
  static ToolError cancelled() { return {Kind::Cancelled, {}}; }
  static ToolError external(std::string m) { return {Kind::External, std::move(m)}; }
  static ToolError internal(std::string m) { return {Kind::Internal, std::move(m)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // "bad params: {}", "tool not found: {}", "cancelled", "external error: {}", "internal error: {}".
  std::string text() const;

  bool operator==(const ToolError&) const = default;

 private:
  ToolError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
};

using ToolResult = std::expected<ToolOutput, ToolError>;

struct Verification {
  enum class Kind { Passed, Failed, NotChecked };
  Kind kind = Kind::NotChecked;
  std::string message;  // the failure, or a note on what was seen or why nothing was checked; may be empty

  static Verification passed(std::string note = {}) { return {Kind::Passed, std::move(note)}; }
  static Verification failed(std::string m = {}) { return {Kind::Failed, std::move(m)}; }
  static Verification not_checked(std::string note = {}) { return {Kind::NotChecked, std::move(note)}; }
  bool operator==(const Verification&) const = default;
};

// Every tool object: built once, shared by handle, safe to call from several tasks at once.
class Tool {
 public:
  explicit Tool(ToolSpec spec) : spec_(std::move(spec)) {}
  virtual ~Tool() = default;
  Tool(const Tool&) = delete;
  Tool& operator=(const Tool&) = delete;

  const ToolSpec& spec() const { return spec_; }
  virtual boost::asio::awaitable<ToolResult> call(const Json& params, ToolContext& ctx) = 0;
  virtual boost::asio::awaitable<Verification> verify(const Json& params, ToolContext& ctx,
                                                      const ToolOutput& output);
  virtual std::optional<std::uint64_t> timeout_ms() const { return std::nullopt; }
  virtual bool requires_confirmation() const { return spec_.requires_confirmation; }
  // A refusal certain before the call runs (nothing stands at the path to delete, a name the system refuses):
  // the dispatcher answers with it before it asks the user, who is asked only about what can happen. A failure
  // alone, never a success; may block. None by default.
  virtual std::optional<ToolResult> early_refusal(const Json&) const { return std::nullopt; }

 private:
  ToolSpec spec_;
};

}  // namespace ostrel::tools
