#include "windows/hud/hud.hpp"

#include "platform/platform.hpp"

namespace ostrel::hud {

namespace {
// The window's thread takes the box over with the message; when the post fails the box is still ours.
template <class Command>
void post_boxed(std::uint64_t window, Command command) {
  auto messages = platform::messages();
  if (!messages) return;
  auto box = std::make_unique<Command>(std::move(command));
  if (messages->post(window, platform::kWmCommand, 0, reinterpret_cast<std::uintptr_t>(box.get()))) box.release();
}
}  // namespace

namespace direct2d {
kit::OnceSlot<IndicatorHandle> HUD_WINDOW;

void post_state(const IndicatorHandle& indicator, HudState state) {
  if (indicator) post_boxed(*indicator, std::move(state));
}
}  // namespace direct2d

// The drawing overlay and the pointer sprites come later; until then nothing is drawn or pointed at.
namespace chalk {
void clear_all() {}
}  // namespace chalk

namespace pointer {
void dismiss_all() {}
}  // namespace pointer

}  // namespace ostrel::hud
