#pragma once
// The status indicator: sixteen level bars near the bottom-right corner of the work area, shown only while the
// user holds the push-to-talk key. `post_state` (declared with the other posting functions in hud.hpp) is the
// public entry; the thread, its window procedure and the painting are the inner `backend`.
#include "windows/hud/hud.hpp"
#include "windows/hud/overlay.hpp"
