#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <functional>
#include <mutex>
#include <sstream>

#include <sys/resource.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/kit/async.hpp"
#include "core/kit/child.hpp"
#include "core/kit/error.hpp"
#include "core/kit/runtime.hpp"
#include "core/kit/slot.hpp"
#include "core/kit/timeout.hpp"
#include "core/text.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel {
namespace {

TEST(WorkerCount, OverrideOrProcessorCount) {
  {
    testing::ScopedEnv env(kit::kWorkersEnv, "3");
    EXPECT_EQ(kit::worker_count_from_env(), 3u);
    testing::ScopedEnv most(kit::kWorkersEnv, "256");
    EXPECT_EQ(kit::worker_count_from_env(), 256u);
  }
  // A count the system cannot start threads for ends the program at once, not once the threads run out.
  for (const char* bad : {"0", "-2", "two", "", "4x", "257", "100000", "18446744073709551616"}) {
    testing::ScopedEnv env(kit::kWorkersEnv, bad);
    EXPECT_EQ(kit::worker_count_from_env(), 0u) << "refused: '" << bad << "'";
  }
  testing::ScopedEnv env(kit::kWorkersEnv, nullptr);
  EXPECT_GE(kit::worker_count_from_env(), 1u);
  kit::Runtime one(0);
  EXPECT_EQ(one.workers(), 1u) << "a system that reports no processors still gets one worker";
}

TEST(Runtime, BlockingPoolStartsWhenFirstUsed) {
  kit::Runtime rt(2);
  EXPECT_FALSE(rt.blocking_pool_started()) << "a run that never blocks should not start the pool's threads";
  std::promise<int> ran;
  boost::asio::post(rt.blocking_executor(), [&] { ran.set_value(7); });
  EXPECT_EQ(ran.get_future().get(), 7);
  EXPECT_TRUE(rt.blocking_pool_started());
  kit::Runtime unused(1);
  unused.shutdown();
  boost::asio::post(unused.blocking_executor(), [] { ADD_FAILURE() << "a job after shutdown is dropped"; });
}

// The threads this process runs now, as the system counts them.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Jobs that hold their pool thread until released, so that a test can ask for a number of threads at once.
struct HeldJobs {
  std::mutex mu;
  std::condition_variable cv;
  std::size_t running = 0;
  std::size_t done = 0;
  bool released = false;

  void post(kit::Runtime& rt, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i)
      boost::asio::post(rt.blocking_executor(), [this] {
        std::unique_lock lock(mu);
        ++running;
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
        ++done;
        cv.notify_all();
      });
  }
  // Generous deadlines: a loaded machine is slow, a pool that does not grow never gets there.
  bool wait_running(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return running >= n; });
  }
  bool release_and_wait(std::size_t n) {
    std::unique_lock lock(mu);
    released = true;
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return done >= n; });
  }
};

TEST(Runtime, BlockingPoolStartsAThreadOnlyWhenNoneIsIdle) {
  const std::size_t base = process_threads();
  HeldJobs first, next, many;  // outlive the pool, whose threads may still hold them
  kit::Runtime rt(1);
  const std::size_t before = process_threads();
  first.post(rt, 1);
  ASSERT_TRUE(first.wait_running(1));
  EXPECT_EQ(rt.blocking_threads(), 1u) << "the first job starts one thread, not the whole pool";
  EXPECT_EQ(process_threads(), before + 1);

  // Each job that arrives while every thread is busy gets a thread of its own.
  next.post(rt, 3);
  EXPECT_TRUE(next.wait_running(3));
  EXPECT_EQ(rt.blocking_threads(), 4u);
  EXPECT_EQ(process_threads(), before + 4);
  EXPECT_TRUE(first.release_and_wait(1));
  EXPECT_TRUE(next.release_and_wait(3));

  many.post(rt, 20);
  EXPECT_TRUE(many.wait_running(16));
  EXPECT_EQ(rt.blocking_threads(), 16u) << "the pool stops growing at its limit";
  EXPECT_TRUE(many.release_and_wait(20)) << "jobs beyond the limit wait for a free thread";
  rt.shutdown();
  EXPECT_EQ(process_threads(), base) << "shutdown joins the pool's threads";
}

