#pragma once
// The side panel's model: what a walkthrough shows beside the user's work (goal, plan with its current item,
// the step or the question that waits on the user, the recent conversation) and how each posted command
// changes it. Only the panel's thread applies commands; everyone else posts them (hud.hpp).
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "daemon/hud/hud.hpp"

namespace ostrel::hud::sidecar {

// The panel keeps this many turns of the conversation, dropping the oldest.
inline constexpr std::size_t kMaxTurns = 24;

struct ConversationTurn {
  std::string user;
  std::string reply;
  bool operator==(const ConversationTurn&) const = default;
};

struct PanelMode {
  struct Idle {
    bool operator==(const Idle&) const = default;
  };
  struct Step {
    std::string text;
    StepStatus status = StepStatus::Pending;
    bool operator==(const Step&) const = default;
  };
  struct Waiting {
    std::string question;
    bool operator==(const Waiting&) const = default;
  };
  std::variant<Idle, Step, Waiting> value;
  bool idle() const { return std::holds_alternative<Idle>(value); }
  bool waiting() const { return std::holds_alternative<Waiting>(value); }
  bool operator==(const PanelMode&) const = default;
};

struct SidecarModel {
  std::optional<std::string> goal;
  std::deque<ConversationTurn> turns;  // oldest first, at most kMaxTurns
  PanelMode mode;
  std::vector<std::string> plan;
  std::uint64_t current = 0;  // never beyond plan.size(); equal to it when every item is done
  bool operator==(const SidecarModel&) const = default;
};

// What the window does once a command has changed the model.
enum class WindowEffect { Paint, Hide, Show, Toggle };

// Changes the model as the command says (nothing else); what the window must do next.
WindowEffect update_model(SidecarModel& model, SidecarCommand command);

// The process-wide model behind its mutex; never destroyed, as the panel's thread uses it until the process ends.
struct SidecarState {
  std::mutex mu;
  SidecarModel model;
};
SidecarState& model_state();
// A copy taken under the lock.
SidecarModel model_copy();

// On the panel's thread: updates the model, then paints, shows or hides the window. The model's lock is never
// held while the window is painted or shown.
void apply_command(std::uint64_t hwnd, SidecarCommand command);

// The conversation as the copy button puts it on the clipboard.
std::string copy_text(const std::optional<std::string>& goal, const std::deque<ConversationTurn>& turns);

// Tests only: an empty model, the default size and no buttons, as at process start.
void reset_for_tests();

}  // namespace ostrel::hud::sidecar
