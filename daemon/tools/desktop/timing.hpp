#pragma once
// Timers and reminders: memory-only entries, each with its own task on the runtime that waits for its delay (on
// the injected clock) or for its cancel signal, then rings the console and shows the indicator's notice.
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/kit/slot.hpp"
#include "core/tools/tool.hpp"
#include "daemon/hud/hud.hpp"

namespace ostrel::actuator::timing {

inline constexpr std::uint32_t kMaxInFlight = 64;
inline constexpr std::int64_t kMaxSeconds = 86400;
inline constexpr std::int64_t kNoticeMs = 6000;

// TIMER_HUD: the indicator's handle (holding none when it failed to start), filled once by the daemon start
// after the indicator thread reported; empty in the typed-request and task modes.
extern kit::OnceSlot<hud::IndicatorHandle>& TIMER_HUD;

// Schedules one entry and spawns its alert task; the new id, or External when 64 are in flight.
std::expected<std::uint64_t, tools::ToolError> schedule(std::uint64_t seconds, std::string alert, const char* kind,
                                                        std::string label);
// `seconds` of time.timer and time.remind: an integer from 1 to 86400.
std::expected<std::int64_t, tools::ToolError> seconds_arg(const tools::Json& params);
// 100-nanosecond ticks since 1601 as "YYYY-MM-DDTHH:MM:SSZ" (before 1970 counts as 1970).
std::string format_utc(std::uint64_t ticks);
// The remaining-time text of a time.list row for d = due - now.
std::string remaining_text(std::int64_t d);
// Whether `label`, its ASCII letters lowered, contains `needle_lower`.
bool label_matches(std::string_view label, std::string_view needle_lower);
// What the console shows: the alert text as log::console_line gives it (masked, cleaned, on one line).
std::string console_text(std::string_view alert);
// Entries whose tasks have not ended (pending ones and those in their notice).
std::uint32_t in_flight();
// Tests only: an empty store and ids from 1 again, once no task is in flight.
void reset_for_tests();

#define OSTREL_TIMING_TOOL(Name)                                                                                \
  class Name : public tools::Tool {                                                                             \
   public:                                                                                                      \
    using Tool::Tool;                                                                                           \
    boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override; \
  };
OSTREL_TIMING_TOOL(TimerTool)
OSTREL_TIMING_TOOL(RemindTool)
OSTREL_TIMING_TOOL(ListTool)
OSTREL_TIMING_TOOL(CancelTool)
#undef OSTREL_TIMING_TOOL

}  // namespace ostrel::actuator::timing
