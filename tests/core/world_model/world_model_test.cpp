#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <future>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/world_model/world_model.hpp"
#include "tests/support/recording_store.hpp"

namespace ostrel::world_model {
namespace {

constexpr std::int64_t kNow = 1'700'000'000'000;

class WorldModelTest : public ::testing::Test {
 protected:
  WorldModelTest() {
    kit::set_clock(clock);
    log::set_filter("info,ostrel::perf::world=debug");
  }
  ~WorldModelTest() override {
    log::set_filter("info");
    kit::set_clock(nullptr);
  }
  // Waits until `n` detached store writes have finished, which each one reports with its last log line.
  void settle(std::size_t n) {
    for (int i = 0; i < 2000; ++i) {
      std::size_t done = 0;
      for (const auto& l : cap.lines()) done += l.find("world_persist_us=") != std::string::npos || l.find("write failed") != std::string::npos;
      if (done >= n) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    FAIL() << "store writes did not finish";
  }
  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>(kNow);
  log::Capture cap;
};

ForegroundWindow fg_at(std::uint64_t set_at, std::string name = "code.exe") {
  return ForegroundWindow{std::move(name), 7, ForegroundKind::App, set_at};
}

TEST_F(WorldModelTest, TimedPartsExpireAtTheirAge) {
  struct Case {
    const char* name;
    std::uint64_t ttl;
    std::int64_t now;
    std::uint64_t set_at;
    bool kept;
  };
  const Case cases[] = {
      {"just younger than ttl", 30000, kNow, kNow - 29999, true},
      {"exactly ttl old", 30000, kNow, kNow - 30000, false},
      {"ttl 0 keeps an hour-old part", 0, kNow, kNow - 3'600'000, true},
      {"ttl 0 keeps a zero stamp", 0, kNow, 0, true},
      {"zero stamp expires with a ttl", 30000, kNow, 0, false},
      {"future stamp is fresh", 30000, kNow, kNow + 100'000, true},
      {"clock before 1970 keeps everything", 30000, -5, 0, true},
  };
  for (const auto& c : cases) {
    WorldModel wm(c.ttl);
    clock->set_now_ms(c.now);
    set_foreground(wm, fg_at(c.set_at));
    set_last_action(wm, LastAction{"x", nullptr, nullptr, "", c.set_at});
    auto s = snapshot(wm);
    EXPECT_EQ(s.foreground.has_value(), c.kept) << c.name;
    EXPECT_EQ(s.last_action.has_value(), c.kept) << c.name;
  }
}

TEST_F(WorldModelTest, ExpiryHidesButKeepsTheLiveValueAndTabsNeverExpire) {
  WorldModel wm(30000);
  set_foreground(wm, fg_at(kNow));
  set_tabs(wm, {TabInfo{"1", "t", "u", true}});
  clock->advance(std::chrono::hours(5));
  auto s = snapshot(wm);
  EXPECT_FALSE(s.foreground);
  ASSERT_EQ(s.tabs.size(), 1u);
  // A future stamp is still held: once the clock is set back, the old value is there again.
  clock->set_now_ms(kNow + 1);
  EXPECT_TRUE(snapshot(wm).foreground);
}

TEST_F(WorldModelTest, SetTabsKeepsTheFirstTwentyFive) {
  WorldModel wm;
  for (std::size_t n : {30u, 25u, 3u, 0u}) {
    std::vector<TabInfo> tabs;
    for (std::size_t i = 0; i < n; ++i) tabs.push_back(TabInfo{std::to_string(i), "t", "u", false});
    set_tabs(wm, tabs);
    auto s = snapshot(wm);
    ASSERT_EQ(s.tabs.size(), std::min<std::size_t>(n, 25)) << n;
    for (std::size_t i = 0; i < s.tabs.size(); ++i) EXPECT_EQ(s.tabs[i].tab_id, std::to_string(i));
  }
}

TEST_F(WorldModelTest, CopiesShareOneStateAndStoreHandleFollowsAttach) {
  WorldModel wm;
  WorldModel copy = wm;
  EXPECT_FALSE(store_handle(copy));
  auto store = std::make_shared<testing::RecordingStore>();
  attach_store(wm, store);
  EXPECT_EQ(store_handle(copy), store);
  set_foreground(copy, fg_at(kNow));
  EXPECT_TRUE(snapshot(wm).foreground);
  settle(1);
}

TEST_F(WorldModelTest, EveryWriteStoresOneSnapshotRowWithTheFilteredView) {
  WorldModel wm(30000);
  auto store = std::make_shared<testing::RecordingStore>();
  attach_store(wm, store);
  set_foreground(wm, fg_at(kNow - 40000));  // already expired when stored
  set_foreground(wm, fg_at(kNow));
  set_foreground(wm, fg_at(kNow));  // the same window again still records
  set_tabs(wm, {});
  settle(4);
  auto saved = store->snapshots();
  ASSERT_EQ(saved.size(), 4u);
  std::size_t without_foreground = 0;
  for (const auto& s : saved) {
    EXPECT_EQ(s.taken_ms, kNow);
    if (!s.snapshot.foreground) ++without_foreground;
  }
  // Rows may land in any order; only the write of the expired window carries no foreground.
  EXPECT_EQ(without_foreground, 1u);
}

TEST_F(WorldModelTest, WithoutAStoreNothingIsRecorded) {
  WorldModel wm;
  set_foreground(wm, fg_at(kNow));
  record_trace_run(wm, "hello", "{}", kNow);
  EXPECT_TRUE(cap.lines().empty());
}

TEST_F(WorldModelTest, TraceRunsAreStoredWithTheirArguments) {
  WorldModel wm;
  auto store = std::make_shared<testing::RecordingStore>();
  attach_store(wm, store);
  record_trace_run(wm, "open notepad", R"({"turn":1})", 1234);
  settle(1);
  auto runs = store->trace_runs();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].transcript, "open notepad");
  EXPECT_EQ(runs[0].payload, R"({"turn":1})");
  EXPECT_EQ(runs[0].started_ms, 1234);
}

TEST_F(WorldModelTest, FailedWritesLogOneWarningEachAndLeaveTheStateAlone) {
  WorldModel wm;
  attach_store(wm, std::make_shared<testing::RecordingStore>("disk full"));
  auto store = std::static_pointer_cast<testing::RecordingStore>(store_handle(wm));
  set_foreground(wm, fg_at(kNow));
  record_trace_run(wm, "t", "{}", 1);
  settle(2);
  auto lines = cap.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN ostrel::world_model: snapshot write failed: disk full"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "WARN ostrel::world_model: trace write failed: disk full"), 1);
  EXPECT_TRUE(snapshot(wm).foreground);
}

TEST_F(WorldModelTest, RetentionRunsAtOnceThenEveryMinuteAndSurvivesFailures) {
  WorldModel wm;
  auto failing = std::make_shared<testing::RecordingStore>("locked");
  attach_store(wm, failing);
  // Spawned with a stop signal: the task never ends by itself and sleeps on the manual clock.
  boost::asio::cancellation_signal stop;
  std::promise<void> ended;
  // On a strand of its own, so that the stop signal is emitted there and never beside the task.
  auto strand = kit::runtime().task_executor();
  boost::asio::co_spawn(strand, run_retention(wm, std::chrono::seconds(3600)),
                        boost::asio::bind_cancellation_slot(stop.slot(), [&](std::exception_ptr) { ended.set_value(); }));
  ASSERT_TRUE(failing->wait_for_calls(1));
  // Switch to a working store; the next tick picks it up through the world model.
  auto store = std::make_shared<testing::RecordingStore>();
  attach_store(wm, store);
  for (int i = 0; i < 1000 && clock->sleepers() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  clock->advance(std::chrono::seconds(60));
  ASSERT_TRUE(store->wait_for_calls(1));
  EXPECT_EQ(store->retention_cutoffs(), (std::vector<std::int64_t>{kNow + 60'000 - 3'600'000}));
  EXPECT_TRUE(cap.contains("WARN ostrel::world_model: pruner failed: locked"));
  boost::asio::post(strand, [&] { stop.emit(boost::asio::cancellation_type::all); });
  ended.get_future().wait();
}

}  // namespace
}  // namespace ostrel::world_model
