#pragma once
// The context layer: a fixed set of providers that describe the user's situation, rendered into one text
// that fits a byte budget. The session pass feeds the session instructions, the turn pass every spoken turn.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/kit/async.hpp"

namespace ostrel::context_layer {

// When a provider takes part: the session pass, the turn pass, or both.
enum class ContextCadence { SessionStart, EveryTurn, Both };

// One provider's contribution. An empty body means "nothing to add this time".
struct ContextSection {
  std::string body;
  std::string name;
  // The provider's own size target; informational, the render pass applies only the pass budget.
  std::size_t budget = 0;
  // 0 first. 0 is never dropped without a trace, 3 is never cut.
  std::uint8_t priority = 3;
};

class ContextProvider {
 public:
  virtual ~ContextProvider() = default;
  virtual std::string name() const = 0;
  virtual ContextCadence cadence() const = 0;
  // Never fails: an unavailable or failing source gives an empty body.
  virtual kit::Task<ContextSection> gather(bool turn_pass) = 0;
};

inline constexpr std::size_t kTurnBudget = 3072;
inline constexpr std::size_t kSessionBudget = 8192;

class ContextLayer {
 public:
  static std::shared_ptr<ContextLayer> make() { return std::make_shared<ContextLayer>(); }

  void register_(std::shared_ptr<ContextProvider> provider);
  // The providers in registration order, copied under the read lock.
  std::vector<std::shared_ptr<ContextProvider>> providers() const;

  std::size_t turn_budget() const { return turn_budget_; }
  std::size_t session_budget() const { return session_budget_; }

 private:
  mutable std::shared_mutex mu_;
  std::vector<std::shared_ptr<ContextProvider>> providers_;
  const std::size_t turn_budget_ = kTurnBudget;
  const std::size_t session_budget_ = kSessionBudget;
};

// Gathers the providers of the pass one after another and fits their sections into `budget` bytes.
// Never fails; the text may be empty.
kit::Task<std::string> render_sections(const ContextLayer& layer, bool turn_pass, std::size_t budget);

}  // namespace ostrel::context_layer
