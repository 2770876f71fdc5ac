#include "tests/support/status_fixture.hpp"

#include "core/log.hpp"

namespace ostrel::testing {

StatusTest::StatusTest() {
  kit::set_clock(clock);
  desktop->set_time_source([c = clock] { return c->steady_ms(); });
  // The status tools say hit, miss and stale at debug level.
  log::set_filter("info,ostrel::actuator=debug,ostrel::actuator::process=debug,ostrel::actuator::network=debug");
}

StatusTest::~StatusTest() {
  log::set_filter("info");
  kit::set_clock(nullptr);
}

}  // namespace ostrel::testing
