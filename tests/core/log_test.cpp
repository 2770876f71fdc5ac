#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/log_console.hpp"
#include "core/secrets.hpp"

namespace ostrel::log {
namespace {

TEST(LogFilter, DirectivesSelectTargetsByMostSpecificMatch) {
  Capture cap;
  ASSERT_TRUE(set_filter("warn,ostrel::realtime=debug,ostrel::voice::gemini=off"));
  get("ostrel::boot")->info("boot info");
  get("ostrel::boot")->warn("boot warn");
  get("ostrel::realtime")->debug("rt debug");
  get("ostrel::realtime::sub")->debug("sub debug");
  get("ostrel::realtimex")->debug("not a child");
  get("ostrel::voice::gemini")->error("silenced");
  EXPECT_EQ(cap.lines(), (std::vector<std::string>{"WARN ostrel::boot: boot warn", "DEBUG ostrel::realtime: rt debug",
                                                   "DEBUG ostrel::realtime::sub: sub debug"}));
  EXPECT_FALSE(set_filter("ostrel::boot=loud")) << "an unknown level does not parse";
  EXPECT_TRUE(set_filter("info"));
}

TEST(ConsoleLog, LevelWordsAreUpperCase) {
  struct Case {
    spdlog::level::level_enum level;
    const char* shown;
  } cases[] = {{spdlog::level::trace, "TRACE"}, {spdlog::level::debug, "DEBUG"}, {spdlog::level::info, " INFO"},
               {spdlog::level::warn, " WARN"},  {spdlog::level::err, "ERROR"}};
  auto f = console_formatter();
  for (const auto& c : cases) {
    spdlog::details::log_msg msg("ostrel::boot", c.level, "started");
    spdlog::memory_buf_t out;
    f->format(msg, out);
    std::string line(out.data(), out.size());
    EXPECT_TRUE(line.ends_with(std::string("Z ") + c.shown + " ostrel::boot: started\n")) << line;
  }
}

// Whatever a line quotes (a timer label, a tool's summary, a window title, a file name), it reaches the console
// and every other sink once: masked, and with no control character that a terminal would act on.
TEST(LogLine, QuotedOutsideTextIsCleanedAndMasked) {
  secrets::add("sk-log-line-key-4711");
  ASSERT_TRUE(set_filter("info"));
  Capture cap;
  struct Case {
    const char* target;
    std::string message;
    std::string shown;
  } cases[] = {
      {"ostrel::actuator::timing", "alert fired id=3: Tea\x1b[2J\x1b]0;owned\x07",
       "alert fired id=3: Tea[2J]0;owned"},
      {"ostrel::realtime", "tool time.list ok in 0ms \u2014 1 timer: Tea\x1b[2J\x1b]0;owned\x07 (9m left)",
       "tool time.list ok in 0ms \u2014 1 timer: Tea[2J]0;owned (9m left)"},
      {"ostrel::perception", "foreground: Inbox\xC2\x9B" "2J \xE2\x80\x94 Mail",
       "foreground: Inbox2J \xE2\x80\x94 Mail"},
      {"ostrel::files", "renamed report\r.txt\x7F", "renamed report.txt"},
      // A line is one record: a line feed shows as an escape, so quoted text cannot forge a record; tabs stay.
      {"ostrel::realtime", "reply: first\r\nsecond\tcolumn", "reply: first\\nsecond\tcolumn"},
      {"ostrel::actuator::timing", "timer set: lf\n2026-01-01T00:00:00.000000Z  INFO ostrel::security: FORGED LINE",
       "timer set: lf\\n2026-01-01T00:00:00.000000Z  INFO ostrel::security: FORGED LINE"},
      // So do the line and paragraph separators, which some viewers break lines at.
      {"ostrel::actuator::timing", "timer set: ls\u20282026-01-01 INFO FORGED\u2029 PS \u2027\u202A",
       "timer set: ls\\u20282026-01-01 INFO FORGED\\u2029 PS \u2027\u202A"},
      // A key with a bell inside is still the key once the bell is gone.
      {"ostrel::agent", "401: key sk-log-line-\x07key-4711 rejected", "401: key <redacted-key> rejected"},
  };
  for (const auto& c : cases) {
    cap.clear();
    get(c.target)->info("{}", c.message);
    EXPECT_EQ(cap.lines(), std::vector<std::string>{std::string("INFO ") + c.target + ": " + c.shown});
  }
}

}  // namespace
}  // namespace ostrel::log
