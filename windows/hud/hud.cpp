#include "windows/hud/hud.hpp"

namespace ostrel::hud {

// Until the overlay windows exist every post is dropped, as for a window that failed to start.
namespace direct2d {
void post_state(const IndicatorHandle&, HudState) {}
}  // namespace direct2d

namespace sidecar {
std::shared_ptr<SidecarHandle> window_slot() {
  static auto* slot = new std::shared_ptr<SidecarHandle>(std::make_shared<SidecarHandle>());
  return *slot;
}
void post(const std::shared_ptr<SidecarHandle>&, SidecarCommand) {}
}  // namespace sidecar

namespace chalk {
void clear_all() {}
}  // namespace chalk

namespace pointer {
void dismiss_all() {}
}  // namespace pointer

}  // namespace ostrel::hud
