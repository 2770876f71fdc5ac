#include "daemon/cognition/cog.hpp"

namespace ostrel::realtime_cog {

void TurnRecord::reset() {
  std::lock_guard lock(mu);
  transcript.clear();
  heard.clear();
  calls.clear();
  reply.clear();
  repeat_counts.clear();
  verify_failures.clear();
  step_count = 0;
  draw_count = 0;
  turn_active = false;
}

bool TurnRecord::idle() {
  std::lock_guard lock(mu);
  return !turn_active && transcript.empty() && calls.empty();
}

bool TurnRecord::busy() {
  std::lock_guard lock(mu);
  return turn_active || !calls.empty();
}

void BargeInBuffer::reset() {
  std::lock_guard lock(mu);
  text.clear();
  matched = false;
  gave_up = false;
}

}  // namespace ostrel::realtime_cog
