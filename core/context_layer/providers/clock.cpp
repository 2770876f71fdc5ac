#include "core/context_layer/providers/clock.hpp"

#include <array>
#include <chrono>

#include <fmt/format.h>

#include "core/kit/clock.hpp"

namespace ostrel::context_layer::clock {

std::string clock_line(std::int64_t unix_ms) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kWeekdays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                           "Thursday", "Friday", "Saturday"};
  const sys_time<milliseconds> t{milliseconds(unix_ms)};
  const auto day = floor<days>(t);
  const year_month_day ymd{day};
  const hh_mm_ss hms{floor<minutes>(t - day)};
  const weekday wd{day};
  return fmt::format("now={:04}-{:02}-{:02} {:02}:{:02} +00:00 (utc) · weekday={}", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), hms.hours().count(),
                     hms.minutes().count(), kWeekdays[wd.c_encoding()]);
}

kit::Task<ContextSection> ClockProvider::gather(bool) {
  co_return ContextSection{clock_line(kit::now_ms()), name(), 128, 0};
}

}  // namespace ostrel::context_layer::clock
