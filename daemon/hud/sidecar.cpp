#include "daemon/hud/sidecar.hpp"

#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/hud/overlay.hpp"
#include "daemon/hud/sidecar_backend.hpp"

namespace ostrel::hud::sidecar {

kit::OnceSlot<kit::Channel<bool>>& RESET_SENDER = *new kit::OnceSlot<kit::Channel<bool>>();

std::shared_ptr<SidecarHandle> window_slot() {
  static auto* slot = new std::shared_ptr<SidecarHandle>(std::make_shared<SidecarHandle>());
  return *slot;
}

// The holder stays locked for the post, so a window that is being filled in or forgotten is never posted to
// half-way; the post itself never waits for the panel.
void post(const std::shared_ptr<SidecarHandle>& panel, SidecarCommand command) {
  if (!panel) return;
  std::lock_guard lock(panel->mu);
  if (panel->window) overlay::post_boxed(*panel->window, std::move(command));
}

WindowEffect update_model(SidecarModel& model, SidecarCommand command) {
  auto clamp_to_plan = [&model](std::uint64_t index) {
    return std::min<std::uint64_t>(index, model.plan.size());
  };
  struct Visitor {
    SidecarModel& m;
    decltype(clamp_to_plan)& clamp;
    WindowEffect operator()(SidecarCommand::SetGoal& c) {
      m.goal = std::move(c.goal);
      return WindowEffect::Paint;
    }
    WindowEffect operator()(SidecarCommand::AppendTurn& c) {
      m.turns.push_back({std::move(c.user), std::move(c.reply)});
      while (m.turns.size() > kMaxTurns) m.turns.pop_front();
      return WindowEffect::Paint;
    }
    WindowEffect operator()(SidecarCommand::SetStep& c) {
      m.mode.value = PanelMode::Step{std::move(c.text), c.status};
      return WindowEffect::Paint;
    }
    WindowEffect operator()(SidecarCommand::Ask& c) {
      m.mode.value = PanelMode::Waiting{std::move(c.question)};
      return WindowEffect::Paint;
    }
    WindowEffect operator()(SidecarCommand::SetPlan& c) {
      m.plan = std::move(c.items);
      m.current = clamp(c.current);
      return WindowEffect::Paint;
    }
    WindowEffect operator()(SidecarCommand::SetCurrent& c) {
      m.current = clamp(c.index);
      return WindowEffect::Paint;
    }
    WindowEffect operator()(SidecarCommand::Hide&) { return WindowEffect::Hide; }
    WindowEffect operator()(SidecarCommand::Show&) { return WindowEffect::Show; }
    WindowEffect operator()(SidecarCommand::Toggle&) { return WindowEffect::Toggle; }
    WindowEffect operator()(SidecarCommand::Reset&) {
      m = SidecarModel{};
      return WindowEffect::Hide;
    }
  };
  return std::visit(Visitor{model, clamp_to_plan}, command.value);
}

SidecarState& model_state() {
  static auto* state = new SidecarState();
  return *state;
}

SidecarModel model_copy() {
  auto& s = model_state();
  std::lock_guard lock(s.mu);
  return s.model;
}

void apply_command(std::uint64_t hwnd, SidecarCommand command) {
  auto windowing = platform::windowing();
  auto& state = model_state();
  std::unique_lock lock(state.mu);
  const WindowEffect effect = update_model(state.model, std::move(command));
  switch (effect) {
    case WindowEffect::Paint:
      lock.unlock();
      paint(hwnd);
      return;
    case WindowEffect::Hide:
      lock.unlock();
      if (windowing) windowing->hide(hwnd);
      return;
    case WindowEffect::Show:
      lock.unlock();
      paint(hwnd);
      if (windowing) windowing->show_no_activate(hwnd);
      return;
    case WindowEffect::Toggle: {
      const bool visible = windowing && windowing->is_visible(hwnd);
      lock.unlock();
      if (visible) {
        windowing->hide(hwnd);
      } else {
        paint(hwnd);
        if (windowing) windowing->show_no_activate(hwnd);
      }
      return;
    }
  }
}

std::string copy_text(const std::optional<std::string>& goal, const std::deque<ConversationTurn>& turns) {
  std::string out;
  if (goal) out += "[Sidecar walkthrough \u2014 " + *goal + "]\n\n";
  if (!goal && turns.empty()) return "(No conversation yet.)\n";
  bool first = true;
  for (const auto& t : turns) {
    if (!first) out += '\n';
    first = false;
    out += "you    " + text::trim(t.user) + '\n';
    out += "tamrivo " + text::trim(t.reply) + '\n';
  }
  return out;
}

void reset_for_tests() {
  {
    auto& s = model_state();
    std::lock_guard lock(s.mu);
    s.model = SidecarModel{};
  }
  reset_window_for_tests();
}

}  // namespace ostrel::hud::sidecar
