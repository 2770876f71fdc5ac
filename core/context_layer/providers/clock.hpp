#pragma once
// "clock": the current UTC date, time and weekday, first in every turn's context.
#include <cstdint>
#include <string>

#include "core/context_layer/layer.hpp"

namespace ostrel::context_layer::clock {

// "now=YYYY-MM-DD HH:MM +00:00 (utc) · weekday={English weekday}" for a Unix time in milliseconds.
std::string clock_line(std::int64_t unix_ms);

class ClockProvider : public ContextProvider {
 public:
  std::string name() const override { return "clock"; }
  ContextCadence cadence() const override { return ContextCadence::EveryTurn; }
  kit::Task<ContextSection> gather(bool turn_pass) override;
};

}  // namespace ostrel::context_layer::clock
