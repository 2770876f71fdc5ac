#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/kit/channel.hpp"
#include "core/kit/watch.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"

namespace ostrel::kit {
namespace {

using namespace std::chrono_literals;

// Polls until `pred` holds; the work under test runs on other threads.
template <class P>
void eventually(P pred) {
  for (int i = 0; i < 2000 && !pred(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(pred());
}

TEST(Channel, DeliversEverythingHeldBeforeReportingClosed) {
  auto ch = Channel<int>::bounded(4);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ch->offer(i));
  ch->close();
  EXPECT_FALSE(ch->offer(9)) << "a closed channel takes nothing more";
  auto got = run_sync([ch]() -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await ch->recv()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(ch->finished());
}

TEST(Channel, BoundedSenderWaitsUntilReceiverMakesRoom) {
  auto ch = Channel<int>::bounded(2);
  std::atomic<int> sent{0};
  spawn([](auto ch, std::atomic<int>* sent) -> Task<void> {
    for (int i = 0; i < 5; ++i) {
      co_await ch->send(i);
      ++*sent;
    }
    ch->close();
  }(ch, &sent));
  eventually([&] { return sent.load() == 2; });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(sent.load(), 2) << "the sender must wait while the channel is full";
  EXPECT_EQ(ch->size(), 2u);
  auto got = run_sync([ch]() -> Task<std::vector<int>> {
    std::vector<int> out;
    while (auto v = co_await ch->recv()) out.push_back(*v);
    co_return out;
  }());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(Channel, SendOnClosedChannelFailsAndWaitingSenderIsReleasedByClose) {
  auto ch = Channel<int>::bounded(1);
  ASSERT_TRUE(ch->offer(1));
  std::atomic<int> result{-1};
  spawn([](auto ch, std::atomic<int>* result) -> Task<void> { *result = (co_await ch->send(2)) ? 1 : 0; }(ch, &result));
  std::this_thread::sleep_for(10ms);
  ch->close();
  eventually([&] { return result.load() != -1; });
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(ch->try_recv(), std::optional<int>(1));
  EXPECT_EQ(ch->try_recv(), std::nullopt);
}

TEST(Channel, ManyProducersLoseNothing) {
  auto ch = Channel<int>::unbounded();
  std::vector<std::jthread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([ch, p] {
      for (int i = 0; i < 1000; ++i) ch->offer(p * 1000 + i);
    });
  }
  producers.clear();
  ch->close();
  std::vector<bool> seen(4000, false);
  while (auto v = ch->try_recv()) seen[static_cast<std::size_t>(*v)] = true;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 4000);
}

TEST(Select, PollsReadyInputsInPriorityOrder) {
  auto high = Channel<std::string>::unbounded();
  auto low = Channel<std::string>::unbounded();
  low->offer("l1");
  high->offer("h1");
  low->offer("l2");
  auto order = run_sync([high, low]() -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (int i = 0; i < 3; ++i) {
      co_await wait_readable(high.get(), low.get());
      if (auto v = high->try_recv()) {
        out.push_back(*v);
      } else if (auto w = low->try_recv()) {
        out.push_back(*w);
      }
    }
    co_return out;
  }());
  EXPECT_EQ(order, (std::vector<std::string>{"h1", "l1", "l2"}));
}

TEST(Select, WakesWhenAnyInputGetsAnItemOrCloses) {
  auto a = Channel<int>::unbounded();
  auto b = Channel<int>::unbounded();
  std::atomic<bool> woke{false};
  spawn([](auto a, auto b, std::atomic<bool>* woke) -> Task<void> {
    co_await wait_readable(a.get(), b.get());
    *woke = true;
  }(a, b, &woke));
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke.load());
  b->close();
  eventually([&] { return woke.load(); });
}

TEST(Broadcast, EverySubscriberSeesItemsAndLaggardsSkipToOldestHeld) {
  auto bc = Broadcast<int>::make(3);
  auto r1 = bc->subscribe();
  bc->send(1);
  auto r2 = bc->subscribe();
  for (int i = 2; i <= 6; ++i) bc->send(i);
  std::uint64_t skipped = 0;
  std::vector<int> got1;
  while (auto v = r1->try_recv(&skipped)) got1.push_back(*v);
  EXPECT_EQ(got1, (std::vector<int>{4, 5, 6}));
  EXPECT_EQ(skipped, 3u);
  bc->close();
  std::vector<int> got2;
  run_sync([&]() -> Task<void> {
    while (auto v = co_await r2->recv()) got2.push_back(*v);
  }());
  EXPECT_EQ(got2, (std::vector<int>{4, 5, 6}));
}

TEST(Broadcast, AbandonedReceivesDoNotPileUp) {
  auto bc = Broadcast<int>::make(4);
  auto rx = bc->subscribe();
  run_sync([](auto rx) -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      auto r = co_await with_timeout(rx->recv(), 0ms);
      EXPECT_FALSE(r);
    }
  }(rx));
  EXPECT_LE(bc->waiters(), 1u) << "a long-lived broadcast must not keep every cancelled receive";
  bc->send(1);
  EXPECT_EQ(rx->try_recv(), std::optional<int>(1));
}

