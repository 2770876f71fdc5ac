#include "windows/hud/hud.hpp"

#include "windows/hud/overlay.hpp"

namespace ostrel::hud {

namespace sidecar {
kit::OnceSlot<kit::Channel<bool>> RESET_SENDER;

std::shared_ptr<SidecarHandle> window_slot() {
  static auto* slot = new std::shared_ptr<SidecarHandle>(std::make_shared<SidecarHandle>());
  return *slot;
}

void post(const std::shared_ptr<SidecarHandle>& panel, SidecarCommand command) {
  if (!panel) return;
  std::optional<std::uint64_t> window;
  {
    std::lock_guard lock(panel->mu);
    window = panel->window;
  }
  if (window) overlay::post_boxed(*window, std::move(command));
}
}  // namespace sidecar

// The drawing overlay and the pointer sprites come later; until then nothing is drawn or pointed at.
namespace chalk {
void clear_all() {}
}  // namespace chalk

namespace pointer {
void dismiss_all() {}
}  // namespace pointer

}  // namespace ostrel::hud
