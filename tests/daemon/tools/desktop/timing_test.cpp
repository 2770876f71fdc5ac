#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/overlay_windows.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/tools/desktop/timing.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace ostrel::actuator::timing {
namespace {

using tools::Json;
using testing::eventually;

// 2026-12-15T00:00:00Z.
constexpr std::int64_t kStartMs = 1797292800000;

tools::ToolSpec timing_spec(std::string name) {
  tools::ToolSpec spec;
  spec.name = std::move(name);
  return spec;
}

class TimingTools : public testing::SimTest {
 protected:
  TimingTools() {
    kit::set_clock(clock);
    reset_for_tests();
  }
  ~TimingTools() override {
    cancel_all();
    EXPECT_TRUE(eventually([] { return in_flight() == 0; })) << "every entry task ended";
    kit::set_clock(nullptr);
    TIMER_HUD.reset_for_tests();
  }
  void cancel_all() {
    auto listed = run(lister, Json::object());
    for (const auto& row : listed->data["timers"]) (void)run(canceller, {{"id", row["id"]}});
    // Entries in their notice phase end once the clock passes their 6 s.
    clock->advance(std::chrono::milliseconds(kNoticeMs));
  }
  tools::ToolResult run(tools::Tool& t, const Json& params) { return kit::run_sync(t.call(params, ctx)); }
  tools::ToolOutput ok(tools::Tool& t, const Json& params) {
    auto r = run(t, params);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : tools::ToolOutput{};
  }
  // Lets every armed entry see the clock move by `ms`.
  void advance(std::int64_t ms) {
    ASSERT_TRUE(eventually([&] { return clock->sleepers() >= armed; }));
    clock->advance(std::chrono::milliseconds(ms));
  }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(kStartMs);
  std::size_t armed = 0;
  TimerTool timer{timing_spec("time.timer")};
  RemindTool remind{timing_spec("time.remind")};
  ListTool lister{timing_spec("time.list")};
  CancelTool canceller{timing_spec("time.cancel")};
  tools::ToolContext ctx;
};

TEST_F(TimingTools, SecondsAndTextRules) {
  struct Case {
    Json params;
    std::string error;
  };
  const Case cases[] = {
      {{{"seconds", 0}}, "bad params: seconds must be >= 1"},
      {{{"seconds", -5}}, "bad params: seconds must be >= 1"},
      {{{"seconds", 86401}}, "bad params: seconds must be <= 86400 (24 h)"},
      {{{"seconds", 30.0}}, "bad params: seconds must be an integer"},
      {{{"seconds", 30.5}}, "bad params: seconds must be an integer"},
      {{{"seconds", "30"}}, "bad params: seconds must be an integer"},
      {{{"seconds", 18446744073709551615ull}}, "bad params: seconds must be an integer"},
      {Json::object(), "bad params: seconds must be an integer"},
  };
  for (const auto& c : cases) {
    auto r = run(timer, c.params);
    ASSERT_FALSE(r) << c.params;
    EXPECT_EQ(r.error().text(), c.error) << c.params;
  }
  EXPECT_EQ(run(remind, {{"seconds", 5}}).error().text(), "bad params: time.remind requires text");
  EXPECT_EQ(run(remind, {{"text", 5}, {"seconds", 0}}).error().text(), "bad params: time.remind requires text");
  EXPECT_EQ(run(remind, {{"text", "  \t"}, {"seconds", 0}}).error().text(), "bad params: time.remind text is empty");
  EXPECT_EQ(run(remind, {{"text", "x"}, {"seconds", 0}}).error().text(), "bad params: seconds must be >= 1");
  EXPECT_EQ(ok(lister, Json::object()).summary, "No timers or reminders pending.") << "nothing was scheduled";
}

TEST_F(TimingTools, IdsLabelsAndResults) {
  auto first = ok(timer, {{"seconds", 86400}, {"label", "   "}});
  EXPECT_EQ(first.summary, "Timer running for 86400s (id 1).");
  EXPECT_EQ(first.data, (Json{{"fire_at_utc", "2026-12-16T00:00:00Z"}, {"id", 1}, {"label", "Timer done"}, {"seconds", 86400}}));
  EXPECT_EQ(ok(timer, {{"seconds", 5}, {"label", 42}}).data["label"], "Timer done");
  auto r = ok(remind, {{"text", "  call mom  "}, {"seconds", 600}});
  EXPECT_EQ(r.summary, "Reminder set for 600s from now (id 3).");
  EXPECT_EQ(r.data, (Json{{"fire_at_utc", "2026-12-15T00:10:00Z"}, {"id", 3}, {"seconds", 600}, {"text", "call mom"}}));
}

TEST_F(TimingTools, ListOrderAndRemainingTexts) {
  for (auto [s, label] : std::vector<std::pair<int, std::string>>{
           {3661, "d"}, {125, "b"}, {3600, "c"}, {40, "a"}, {7200, "e"}})
    ok(timer, {{"seconds", s}, {"label", label}});
  ok(remind, {{"text", "stretch"}, {"seconds", 120}});
  auto listed = ok(lister, Json::object());
  EXPECT_EQ(listed.summary,
            "6 pending: timer#4 (a, 40s left), remind#6 (stretch, 2m left), timer#2 (b, 2m 5s left), +3 more.");
  ASSERT_EQ(listed.data["count"], 6);
  std::vector<std::uint64_t> ids;
  for (const auto& row : listed.data["timers"]) ids.push_back(row["id"]);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{4, 6, 2, 3, 1, 5}));
  EXPECT_EQ(listed.data["timers"][0],
            (Json{{"fires_at_utc", "2026-12-15T00:00:40Z"}, {"fires_in_seconds", 40}, {"id", 4}, {"kind", "timer"}, {"label", "a"}}));

  for (auto [d, text] : std::vector<std::pair<std::int64_t, std::string>>{
           {3600, "1h left"}, {3661, "1h 1m left"}, {125, "2m 5s left"}, {120, "2m left"}, {59, "59s left"},
           {0, "0s left"}, {-3, "0s left"}, {7199, "1h 59m left"}})
    EXPECT_EQ(remaining_text(d), text) << d;
}

