#include "daemon/cognition/cog.hpp"

#include <utility>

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
  worded = false;
}

bool TurnRecord::idle() {
  std::lock_guard lock(mu);
  return !turn_active && transcript.empty() && calls.empty();
}

bool TurnRecord::busy() {
  std::lock_guard lock(mu);
  return turn_active || !calls.empty();
}

void TurnRecord::take(TurnRecord& from) {
  if (&from == this) return;
  std::scoped_lock lock(mu, from.mu);
  transcript = std::exchange(from.transcript, {});
  heard = std::exchange(from.heard, {});
  calls = std::exchange(from.calls, {});
  reply = std::exchange(from.reply, {});
  repeat_counts = std::exchange(from.repeat_counts, {});
  verify_failures = std::exchange(from.verify_failures, {});
  step_count = std::exchange(from.step_count, 0);
  draw_count = std::exchange(from.draw_count, 0);
  turn_active = std::exchange(from.turn_active, false);
  worded = std::exchange(from.worded, false);
}

namespace {
// With the buffer's lock held.
void empty(BargeInBuffer& b) {
  b.text.clear();
  b.matched = false;
  b.gave_up = false;
}
}  // namespace

void BargeInBuffer::reset() {
  std::lock_guard lock(mu);
  empty(*this);
}

void BargeInBuffer::begin_press() {
  std::lock_guard lock(mu);
  empty(*this);
  speaking = true;
}

void BargeInBuffer::end_press() {
  std::lock_guard lock(mu);
  speaking = false;
}

void BargeInBuffer::reset_unless_speaking() {
  std::lock_guard lock(mu);
  if (!speaking) empty(*this);
}

}  // namespace ostrel::realtime_cog
