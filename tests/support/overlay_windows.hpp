#pragma once
// Windows of the test's own on the stand-in desktop that stand in for the indicator and the side panel: they
// take over every boxed command posted to them, as those windows' procedures do, and keep them in arrival
// order for the test to read.
#include <cstdint>
#include <memory>
#include <mutex>
#include <ostream>
#include <vector>

#include "platform/sim/desktop.hpp"
#include "daemon/hud/hud.hpp"
#include "daemon/hud/overlay.hpp"

namespace ostrel::hud {
// Readable gtest failure messages.
void PrintTo(const HudState& state, std::ostream* os);
void PrintTo(const SidecarCommand& command, std::ostream* os);
}  // namespace ostrel::hud

namespace ostrel::testing {

template <class Command>
class CommandWindow {
 public:
  explicit CommandWindow(platform::sim::Desktop& desktop) : inbox_(std::make_shared<Inbox>()) {
    hwnd_ = desktop.messages->create_message_window([inbox = inbox_](const platform::sim::PostedMessage& m) {
      if (m.message != platform::kWmCommand) return;
      auto command = hud::overlay::take_boxed<Command>(static_cast<std::intptr_t>(m.lparam));
      if (!command) return;
      std::lock_guard lock(inbox->mu);
      inbox->items.push_back(std::move(*command));
    });
  }
  std::uint64_t hwnd() const { return hwnd_; }
  // Every command received so far, oldest first.
  std::vector<Command> received() const {
    std::lock_guard lock(inbox_->mu);
    return inbox_->items;
  }
  void clear() {
    std::lock_guard lock(inbox_->mu);
    inbox_->items.clear();
  }

 private:
  struct Inbox {
    std::mutex mu;
    std::vector<Command> items;
  };
  std::shared_ptr<Inbox> inbox_;
  std::uint64_t hwnd_ = 0;
};

class IndicatorWindow : public CommandWindow<hud::HudState> {
 public:
  using CommandWindow::CommandWindow;
  hud::IndicatorHandle handle() const { return hwnd(); }
  std::vector<hud::HudState> states() const { return received(); }
  // The states' numbers only, for sequences where the texts do not matter.
  std::vector<int> numbers() const;
};

class SidecarWindow : public CommandWindow<hud::SidecarCommand> {
 public:
  using CommandWindow::CommandWindow;
  // Forgets the process-wide panel window again if attach_to_slot() put this one there.
  ~SidecarWindow();
  // A panel handle that holds this window.
  std::shared_ptr<hud::SidecarHandle> handle() const;
  // Makes this window the process-wide side panel (hud::sidecar::window_slot()) for the window's lifetime.
  void attach_to_slot();
  std::vector<hud::SidecarCommand> commands() const { return received(); }
  // The commands' numbers only.
  std::vector<std::size_t> indices() const;

 private:
  bool attached_ = false;
};

}  // namespace ostrel::testing
