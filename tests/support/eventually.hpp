#pragma once
// Waits for a condition that another thread (a runtime task, a program thread) makes true; false after a
// generous real-time limit, so that a fault fails the test instead of hanging it.
#include <chrono>
#include <thread>

namespace ostrel::testing {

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
