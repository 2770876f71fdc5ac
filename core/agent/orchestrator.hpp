#pragma once
// The mission loop: one goal pursued on the desktop through the host, step by step, with the planner, the step
// brain and the critic, until it is met, given up, handed back to the user or stopped.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/agent/brain.hpp"
#include "core/agent/host.hpp"
#include "core/agent/ledger.hpp"
#include "core/kit/async.hpp"
#include "core/kit/channel.hpp"
#include "core/tools/tool.hpp"

namespace ostrel::agent {

// The stop request of one task. The mission reads it at the top of each iteration; a model request in flight
// ends as soon as it is set (a tool call in progress is left to finish).
class StopSignal {
 public:
  static std::shared_ptr<StopSignal> make() { return std::make_shared<StopSignal>(); }
  void set();
  bool is_set() const { return flag_.load(); }
  // Completes once the signal is set (at once when it is); false when the wait was cancelled.
  kit::Task<bool> wait();
  // A notification of its own that fires once the signal is set (at once when it is).
  std::shared_ptr<kit::Notify> notifier();

 private:
  std::atomic<bool> flag_{false};
  std::mutex mu_;
  std::vector<std::shared_ptr<kit::Notify>> waiters_;
};

using SteeringQueue = kit::Channel<std::string>;

struct MissionContext {
  std::shared_ptr<SteeringQueue> steering;  // the user's steering texts; null when nothing can steer
  std::vector<tools::ToolSpec> tools;
  std::shared_ptr<Brain> brain;
  std::shared_ptr<AgentHost> host;
  TaskLedger ledger{nullptr};
  std::function<void(const std::string&)> progress;  // called inline; must return at once
  std::shared_ptr<StopSignal> stop = StopSignal::make();
  std::uint32_t max_steps = 40;
  std::uint32_t max_strategies = 3;
};

struct MissionOutcome {
  enum class Kind : std::uint8_t { Done = 0, NeedsUser = 1, GaveUp = 2, Stopped = 3 };
  Kind kind = Kind::Stopped;
  std::string text;
  bool operator==(const MissionOutcome&) const = default;
};

namespace orchestrator {

// Never fails: every failure ends in an outcome or is absorbed. The progress texts and the outcome's text come
// masked (secrets::mask).
kit::Task<MissionOutcome> run(std::string goal, MissionContext ctx);

// Whether a steering text corrects the agent (and is journaled) rather than only steering it.
bool is_correction(std::string_view steering_text);

}  // namespace orchestrator
}  // namespace ostrel::agent
