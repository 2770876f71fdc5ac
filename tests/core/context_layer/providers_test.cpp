#include <gtest/gtest.h>

#include <string>

#include "core/context_layer/layer.hpp"
#include "core/context_layer/providers/clock.hpp"
#include "core/context_layer/providers/conversation.hpp"
#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"

namespace ostrel::context_layer {
namespace {

TEST(ConversationBuffer, KeepsSixteenAndRendersTheLastTwelve) {
  auto buffer = ConversationBuffer::make();
  conversation::RecentConversationProvider provider(buffer);
  for (int i = 1; i <= 17; ++i) {
    conversation::push(*buffer, i % 2 ? Speaker::User : Speaker::Assistant, "turn " + std::to_string(i));
  }
  const auto kept = buffer->last(100);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front().text, "turn 2");

  auto s = kit::run_sync(provider.gather(true));
  std::string expected;
  for (int i = 6; i <= 17; ++i) expected += std::string(i % 2 ? "user" : "you") + ": turn " + std::to_string(i) + "\n";
  EXPECT_EQ(s.body, expected);
  EXPECT_EQ(s.name, "recent_conversation");
  EXPECT_EQ(s.budget, 2048u);
  EXPECT_EQ(s.priority, 3);
  EXPECT_EQ(provider.cadence(), ContextCadence::Both);
}

TEST(ConversationBuffer, LabelsLineFeedsAndClear) {
  auto buffer = ConversationBuffer::make();
  conversation::RecentConversationProvider provider(buffer);
  conversation::push(*buffer, Speaker::System, "boot");
  conversation::push(*buffer, Speaker::User, "open\nnotepad");
  conversation::push(*buffer, Speaker::Assistant, "Notepad is open.");
  conversation::push(*buffer, Speaker::Tool, "app.open ok");
  EXPECT_EQ(kit::run_sync(provider.gather(false)).body,
            "system: boot\nuser: open\nnotepad\nyou: Notepad is open.\ntool: app.open ok\n");

  conversation::clear(*buffer);
  auto s = kit::run_sync(provider.gather(false));
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.priority, 3);

  // Cleared: the next pass has no recent_conversation section at all.
  auto layer = ContextLayer::make();
  layer->register_(std::make_shared<conversation::RecentConversationProvider>(buffer));
  EXPECT_EQ(kit::run_sync(render_sections(*layer, true, layer->turn_budget())), "");
}

TEST(ConversationBuffer, TooLongForTheBudgetIsLeftOutWhole) {
  auto buffer = ConversationBuffer::make();
  auto layer = ContextLayer::make();
  layer->register_(std::make_shared<conversation::RecentConversationProvider>(buffer));
  conversation::push(*buffer, Speaker::User, std::string(3100, 'a'));
  EXPECT_EQ(kit::run_sync(render_sections(*layer, true, layer->turn_budget())), "");
  // The session budget is larger: the same turn goes in whole.
  EXPECT_EQ(kit::run_sync(render_sections(*layer, false, layer->session_budget())),
            "### recent_conversation\nuser: " + std::string(3100, 'a') + "\n\n");
}

struct ClockCase {
  std::int64_t unix_ms;
  const char* line;
};

void PrintTo(const ClockCase& c, std::ostream* os) { *os << c.unix_ms; }

class ClockLineTest : public ::testing::TestWithParam<ClockCase> {};

TEST_P(ClockLineTest, FormatsUtcMinuteAndWeekday) {
  EXPECT_EQ(clock::clock_line(GetParam().unix_ms), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Dates, ClockLineTest,
    ::testing::Values(ClockCase{0, "now=1970-01-01 00:00 +00:00 (utc) · weekday=Thursday"},
                      // 2026-12-12 22:53:59.999 UTC: seconds are dropped, not rounded.
                      ClockCase{1797116039999, "now=2026-12-12 22:53 +00:00 (utc) · weekday=Saturday"},
                      ClockCase{1709164800000, "now=2024-02-29 00:00 +00:00 (utc) · weekday=Thursday"},
                      ClockCase{1704067199000, "now=2023-12-31 23:59 +00:00 (utc) · weekday=Sunday"},
                      ClockCase{1704672000000, "now=2024-01-08 00:00 +00:00 (utc) · weekday=Monday"}));

TEST(ClockProvider, ReadsTheInjectedClockAndComesFirst) {
  auto manual = std::make_shared<kit::ManualClock>(1797116039999);
  kit::set_clock(manual);
  auto layer = ContextLayer::make();
  layer->register_(std::make_shared<clock::ClockProvider>());
  auto buffer = ConversationBuffer::make();
  conversation::push(*buffer, Speaker::User, "hello");
  layer->register_(std::make_shared<conversation::RecentConversationProvider>(buffer));
  EXPECT_EQ(kit::run_sync(render_sections(*layer, true, layer->turn_budget())),
            "### clock\nnow=2026-12-12 22:53 +00:00 (utc) · weekday=Saturday\n### recent_conversation\nuser: hello\n\n");
  // The clock is a turn-only provider.
  EXPECT_EQ(kit::run_sync(render_sections(*layer, false, layer->session_budget())),
            "### recent_conversation\nuser: hello\n\n");
  kit::set_clock(kit::system_clock());
}

}  // namespace
}  // namespace ostrel::context_layer
