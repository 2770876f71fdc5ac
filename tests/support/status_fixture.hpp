#pragma once
// A stand-in desktop, a temporary profile and a manual clock that both the program and the desktop's CPU
// counters follow, for the status tools.
#include <memory>

#include "core/kit/clock.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::testing {

class StatusTest : public SimTest {
 protected:
  StatusTest();
  ~StatusTest() override;
  // The per-user cache folder.
  std::filesystem::path cache_dir() const { return state_dir() / "cache"; }
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
};

}  // namespace ostrel::testing
