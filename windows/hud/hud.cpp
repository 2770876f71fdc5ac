#include "windows/hud/hud.hpp"

#include "windows/hud/overlay.hpp"

namespace ostrel::hud {

// The drawing overlay comes later; until then nothing is drawn.
namespace chalk {
void clear_all() {}
}  // namespace chalk

}  // namespace ostrel::hud
