#pragma once
// The scripted exchange of the first-run demo: one typed request, one `ambient.summary` call, one reply. The
// demo and the Windows stage's end-to-end run play the same one.
#include <vector>

#include "tests/support/gemini_live_peer.hpp"

namespace ostrel::testing {

std::vector<GeminiLivePeer::Step> demo_exchange();

}  // namespace ostrel::testing
