#include "windows/hud/hud.hpp"

#include "windows/hud/overlay.hpp"

namespace ostrel::hud {

// The drawing overlay and the pointer sprites come later; until then nothing is drawn or pointed at.
namespace chalk {
void clear_all() {}
}  // namespace chalk

namespace pointer {
void dismiss_all() {}
}  // namespace pointer

}  // namespace ostrel::hud
