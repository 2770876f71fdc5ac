// Timeouts, channel waits, close and notify racing on several workers. These run on the system clock on purpose:
// the races are between the real timer, other workers and other threads, which a stepped clock would serialise.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <boost/asio/post.hpp>

#include "core/kit/channel.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"

namespace ostrel::kit {
namespace {

using namespace std::chrono_literals;

constexpr int kTasks = 4;
constexpr int kRounds = 1500;  // per task: 6,000 timed waits in all

// Runs body(0) … body(kTasks - 1) as separate tasks and returns once every one has ended.
template <class F>
void run_tasks(F body) {
  ASSERT_GE(runtime().workers(), 2u) << "the races need several workers";
  run_sync([](F body) -> Task<void> {
    auto ended = Channel<int>::unbounded();
    for (int i = 0; i < kTasks; ++i) {
      spawn([](Task<void> t, std::shared_ptr<Channel<int>> ended) -> Task<void> {
        co_await std::move(t);
        ended->offer(1);
      }(body(i), ended));
    }
    for (int i = 0; i < kTasks; ++i) co_await ended->recv();
  }(std::move(body)));
}

TEST(KitStress, TimedReceivesRaceSendersOnOtherWorkers) {
  std::atomic<int> received{0}, timed_out{0};
  run_tasks([&](int) -> Task<void> {
    auto ch = Channel<int>::unbounded();
    // The sender sleeps as long as the receiver's limit, so items and deadlines arrive together.
    spawn([](std::shared_ptr<Channel<int>> ch) -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        co_await sleep_ms(1);
        ch->offer(i);
      }
      ch->close();
    }(ch));
    for (int i = 0; i < kRounds; ++i) {
      auto r = co_await with_timeout(ch->recv(), 1ms);
      ++(r && *r ? received : timed_out);
    }
    // Nothing of the test outlives it: the sender is done once the channel is closed and drained.
    while (co_await ch->recv()) {
    }
  });
  EXPECT_EQ(received + timed_out, kTasks * kRounds);
}

TEST(KitStress, ClosingReleasesEveryWaiter) {
  std::atomic<int> released{0};
  for (int round = 0; round < 300; ++round) {
    auto empty = Channel<int>::unbounded();
    auto full = Channel<int>::bounded(1);
    full->offer(0);
    auto bc = Broadcast<int>::make(4);
    // Closed from this thread while the tasks start waiting, so close meets waits in every phase.
    std::jthread closer([&] {
      std::this_thread::yield();
      empty->close();
      full->close();
      bc->close();
    });
    run_tasks([&](int i) -> Task<void> {
      switch (i % 4) {
        case 0:
          (void)co_await with_timeout(empty->recv(), 50ms);
          break;
        case 1:
          (void)co_await with_timeout(full->send(1), 50ms);
          break;
        case 2:
          (void)co_await with_timeout(wait_readable(empty.get(), full.get()), 50ms);
          break;
        default:
          (void)co_await with_timeout(bc->subscribe()->recv(), 50ms);
      }
      ++released;
    });
  }
  EXPECT_EQ(released.load(), 300 * kTasks);
}

TEST(KitStress, NotifyFromAnotherThreadRacesTheTimeout) {
  std::atomic<int> woken{0}, timed_out{0};
  run_tasks([&](int) -> Task<void> {
    for (int i = 0; i < kRounds / 2; ++i) {
      auto n = Notify::make();
      // Notified from a thread outside the runtime at about the deadline: the notify meets the cancel handler.
      asio::post(runtime().blocking_executor(), [n] {
        auto until = std::chrono::steady_clock::now() + 1ms;
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        n->notify();
      });
      auto r = co_await with_timeout(n->wait(), 1ms);
      ++(r && *r ? woken : timed_out);
    }
  });
  EXPECT_EQ(woken + timed_out, kTasks * kRounds / 2);
}

}  // namespace
}  // namespace ostrel::kit
