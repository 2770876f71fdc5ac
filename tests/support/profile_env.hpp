#pragma once
// The profile folder as the environment names it, for tests of a run without one.
#include "tests/support/sim_fixture.hpp"

namespace ostrel::testing {

// For the lifetime of the object: USERPROFILE set to `value` (nullptr: unset) and no HOME to fall back to, so that
// a profile that counts as none is none.
class ScopedProfileEnv {
 public:
  explicit ScopedProfileEnv(const char* value) : userprofile_("USERPROFILE", value), home_("HOME", nullptr) {}

 private:
  ScopedEnv userprofile_;
  ScopedEnv home_;
};

}  // namespace ostrel::testing