// A burst of short jobs, as the start-up hands over (settings, folders, the database), runs on the thread the
// first one started: each job that found the others busy used to start a thread of its own.
TEST(Runtime, BlockingPoolRunsABurstOfShortJobsOnTheThreadsItHas) {
  kit::Runtime rt(2);
  constexpr int kJobs = 16;
  std::atomic<int> done{0};
  std::promise<void> all_done;
  for (int i = 0; i < kJobs; ++i) {
    boost::asio::post(rt.blocking_executor(), [&] {
      if (++done == kJobs) all_done.set_value();
    });
  }
  ASSERT_EQ(all_done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
  // One thread does it; a loaded machine that holds that thread up for a moment may add one or two.
  EXPECT_LE(rt.blocking_threads(), 4u) << "the burst started a thread per job";
  rt.shutdown();
}

// Times this process's threads gave up the processor to wait, all threads together.
long waits_so_far() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_nvcsw;
}

// A task's next step on its own strand runs on the thread it runs on: waking an idle worker for it costs two
// context switches per step, which the other workers then spend asleep again.
TEST(Runtime, TaskStepsOnItsOwnStrandStayOnItsThread) {
  using kit::Task;
  constexpr int kSteps = 1000;
  struct Case {
    const char* what;
    std::function<Task<void>()> step;
  };
  const Case cases[] = {
      {"a post to its own strand",
       []() -> Task<void> {
         co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
       }},
      {"an operation that ends at once, under a time limit",
       []() -> Task<void> {
         auto r = co_await kit::with_timeout([]() -> Task<int> { co_return 1; }(), std::chrono::seconds(60));
         if (r != 1) ADD_FAILURE() << "the operation's result is lost";
       }},
  };
  kit::Runtime rt(4);
  for (const auto& c : cases) {
    std::promise<long> waits;
    auto steps = [&c]() -> Task<long> {
      co_await c.step();  // the first step may wake a worker for the task itself
      const long before = waits_so_far();
      for (int i = 0; i < kSteps; ++i) co_await c.step();
      co_return waits_so_far() - before;
    };
    boost::asio::co_spawn(rt.task_executor(), steps(), [&](std::exception_ptr e, long n) {
      if (e) n = kSteps;
      waits.set_value(n);
    });
    // Nearly none; a step that woke a worker would cost about one wait each.
    EXPECT_LT(waits.get_future().get(), kSteps / 10) << c.what;
  }
}

TEST(OnceSlot, FirstValueWins) {
  kit::OnceSlot<int> slot;
  EXPECT_EQ(slot.get(), nullptr);
  EXPECT_TRUE(slot.set(std::make_shared<int>(1)));
  EXPECT_FALSE(slot.set(std::make_shared<int>(2)));
  EXPECT_EQ(*slot.get(), 1);
}

TEST(Error, ChainJoinsCausesOutermostFirst) {
  kit::Error e("open voice session", kit::Error("connect", kit::Error("refused")));
  EXPECT_EQ(e.chain(), "open voice session: connect: refused");
}

TEST(Text, BlankTrimAndBoundaries) {
  EXPECT_TRUE(text::is_blank(""));
  EXPECT_TRUE(text::is_blank(" \t\n\u00A0\u3000"));
  EXPECT_FALSE(text::is_blank(" x "));
  EXPECT_EQ(text::trim("\u2003 key \u00A0"), "key");
  EXPECT_EQ(text::trim("   "), "");
  EXPECT_EQ(text::to_upper("string"), "STRING");
  EXPECT_EQ(text::to_upper("\u00e9t\u00e9"), "\u00c9T\u00c9");
  // "é" is two bytes: a cut inside it backs off to the character start.
  EXPECT_EQ(text::utf8_prefix("a\u00e9b", 2), "a");
  EXPECT_EQ(text::utf8_prefix("a\u00e9b", 3), "a\u00e9");
  EXPECT_TRUE(text::is_valid_utf8("h\u00e9llo"));
  EXPECT_FALSE(text::is_valid_utf8("\xff\xfe"));
}

}  // namespace
}  // namespace ostrel

