#include <gtest/gtest.h>

#include "core/log.hpp"
#include "core/log_console.hpp"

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

}  // namespace
}  // namespace ostrel::log
