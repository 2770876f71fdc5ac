#pragma once
// A manual clock whose thread pauses pass at once and are recorded; a scripted step can act as the user at a
// given pause (the motor's and the pointer tools' blocking motions pause through it).
#include <functional>
#include <vector>

#include "core/kit/clock.hpp"

namespace ostrel::testing {

class SteppingClock : public kit::ManualClock {
 public:
  void sleep_thread(std::chrono::milliseconds ms) override {
    pauses.push_back(ms.count());
    if (on_pause) on_pause(pauses.size());
    advance(ms);
  }
  std::vector<std::int64_t> pauses;
  std::function<void(std::size_t)> on_pause;
};

}  // namespace ostrel::testing
