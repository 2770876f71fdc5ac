// The tab listener's loop on the manual clock with a scripted poll, and its poll against a scripted DevTools peer.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "core/kit/clock.hpp"
#include "tests/support/devtools_peer.hpp"
#include "tests/support/eventually.hpp"
#include "daemon/tools/browser/browser.hpp"
#include "daemon/tools/browser/browser_listener.hpp"

namespace ostrel::actuator::browser_listener {
namespace {

using namespace std::chrono_literals;
using world_model::TabInfo;
using Polled = std::expected<std::vector<TabInfo>, std::string>;

// A poll that answers from a script the test fills, and records when it was asked.
struct ScriptedBrowser {
  std::mutex mu;
  std::deque<Polled> answers;
  std::vector<std::int64_t> asked_at;
  int invalidated = 0;
  std::chrono::milliseconds slow{0};  // manual time one poll takes
};

class TabListenerLoop : public ::testing::Test {
 protected:
  TabListenerLoop() { kit::set_clock(clock); }
  ~TabListenerLoop() override {
    stop->store(true);
    // Wake whatever the loop sleeps on so that it sees the stop.
    ostrel::testing::eventually([&] {
      clock->advance(5s);
      return done->load();
    });
    kit::set_clock(nullptr);
  }

  void start() {
    auto b = browser;
    testing::Hooks hooks{
        [b, c = clock]() -> kit::Task<Polled> {
          std::lock_guard lock(b->mu);
          b->asked_at.push_back(c->steady_ms());
          if (b->slow.count() > 0) c->advance(std::exchange(b->slow, 0ms));
          if (b->answers.empty()) co_return std::unexpected(std::string("script ended"));
          auto a = std::move(b->answers.front());
          b->answers.pop_front();
          co_return a;
        },
        [b]() -> kit::Task<void> {
          std::lock_guard lock(b->mu);
          ++b->invalidated;
          co_return;
        },
        stop};
    kit::spawn([](world_model::WorldModel w, testing::Hooks h, std::shared_ptr<std::atomic<bool>> done)
                   -> kit::Task<void> {
      co_await testing::run_with(std::move(w), std::move(h));
      done->store(true);
    }(world, std::move(hooks), done));
  }
  void answer(Polled p) {
    std::lock_guard lock(browser->mu);
    browser->answers.push_back(std::move(p));
  }
  void fail(int n) {
    for (int i = 0; i < n; ++i) answer(std::unexpected(std::string("external error: no chrome")));
  }
  // Waits until the loop, done with its round, sleeps for exactly `ms`.
  void sleeping(std::chrono::milliseconds ms) {
    ASSERT_TRUE(ostrel::testing::eventually([&] { return clock->has_sleeper(ms); })) << "no wait of " << ms.count();
  }
  void pass(std::chrono::milliseconds ms) {
    sleeping(ms);
    clock->advance(ms);
  }
  std::size_t polls() {
    std::lock_guard lock(browser->mu);
    return browser->asked_at.size();
  }
  int invalidated() {
    std::lock_guard lock(browser->mu);
    return browser->invalidated;
  }
  std::vector<TabInfo> tabs() const { return world_model::snapshot(world).tabs; }

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  std::shared_ptr<ScriptedBrowser> browser = std::make_shared<ScriptedBrowser>();
  std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  world_model::WorldModel world{0};
};

const std::vector<TabInfo> kTwo = {{"A", "Alpha", "https://a.test/", true}, {"B", "Beta", "https://b.test/", false}};

TEST_F(TabListenerLoop, HandsOverOnlyChanges) {
  answer(kTwo);
  answer(kTwo);
  auto retitled = kTwo;
  retitled[1].title = "Beta 2";
  answer(retitled);
  auto switched = retitled;
  switched[0].active = false;
  switched[1].active = true;
  answer(switched);
  start();

  sleeping(100ms);
  EXPECT_EQ(tabs(), kTwo);
  // A list the loop has already handed over is not written again: the test's own list stays.
  const std::vector<TabInfo> mine = {{"X", "mine", "", false}};
  world_model::set_tabs(world, mine);
  clock->advance(100ms);
  sleeping(100ms);
  EXPECT_EQ(polls(), 2u);
  EXPECT_EQ(tabs(), mine);
  pass(100ms);
  sleeping(100ms);
  EXPECT_EQ(tabs(), retitled) << "a title change is a change";
  pass(100ms);
  sleeping(100ms);
  EXPECT_EQ(tabs(), switched) << "so is the active flag";
}

TEST_F(TabListenerLoop, BacksOffEmptiesTheTabsAndClearsTheCacheOncePerStreak) {
  answer(kTwo);
  fail(6);
  answer(kTwo);
  fail(5);
  start();
  sleeping(100ms);
  ASSERT_EQ(tabs(), kTwo);
  clock->advance(100ms);

  // The first streak: six pauses, the cache cleared once at the fifth failure, the tabs emptied after the first
  // pause; the late tick after each pause polls at once.
  const std::chrono::milliseconds streak[] = {200ms, 400ms, 800ms, 1600ms, 3200ms, 5000ms};
  for (std::size_t i = 0; i < std::size(streak); ++i) {
    SCOPED_TRACE(i);
    sleeping(streak[i]);
    EXPECT_EQ(polls(), i + 2);
    EXPECT_EQ(invalidated(), i >= 4 ? 1 : 0);
    EXPECT_EQ(tabs().empty(), i >= 1);
    clock->advance(streak[i]);
  }
  // Recovery hands the list over at once and resets the pause and the counter.
  sleeping(100ms);
  EXPECT_EQ(tabs(), kTwo);
  clock->advance(100ms);
  for (auto ms : {200ms, 400ms, 800ms, 1600ms}) pass(ms);
  sleeping(3200ms);
  EXPECT_EQ(invalidated(), 2) << "a new streak of five clears it again";
  EXPECT_TRUE(tabs().empty());
}

TEST_F(TabListenerLoop, ALateTickIsTakenAtOnceWithoutABurst) {
  answer(kTwo);
  answer(kTwo);
  answer(kTwo);
  answer(kTwo);
  browser->slow = 350ms;
  start();
  // The first poll took 350 ms: the next comes at once, and the one after it a full period later.
  sleeping(100ms);
  {
    std::lock_guard lock(browser->mu);
    ASSERT_EQ(browser->asked_at.size(), 2u);
    EXPECT_EQ(browser->asked_at[1] - browser->asked_at[0], 350);
  }
  pass(100ms);
  sleeping(100ms);
  {
    std::lock_guard lock(browser->mu);
    ASSERT_EQ(browser->asked_at.size(), 3u);
    EXPECT_EQ(browser->asked_at[2] - browser->asked_at[1], 100);
  }
}

TEST(TabListenerText, WritesDurationsShortly) {
  EXPECT_EQ(duration_text(200ms), "200ms");
  EXPECT_EQ(duration_text(1600ms), "1.6s");
  EXPECT_EQ(duration_text(3200ms), "3.2s");
  EXPECT_EQ(duration_text(5000ms), "5s");
}

// The real poll against a peer whose visibility answers the test chooses.
TEST(TabListenerPoll, MarksTheFirstVisibleTabActive) {
  ostrel::testing::DevToolsPeer peer;
  ostrel::testing::forget_browser_connections();
  browser::testing::set_endpoint(peer.endpoint());
  peer.set_pages({{"A", "https://a.test/", "A", false},
                  {"B", "https://b.test/", "B", true},
                  {"C", "https://c.test/", "C", true},
                  {"D", "https://d.test/", "D", std::nullopt}});
  auto first = kit::run_sync(poll());
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (std::vector<TabInfo>{{"A", "A", "https://a.test/", false},
                                          {"B", "B", "https://b.test/", true},
                                          {"C", "C", "https://c.test/", false},
                                          {"D", "D", "https://d.test/", false}}));
  std::size_t probes = 0, target_reads = 0;
  for (const auto& c : peer.commands()) {
    probes += c["method"] == "Runtime.evaluate" && c["params"]["expression"] == browser::kVisibilityProbe;
    target_reads += c["method"] == "Target.getTargetInfo";
  }
  EXPECT_EQ(probes, 2u) << "no page after the active one is probed";
  EXPECT_EQ(target_reads, 0u) << "addresses and titles come with the page list, not a round trip per tab";

  // The user switches tabs; a probe that throws leaves its page inactive.
  // The user switches tabs and one page navigates; a probe that throws leaves its page inactive.
  peer.set_pages({{"A", "https://a.test/", "A", std::nullopt},
                  {"B", "https://b.test/next", "B next", false},
                  {"C", "https://c.test/", "C", true}});
  auto second = kit::run_sync(poll());
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*second, (std::vector<TabInfo>{{"A", "A", "https://a.test/", false},
                                           {"B", "B next", "https://b.test/next", false},
                                           {"C", "C", "https://c.test/", true}}));
  ostrel::testing::forget_browser_connections();
  browser::testing::reset();
}

}  // namespace
}  // namespace ostrel::actuator::browser_listener