namespace ostrel {
namespace {

using platform::child::RunError;

kit::Task<void> slow_child(std::atomic<int>& right, std::atomic<int>& ended, int of, std::promise<void>& all_ended) {
  platform::child::Request request;
  request.program = "/bin/sh";
  request.args = {"-c", "sleep 0.3; printf out; printf err >&2; exit 3"};
  request.limit = std::chrono::seconds(120);
  auto r = co_await kit::run_child(std::move(request));
  if (r && r->code == 3 && r->out == "out" && r->err == "err") ++right;
  if (++ended == of) all_ended.set_value();
}

// Children are waited for on the task's own loop: a dozen slow ones at once start no blocking thread, and each
// gives its output and exit code as the blocking run would.
TEST(RunChild, SlowChildrenHoldNoBlockingThread) {
  const std::size_t before = kit::runtime().blocking_threads();
  constexpr int kChildren = 12;
  std::atomic<int> right{0}, ended{0};
  std::promise<void> all_ended;
  for (int i = 0; i < kChildren; ++i) kit::spawn(slow_child(right, ended, kChildren, all_ended));
  ASSERT_EQ(all_ended.get_future().wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_EQ(right.load(), kChildren);
  EXPECT_EQ(kit::runtime().blocking_threads(), before) << "a waiting child held a blocking thread";
}

TEST(RunChild, OutputLimitsAndFailuresAsTheBlockingRun) {
  // More than a pipe holds, on both outputs at once.
  auto big = kit::run_sync(kit::run_child(
      {.program = "/bin/sh", .args = {"-c", "head -c 300000 /dev/zero; head -c 200000 /dev/zero >&2"}}));
  ASSERT_TRUE(big.has_value()) << big.error().text;
  EXPECT_EQ(big->code, 0);
  EXPECT_EQ(big->out.size(), 300000u);
  EXPECT_EQ(big->err.size(), 200000u);

  // A child that outlives its limit is killed, with what it started, when the request asks for it.
  const auto t0 = std::chrono::steady_clock::now();
  auto slow = kit::run_sync(kit::run_child({.program = "/bin/sh",
                                            .args = {"-c", "sleep 60 & sleep 60; wait"},
                                            .limit = std::chrono::milliseconds(200),
                                            .kill_on_stop = true}));
  ASSERT_FALSE(slow.has_value());
  EXPECT_EQ(slow.error().kind, RunError::Kind::TimedOut);
  EXPECT_GE(slow.error().elapsed_ms, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(30));

  // Outputs closed early, the child still running: the wait goes on to the end of the child, within the limit.
  auto closed = kit::run_sync(kit::run_child(
      {.program = "/bin/sh", .args = {"-c", "printf early; exec >&- 2>&-; sleep 0.2; exit 7"}}));
  ASSERT_TRUE(closed.has_value()) << closed.error().text;
  EXPECT_EQ(closed->code, 7);
  EXPECT_EQ(closed->out, "early");

  auto missing = kit::run_sync(kit::run_child({.program = "/nonexistent/program", .args = {}}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, RunError::Kind::Start);
  EXPECT_NE(missing.error().text.find("No such file or directory"), std::string::npos) << missing.error().text;
}

// The process's end kills every child still running with what it started, also those a run would have left to
// finish: the blocking run and the one waited for on a task alike.
// A shell child that first runs `start`, then writes the pids `ids` names into `file` in one step (so a reader
// never sees half of them), then runs `rest`.
platform::child::Request shell_writing_pids(const std::filesystem::path& file, const std::string& start,
                                            const std::string& ids, const std::string& rest) {
  const std::string f = file.string();
  return platform::child::Request{
      .program = "/bin/sh",
      .args = {"-c", start + "echo " + ids + " > '" + f + ".tmp'; mv '" + f + ".tmp' '" + f + "'; " + rest},
      .limit = std::chrono::minutes(10),
      .kill_on_stop = false};
}

TEST(RunChild, TheProcessEndKillsEveryChildWithWhatItStarted) {
  testing::TempDir dir;
  auto request = [&](const std::string& name) {
    return shell_writing_pids(dir.path() / name, "sleep 600 & ", "$! $$", "wait");
  };
  auto blocking = std::async(std::launch::async, [&] { return platform::child::run(request("blocking")); });
  auto waited = std::async(std::launch::async, [&] { return kit::run_sync(kit::run_child(request("waited"))); });
  ASSERT_TRUE(testing::eventually([&] {
    return std::filesystem::exists(dir.path() / "blocking") && std::filesystem::exists(dir.path() / "waited");
  }));
  platform::child::abandon_all_runs();
  const auto b = blocking.get();
  const auto w = waited.get();
  platform::child::reset_abandoned_runs_for_tests();
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().kind, RunError::Kind::Cancelled);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().kind, RunError::Kind::Cancelled);
  for (const char* name : {"blocking", "waited"}) {
    std::istringstream ids(testing::read_file(dir.path() / name));
    for (std::string pid; ids >> pid;)
      EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(pid); })) << name << " left " << pid;
  }
}

