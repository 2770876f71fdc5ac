#pragma once
// Waiting in a test for what a task on the runtime's workers makes true.
#include <chrono>
#include <thread>

namespace ostrel::testing {

// Polls `pred` until it holds (true) or ten seconds have passed (false).
template <class P>
bool eventually(P pred) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace ostrel::testing
