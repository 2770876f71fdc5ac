#include "windows/hud/direct2d.hpp"

namespace ostrel::hud::direct2d {

kit::OnceSlot<IndicatorHandle> HUD_WINDOW;

void post_state(const IndicatorHandle& indicator, HudState state) {
  if (indicator) overlay::post_boxed(*indicator, std::move(state));
}

}  // namespace ostrel::hud::direct2d