// A child that closed its outputs and goes on running is waited for until it ends; when the process's end kills
// it there, the run says it was cancelled, not that the child ended (killed by a signal), on both kinds of run.
TEST(RunChild, TheProcessEndCancelsARunWhoseChildClosedItsOutputs) {
  testing::TempDir dir;
  auto request = [&](const std::string& name) {
    return shell_writing_pids(dir.path() / name, "", "$$", "exec sleep 600 >&- 2>&-");
  };
  auto blocking = std::async(std::launch::async, [&] { return platform::child::run(request("blocking")); });
  auto waited = std::async(std::launch::async, [&] { return kit::run_sync(kit::run_child(request("waited"))); });
  std::vector<std::string> pids;
  for (const char* name : {"blocking", "waited"}) {
    const auto pid_file = dir.path() / name;
    ASSERT_TRUE(testing::eventually([&] { return std::filesystem::exists(pid_file); })) << name;
    const auto pid = text::trim(testing::read_file(pid_file));
    // The outputs are closed once the shell has become the sleep that holds neither.
    ASSERT_TRUE(testing::eventually([&] { return !std::filesystem::exists("/proc/" + pid + "/fd/1"); })) << name;
    pids.push_back(pid);
  }
  platform::child::abandon_all_runs();
  const auto b = blocking.get();
  const auto w = waited.get();
  platform::child::reset_abandoned_runs_for_tests();
  ASSERT_FALSE(b.has_value()) << "ended with " << b->code;
  EXPECT_EQ(b.error().kind, RunError::Kind::Cancelled);
  ASSERT_FALSE(w.has_value()) << "ended with " << w->code;
  EXPECT_EQ(w.error().kind, RunError::Kind::Cancelled);
  for (const auto& pid : pids) EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(pid); })) << pid;
}

// A child that ends with its whole output while a program it started still holds its outputs is answered once it
// has ended, not at the run's limit, on both kinds of run. What it left is killed with it when the request kills on
// stop; otherwise it runs on, and the process's end still kills it.
TEST(RunChild, WhatAChildLeftHoldingItsOutputsDoesNotHoldItsEnd) {
  testing::TempDir dir;
  const struct {
    const char* name;
    bool on_loop;
    bool kill;
  } cases[] = {{"blocking-kill", false, true}, {"loop-kill", true, true}, {"blocking-leave", false, false},
               {"loop-leave", true, false}};
  std::vector<std::string> left;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = shell_writing_pids(dir.path() / c.name, "sleep 600 & ", "$!", "printf whole; printf said >&2; exit 5");
    request.kill_on_stop = c.kill;
    request.limit = std::chrono::seconds(60);
    const auto r = c.on_loop ? kit::run_sync(kit::run_child(request)) : platform::child::run(request);
    ASSERT_TRUE(r.has_value()) << "failed: " << static_cast<int>(r.error().kind);
    EXPECT_EQ(r->code, 5);
    EXPECT_EQ(r->out, "whole");
    EXPECT_EQ(r->err, "said");
    const auto helper = text::trim(testing::read_file(dir.path() / c.name));
    if (c.kill) {
      EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(helper); })) << "the helper runs on";
    } else {
      EXPECT_FALSE(testing::process_gone(helper)) << "the helper was killed";
      left.push_back(helper);
    }
  }
  platform::child::abandon_all_runs();
  for (const auto& pid : left) EXPECT_TRUE(testing::eventually([&] { return testing::process_gone(pid); })) << pid;
  platform::child::reset_abandoned_runs_for_tests();
}

}  // namespace
}  // namespace ostrel