TEST_F(TimingTools, CancelByIdAndLabel) {
  ok(timer, {{"seconds", 100}, {"label", "Tea break"}});   // 1
  ok(timer, {{"seconds", 100}, {"label", "green tea"}});   // 2
  ok(timer, {{"seconds", 100}, {"label", "caf\xC3\xA9"}}); // 3
  ok(timer, {{"seconds", 100}, {"label", "pasta"}});       // 4
  EXPECT_EQ(run(canceller, {{"id", "4"}}).error().text(), "bad params: time.cancel requires id or label");
  EXPECT_EQ(run(canceller, {{"id", -1}, {"label", " "}}).error().text(), "bad params: time.cancel requires id or label");
  auto none = ok(canceller, {{"id", 99}});
  EXPECT_EQ(none.summary, "No matching timers found.");
  EXPECT_EQ(none.data, (Json{{"cancelled_ids", Json::array()}, {"count", 0}}));
  // Only ASCII letters fold: É does not find é.
  EXPECT_EQ(ok(canceller, {{"label", "CAF\xC3\x89"}}).data["count"], 0);
  auto both = ok(canceller, {{"id", 1}, {"label", "TEA"}});
  EXPECT_EQ(both.summary, "Cancelled 2 timer(s).");
  EXPECT_EQ(both.data, (Json{{"cancelled_ids", {1, 2}}, {"count", 2}}));
  EXPECT_EQ(ok(lister, Json::object()).data["count"], 2);
  EXPECT_TRUE(eventually([] { return in_flight() == 2; })) << "cancelled tasks end at once without firing";
}

