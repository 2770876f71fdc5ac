#include "windows/hud/hud.hpp"

#include "windows/hud/overlay.hpp"

namespace ostrel::hud {

// The pointer sprites come later; until then nothing is pointed at.
namespace pointer {
void dismiss_all() {}
}  // namespace pointer

}  // namespace ostrel::hud