TEST(Oneshot, CarriesOneValue) {
  Oneshot<std::string> os;
  EXPECT_TRUE(os.send("started"));
  EXPECT_FALSE(os.send("again"));
  EXPECT_EQ(run_sync(os.recv()), std::optional<std::string>("started"));
  EXPECT_EQ(run_sync(os.recv()), std::nullopt);
}

TEST(Blocking, RunsOffTheWorkersAndReturnsTheResult) {
  auto caller = std::this_thread::get_id();
  auto [value, ran_on] = run_sync([]() -> Task<std::pair<int, std::thread::id>> {
    auto worker = std::this_thread::get_id();
    auto r = co_await blocking([] { return std::make_pair(42, std::this_thread::get_id()); });
    EXPECT_NE(r.second, worker);
    co_return r;
  }());
  EXPECT_EQ(value, 42);
  EXPECT_NE(ran_on, caller);
}

TEST(Blocking, ExceptionsReachTheAwaiter) {
  EXPECT_THROW(run_sync([]() -> Task<void> { co_await blocking([] { throw std::runtime_error("disk gone"); }); }()),
               std::runtime_error);
}

class ManualClockTest : public ::testing::Test {
 protected:
  void SetUp() override { set_clock(clk); }
  void TearDown() override { set_clock(nullptr); }
  std::shared_ptr<ManualClock> clk = std::make_shared<ManualClock>();
};

TEST_F(ManualClockTest, TimeoutFiresOnlyWhenTheClockPassesTheLimit) {
  auto gate = Channel<int>::unbounded();
  std::atomic<int> outcome{-1};
  spawn([](auto gate, std::atomic<int>* outcome) -> Task<void> {
    auto r = co_await with_timeout(gate->recv(), 5000ms);
    *outcome = r ? 1 : 0;
  }(gate, &outcome));
  eventually([&] { return clk->sleepers() == 1; });
  clk->advance(4999ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome.load(), -1);
  clk->advance(1ms);
  eventually([&] { return outcome.load() != -1; });
  EXPECT_EQ(outcome.load(), 0);
  // The cancelled receive consumed nothing.
  gate->offer(7);
  EXPECT_EQ(gate->try_recv(), std::optional<int>(7));
}