TEST_F(TimingTools, FiredAlertPrintsRingsAndShowsTheNoticeForSixSeconds) {
  testing::IndicatorWindow indicator(*desktop);
  TIMER_HUD.set(std::make_shared<hud::IndicatorHandle>(indicator.handle()));
  ok(remind, {{"text", "call \x1b[2Jmom\x07"}, {"seconds", 2}});
  armed = 1;
  ::testing::internal::CaptureStdout();
  advance(2000);
  ASSERT_TRUE(eventually([&] { return indicator.states().size() == 1; }));
  EXPECT_EQ(indicator.states()[0], hud::HudState::notice("Reminder: call \x1b[2Jmom\x07"));
  EXPECT_EQ(ok(lister, Json::object()).data["count"], 0) << "a fired entry leaves the list";
  EXPECT_EQ(in_flight(), 1u) << "but counts until its notice is over";
  advance(kNoticeMs - 1);
  EXPECT_EQ(indicator.states().size(), 1u);
  advance(1);
  ASSERT_TRUE(eventually([&] { return indicator.states().size() == 2; }));
  EXPECT_EQ(indicator.states()[1], hud::HudState::idle());
  EXPECT_TRUE(eventually([] { return in_flight() == 0; }));
  // The console line keeps its own line feeds and bell; the text's control characters are gone.
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n[Ostrel] Reminder: call [2Jmom\n\a");
}

TEST_F(TimingTools, WithoutTheIndicatorTheConsoleStillRings) {
  ok(timer, {{"seconds", 1}, {"label", "tea"}});
  armed = 1;
  ::testing::internal::CaptureStdout();
  advance(1000);
  EXPECT_TRUE(eventually([] { return in_flight() == 0; })) << "no notice to hold";
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "\n[Ostrel] tea\n\a");
}

TEST_F(TimingTools, SixtyFourInFlightAtMost) {
  testing::IndicatorWindow indicator(*desktop);
  TIMER_HUD.set(std::make_shared<hud::IndicatorHandle>(indicator.handle()));
  ok(timer, {{"seconds", 1}});
  for (int i = 1; i < 64; ++i) ok(timer, {{"seconds", 1000}});
  auto refused = run(remind, {{"text", "one more"}, {"seconds", 5}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "external error: Too many reminders/timers in flight (64); cancel some first.");
  // The first fires; in its notice it still holds its place.
  armed = 64;
  ::testing::internal::CaptureStdout();
  advance(1000);
  ASSERT_TRUE(eventually([&] { return indicator.states().size() == 1; }));
  (void)::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(run(timer, {{"seconds", 5}}));
  EXPECT_EQ(ok(lister, Json::object()).data["count"], 63);
  advance(kNoticeMs);
  ASSERT_TRUE(eventually([] { return in_flight() == 63; }));
  EXPECT_EQ(ok(timer, {{"seconds", 5}}).data["id"], 65) << "the refused calls took no id";
}

TEST_F(TimingTools, AListTooLongForTheEnvelopeKeepsTheSoonest) {
  for (int i = 0; i < 40; ++i)
    ok(remind, {{"text", fmt::format("{:02} {}", i, std::string(80, 'w'))}, {"seconds", 100 + i}});
  auto all = tools::ToolRegistry::make();
  register_all(all, nullptr);
  world_model::WorldModel world;
  auto env = kit::run_sync(realtime_cog::dispatch_tool_call(all, world, "time.list", "{}"));
  ASSERT_TRUE(env.ok) << env.error;
  ASSERT_TRUE(env.data);
  EXPECT_LE(realtime_cog::json_size(*env.data), realtime_cog::kDataCap);
  EXPECT_EQ((*env.data)["count"], 40);
  const Json& rows = (*env.data)["timers"];
  ASSERT_GT(rows.size(), 10u);
  for (std::size_t i = 0; i + 1 < rows.size(); ++i) EXPECT_EQ(rows[i]["id"], i + 1);
  EXPECT_EQ(rows.back()["_truncated"], 40 - (rows.size() - 1));
}

TEST(TimingFormat, UtcAndConsoleText) {
  EXPECT_EQ(format_utc(116444736000000000ULL), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_utc(116444736000000000ULL + 17972928000000000ULL + 9999999), "2026-12-15T00:00:00Z");
  EXPECT_EQ(console_text("a\tb\r\nc\xC2\x85" "d\x7F" "\xC3\xA9"), "a\tb\\ncd\xC3\xA9");
}

}  // namespace
}  // namespace ostrel::actuator::timing
