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

// Outside text of any size (a model's summary, a page's text) shows as one line of bounded length: cut on a
// character boundary after masking, saying how long it was.
TEST(LogLine, LongOutsideTextIsCutAfterMasking) {
  secrets::add("sk-cut-line-key-0815");
  const std::string marker_10mb = "\u2026 [10485760 bytes in all]";
  const std::string pad(kLineLimit - 10, 'a');
  struct Case {
    const char* what;
    std::string text;
    std::string shown;
  } cases[] = {
      {"at the limit", std::string(kLineLimit, 'x'), std::string(kLineLimit, 'x')},
      {"ten megabytes", std::string(10 << 20, 'y'), std::string(kLineLimit, 'y') + marker_10mb},
      {"a character across the limit",
       std::string(kLineLimit - 1, 'z') + "\u00e9" + std::string(20, 'z'),
       std::string(kLineLimit - 1, 'z') + "\u2026 [" + std::to_string(kLineLimit + 21) + " bytes in all]"},
      {"a key across the limit", pad + "sk-cut-line-key-0815" + std::string(10, 'b'),
       pad + std::string("<redacted-key>").substr(0, 10) + "\u2026 [" + std::to_string(kLineLimit + 14) +
           " bytes in all]"},
  };
  for (const auto& c : cases) EXPECT_EQ(console_line(c.text), c.shown) << c.what;

  ASSERT_TRUE(set_filter("info"));
  Capture cap;
  get("ostrel::agent")->info("assess: {}", std::string(10 << 20, 's'));
  const auto lines = cap.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "INFO ostrel::agent: assess: " + std::string(kLineLimit - 8, 's') + "\u2026 [" +
                          std::to_string((10 << 20) + 8) + " bytes in all]");
}

}  // namespace
}  // namespace ostrel::log
