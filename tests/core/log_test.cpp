#include <gtest/gtest.h>

#include "core/log.hpp"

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

}  // namespace
}  // namespace ostrel::log