// While a hold lasts the limit stands still; the time before it counts, and what was left runs after it.
TEST_F(ManualClockTest, AHeldTimeLimitStandsStillAndGoesOnWithWhatWasLeft) {
  auto gate = Channel<int>::unbounded();
  auto release = Channel<int>::unbounded();
  auto limit = std::make_shared<TimeLimit>(5000ms);
  clk->advance(2000ms);
  std::atomic<bool> holding{false};
  std::atomic<int> outcome{-1};
  spawn([](auto gate, auto release, auto limit, std::atomic<bool>* holding, std::atomic<int>* outcome) -> Task<void> {
    auto op = [](auto gate, auto release, auto limit, std::atomic<bool>* holding) -> Task<int> {
      {
        auto hold = limit->hold();
        *holding = true;
        (void)co_await release->recv();
      }
      (void)co_await gate->recv();
      co_return 1;
    };
    auto r = co_await within(op(gate, release, limit, holding), limit);
    *outcome = r ? 1 : 0;
  }(gate, release, limit, &holding, &outcome));
  eventually([&] { return holding.load(); });
  clk->advance(60'000ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome.load(), -1) << "a minute held is not counted";
  EXPECT_EQ(clk->sleepers(), 0u);
  release->offer(1);
  eventually([&] { return clk->sleepers() == 1; });
  clk->advance(2999ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome.load(), -1);
  clk->advance(1ms);
  eventually([&] { return outcome.load() != -1; });
  EXPECT_EQ(outcome.load(), 0);
}

// A cut limit goes off at once, as if its time had run out, without the clock moving: while the call runs,
// after a hold ends (the hold's box sees the cut at once), in a race begun after the cut, and through a stop
// switch tied before or after its stop; never once the call's effect is under way.
TEST_F(ManualClockTest, ACutTimeLimitGoesOffAtOnceUnlessSettled) {
  enum class When { Running, Held, Before, SwitchBefore, SwitchAfter, Settled };
  struct Case {
    const char* name;
    When when;
    int outcome;  // 0: cut off, 1: the operation's own answer
  };
  const Case cases[] = {
      {"running", When::Running, 0},
      {"held", When::Held, 0},
      {"cut before its race", When::Before, 0},
      {"a switch stopped while the call runs", When::SwitchBefore, 0},
      {"a switch stopped before the limit is tied", When::SwitchAfter, 0},
      {"settled", When::Settled, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto gate = Channel<int>::unbounded();
    auto release = Channel<int>::unbounded();
    auto limit = std::make_shared<TimeLimit>(5000ms);
    auto stop = std::make_shared<StopSwitch>();
    if (c.when == When::SwitchBefore) stop->tie(limit);
    if (c.when == When::SwitchAfter) {
      stop->stop();
      stop->tie(limit);
    }
    if (c.when == When::Before) limit->cut();
    std::atomic<bool> waiting{false};
    std::atomic<int> outcome{-1};
    const bool hold = c.when == When::Held;
    const bool settle = c.when == When::Settled;
    spawn([](auto gate, auto release, auto limit, bool hold, bool settle, std::atomic<bool>* waiting,
             std::atomic<int>* outcome) -> Task<void> {
      auto op = [](auto gate, auto release, auto limit, bool hold, bool settle, std::atomic<bool>* waiting) -> Task<int> {
        if (settle) limit->settle();
        if (hold) {
          auto held = limit->hold();
          *waiting = true;
          (void)co_await release->recv();
        }
        *waiting = true;
        (void)co_await gate->recv();
        co_return 1;
      };
      auto r = co_await within(op(gate, release, limit, hold, settle, waiting), limit);
      *outcome = r ? 1 : 0;
    }(gate, release, limit, hold, settle, &waiting, &outcome));
    eventually([&] { return waiting.load(); });
    if (c.when == When::Running || c.when == When::Held || c.when == When::Settled) limit->cut();
    if (c.when == When::SwitchBefore) stop->stop();
    if (hold) {
      EXPECT_TRUE(limit->cut_flag()->load()) << "the box closes";
      std::this_thread::sleep_for(10ms);
      EXPECT_EQ(outcome.load(), -1) << "not while the hold lasts";
      release->offer(1);
    }
    if (settle) {
      std::this_thread::sleep_for(10ms);
      EXPECT_EQ(outcome.load(), -1);
      gate->offer(1);
    }
    eventually([&] { return outcome.load() != -1; });
    EXPECT_EQ(outcome.load(), c.outcome);
    EXPECT_EQ(limit->was_cut(), !settle);
  }
}

TEST_F(ManualClockTest, OperationThatFinishesFirstWinsAndCancelsTheSleep) {
  auto r = run_sync(with_timeout([]() -> Task<int> { co_return 5; }(), 1000ms));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 5);
  eventually([&] { return clk->sleepers() == 0; });
}

TEST_F(ManualClockTest, OperationErrorReachesTheCallerWithoutWaitingOutTheLimit) {
  EXPECT_THROW(run_sync(with_timeout([]() -> Task<int> { throw std::runtime_error("broken"); }(), 5000ms)),
               std::runtime_error);
  eventually([&] { return clk->sleepers() == 0; });
}

TEST_F(ManualClockTest, CancellingTheCallerCancelsTheOperation) {
  auto gate = Channel<int>::unbounded();
  std::atomic<int> outcome{-1};
  // The outer limit runs out first; the inner operation must see the cancellation and end.
  spawn([](auto gate, std::atomic<int>* outcome) -> Task<void> {
    bool aborted = false;
    auto outer = co_await with_timeout(
        [](auto gate, bool* aborted) -> Task<void> {
          try {
            (void)co_await with_timeout(gate->recv(), 60'000ms);
          } catch (const boost::system::system_error& e) {
            *aborted = e.code() == asio::error::operation_aborted;
            throw;
          }
        }(gate, &aborted),
        10ms);
    *outcome = !outer && aborted ? 1 : 0;
  }(gate, &outcome));
  eventually([&] { return clk->sleepers() == 2; });
  clk->advance(10ms);
  eventually([&] { return outcome.load() != -1; });
  EXPECT_EQ(outcome.load(), 1);
  eventually([&] { return clk->sleepers() == 0; });
}

TEST_F(ManualClockTest, TimeoutAbandonsBlockingWorkWithoutWaitingForIt) {
  std::atomic<bool> release{false};
  std::atomic<bool> finished{false};
  std::atomic<int> outcome{-1};
  spawn([](std::atomic<bool>* release, std::atomic<bool>* finished, std::atomic<int>* outcome) -> Task<void> {
    auto r = co_await with_timeout(blocking([release, finished] {
                                     while (!*release) std::this_thread::sleep_for(1ms);
                                     *finished = true;
                                     return 1;
                                   }),
                                   100ms);
    *outcome = r ? 1 : 0;
  }(&release, &finished, &outcome));
  eventually([&] { return clk->sleepers() == 1; });
  clk->advance(100ms);
  eventually([&] { return outcome.load() != -1; });
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_FALSE(finished.load()) << "the caller must not wait for the abandoned job";
  release = true;
  eventually([&] { return finished.load(); });
}

// Work on a strand of its own that only the cut ends: it is never cancelled, and the call returns once it ended.
TEST_F(ManualClockTest, CutAfterEndsWorkOnlyThroughTheCut) {
  enum class Ending { Finishes, LimitPasses, CallerGivesUp };
  struct Case {
    const char* what;
    Ending ending;
    int value;  // what the work returned; -1: its gate closed
    bool cut;
  };
  const Case cases[] = {
      {"the work finishes first", Ending::Finishes, 7, false},
      {"the limit passes first", Ending::LimitPasses, -1, true},
      {"the caller gives up first", Ending::CallerGivesUp, -1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gate = Channel<int>::unbounded();
    std::atomic<int> value{-100}, cuts{0};
    std::atomic<bool> cut{false}, aborted{false}, done{false};
    spawn([](auto gate, Ending ending, std::atomic<int>* value, std::atomic<int>* cuts, std::atomic<bool>* cut,
             std::atomic<bool>* aborted, std::atomic<bool>* done) -> Task<void> {
      auto work = [](auto gate, std::atomic<bool>* aborted) -> Task<int> {
        try {
          auto v = co_await gate->recv();
          co_return v ? *v : -1;
        } catch (const boost::system::system_error&) {
          *aborted = true;
          throw;
        }
      };
      auto cutting = [=](std::chrono::milliseconds limit) {
        return cut_after(asio::co_spawn(runtime().task_executor(), work(gate, aborted), asio::use_awaitable), limit,
                         [gate, cuts] {
                           ++*cuts;
                           gate->close();
                         });
      };
      auto keep = [value, cut](CutOutcome<int> r) {
        *value = r.value;
        *cut = r.cut;
      };
      if (ending == Ending::CallerGivesUp) {
        auto outer = co_await with_timeout(
            [](auto cutting, auto keep) -> Task<void> { keep(co_await cutting(60'000ms)); }(cutting, keep), 10ms);
        (void)outer;
      } else {
        keep(co_await cutting(5000ms));
      }
      *done = true;
    }(gate, c.ending, &value, &cuts, &cut, &aborted, &done));
    switch (c.ending) {
      case Ending::Finishes:
        eventually([&] { return clk->has_sleeper(5000ms); });
        gate->offer(7);
        break;
      case Ending::LimitPasses:
        eventually([&] { return clk->has_sleeper(5000ms); });
        clk->advance(5000ms);
        break;
      case Ending::CallerGivesUp:
        eventually([&] { return clk->has_sleeper(10ms); });
        clk->advance(10ms);
        break;
    }
    eventually([&] { return done.load(); });
    EXPECT_EQ(value.load(), c.value);
    EXPECT_EQ(cut.load(), c.cut);
    EXPECT_EQ(cuts.load(), c.cut ? 1 : 0);
    EXPECT_FALSE(aborted.load()) << "the work was cancelled from the caller's strand";
    eventually([&] { return clk->sleepers() == 0; });
  }
}

// A notification as the rival: the first to come decides, and a lost operation is cancelled and consumed nothing.
TEST_F(ManualClockTest, UnlessNotifiedGivesWayToTheNotification) {
  struct Case {
    const char* what;
    bool notified_before;
    bool notify_while_waiting;
    std::optional<int> expected;
  };
  const Case cases[] = {
      {"notified before the call", true, false, std::nullopt},
      {"notified while the operation waits", false, true, std::nullopt},
      {"the operation finishes first", false, false, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto gate = Channel<int>::unbounded();
    auto stop = Notify::make();
    if (c.notified_before) stop->notify();
    std::atomic<bool> done{false};
    std::optional<int> got;
    spawn([](auto gate, auto stop, std::optional<int>* got, std::atomic<bool>* done) -> Task<void> {
      auto r = co_await unless_notified(gate->recv(), stop);
      if (r) *got = **r;
      *done = true;
    }(gate, stop, &got, &done));
    if (c.notify_while_waiting) {
      std::this_thread::sleep_for(5ms);
      stop->notify();
    } else if (!c.notified_before) {
      gate->offer(5);
    }
    eventually([&] { return done.load(); });
    EXPECT_EQ(got, c.expected);
    if (!c.expected) {
      gate->offer(9);
      EXPECT_EQ(gate->try_recv(), std::optional<int>(9)) << "the cancelled receive took an item";
    }
  }
}

TEST_F(ManualClockTest, AThreadSleepEndsOnlyWhenTheClockPassesItsDeadline) {
  std::atomic<bool> woke{false};
  std::thread sleeper([&] {
    clk->sleep_thread(5000ms);
    woke = true;
  });
  eventually([&] { return clk->has_sleeper(5000ms); });
  clk->advance(4999ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(woke.load());
  clk->advance(1ms);
  sleeper.join();
  EXPECT_TRUE(woke.load());
  EXPECT_EQ(clk->sleepers(), 0u);
}

TEST(WatchTest, ReadersSeeTheNewestValueAndTheSendersEnd) {
  auto w = Watch<int>::make(0);
  EXPECT_EQ(w->latest(), 0);
  EXPECT_TRUE(w->send(1));
  EXPECT_TRUE(w->send(2));
  EXPECT_EQ(w->latest(), 2);
  EXPECT_EQ(w->version(), 2u);
  EXPECT_TRUE(run_sync(w->changed(1)));
  std::atomic<int> outcome{-1};
  spawn([](auto w, std::atomic<int>* outcome) -> Task<void> { *outcome = co_await w->changed(2) ? 1 : 0; }(w, &outcome));
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(outcome.load(), -1);
  w->close();
  eventually([&] { return outcome.load() != -1; });
  EXPECT_EQ(outcome.load(), 0);
  EXPECT_FALSE(w->send(3));
  EXPECT_EQ(w->latest(), 2);
}

}  // namespace
}  // namespace ostrel::kit

