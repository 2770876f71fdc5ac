#pragma once
// Calendar readings of Unix time for the time stamps of the logs and the trace.
#include <cstdint>

namespace ostrel::kit {

// The UTC calendar reading of whole seconds since 1970; readings before 1970 count as 1970-01-01 00:00:00.
struct UtcTime {
  int year;
  unsigned month, day, hour, minute, second;
};
UtcTime utc_time(std::int64_t unix_secs);

}  // namespace ostrel::kit
