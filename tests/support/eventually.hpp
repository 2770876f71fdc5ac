#pragma once
// Waits for a condition that another thread (a runtime task, a program thread) makes true; false after a
// generous real-time limit, so that a fault fails the test instead of hanging it.
#include <chrono>
#include <thread>

namespace ostrel::testing {

// How long a test waits for something that should happen soon: long enough for sanitizers on a loaded machine,
// and never one of the program's own limits, which a slow machine may pass without any fault.
inline constexpr std::chrono::seconds kTestWait{30};

template <class P>
bool eventually(P pred) {
  const auto until = std::chrono::steady_clock::now() + kTestWait;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

}  // namespace ostrel::testing
