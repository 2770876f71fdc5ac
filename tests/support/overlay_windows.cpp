#include "tests/support/overlay_windows.hpp"

namespace ostrel::hud {

void PrintTo(const HudState& state, std::ostream* os) {
  *os << "HudState(" << int(state.number());
  if (!state.text.empty()) *os << ", \"" << state.text << '"';
  *os << ')';
}

void PrintTo(const SidecarCommand& command, std::ostream* os) {
  *os << "SidecarCommand(" << command.index();
  std::visit(
      [os](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, SidecarCommand::AppendTurn>) *os << ", \"" << c.user << "\", \"" << c.reply << '"';
        if constexpr (std::is_same_v<C, SidecarCommand::SetGoal>) *os << ", \"" << c.goal << '"';
        if constexpr (std::is_same_v<C, SidecarCommand::SetStep>) *os << ", \"" << c.text << "\", " << int(c.status);
        if constexpr (std::is_same_v<C, SidecarCommand::Ask>) *os << ", \"" << c.question << '"';
        if constexpr (std::is_same_v<C, SidecarCommand::SetPlan>) *os << ", " << c.items.size() << " items, " << c.current;
        if constexpr (std::is_same_v<C, SidecarCommand::SetCurrent>) *os << ", " << c.index;
      },
      command.value);
  *os << ')';
}

}  // namespace ostrel::hud

namespace ostrel::testing {

std::vector<int> IndicatorWindow::numbers() const {
  std::vector<int> out;
  for (const auto& s : received()) out.push_back(s.number());
  return out;
}

SidecarWindow::~SidecarWindow() {
  if (!attached_) return;
  auto slot = hud::sidecar::window_slot();
  std::lock_guard lock(slot->mu);
  if (slot->window == hwnd()) slot->window.reset();
}

std::shared_ptr<hud::SidecarHandle> SidecarWindow::handle() const {
  auto h = std::make_shared<hud::SidecarHandle>();
  h->window = hwnd();
  return h;
}

void SidecarWindow::attach_to_slot() {
  auto slot = hud::sidecar::window_slot();
  std::lock_guard lock(slot->mu);
  slot->window = hwnd();
  attached_ = true;
}

std::vector<std::size_t> SidecarWindow::indices() const {
  std::vector<std::size_t> out;
  for (const auto& c : received()) out.push_back(c.index());
  return out;
}

}  // namespace ostrel::testing
