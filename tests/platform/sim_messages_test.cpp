#include <gtest/gtest.h>

#include <ctime>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "platform/sim/desktop.hpp"

namespace ostrel::platform::sim {
namespace {

TEST(SimMessages, OnlyOwnedLiveWindowsAcceptPosts) {
  SimMessages m;
  std::vector<PostedMessage> seen;
  auto hwnd = m.create_message_window([&](const PostedMessage& p) { seen.push_back(p); });

  EXPECT_TRUE(m.post(hwnd, kWmCommand, 0, 0x10));
  EXPECT_TRUE(m.post(hwnd, kWmUser + 2, 7, 0));
  EXPECT_FALSE(m.post(hwnd + 1000, kWmCommand, 0, 0x20));  // nobody's window
  m.set_refusing(hwnd, true);
  EXPECT_FALSE(m.post(hwnd, kWmCommand, 0, 0x30));
  m.set_refusing(hwnd, false);
  EXPECT_TRUE(m.post(hwnd, kWmCommand, 0, 0x40));
  m.destroy_window(hwnd);
  EXPECT_FALSE(m.post(hwnd, kWmCommand, 0, 0x50));

  const std::vector<PostedMessage> accepted{{kWmCommand, 0, 0x10}, {kWmUser + 2, 7, 0}, {kWmCommand, 0, 0x40}};
  EXPECT_EQ(m.posted(hwnd), accepted);
  EXPECT_EQ(seen, accepted);
  EXPECT_EQ(m.failed_posts(), 3u);
  EXPECT_TRUE(m.posted(hwnd + 1000).empty());
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// Message loops with nothing to do sleep: an idle daemon keeps five of them and must cost next to no CPU.
TEST(SimMessages, IdleMessageLoopsDoNotWakeEachOther) {
  SimMessages m;
  std::vector<std::uint32_t> ids(5);
  std::atomic<int> started = 0;
  std::vector<std::jthread> loops;
  for (int i = 0; i < 5; ++i)
    loops.emplace_back([&, i] {
      ids[i] = m.ensure_queue();
      ++started;
      while (m.get_message()) {
      }
    });
  while (started < 5) std::this_thread::yield();
  for (auto id : ids) ASSERT_TRUE(m.wait_idle(id, std::chrono::seconds(60)));

  const double before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const double spent = process_cpu_seconds() - before;
  // Spinning loops burn most of a core here even on a loaded machine; sleeping ones nothing.
  EXPECT_LT(spent, 0.2);

  for (auto id : ids) EXPECT_TRUE(m.post_thread_message(id, kWmQuit, 0, 0));
  for (auto id : ids) EXPECT_TRUE(m.wait_ended(id));
}

TEST(SimMessages, ProcedureMayPostAgain) {
  SimMessages m;
  std::uint64_t other = m.create_message_window(nullptr);
  std::uint64_t hwnd = m.create_message_window([&](const PostedMessage& p) {
    if (p.wparam == 1) m.post(other, kWmCommand, 2, 0);
  });
  ASSERT_NE(hwnd, other);
  EXPECT_TRUE(m.post(hwnd, kWmCommand, 1, 0));
  EXPECT_EQ(m.posted(other), (std::vector<PostedMessage>{{kWmCommand, 2, 0}}));
}

TEST(SimDesktop, InstalledSetPostsThroughTheDesktop) {
  auto d = install_fresh();
  auto hwnd = d->messages->create_message_window(nullptr);
  EXPECT_TRUE(current()->messages->post(hwnd, kWmUser + 2, 0, 0));
  EXPECT_EQ(d->messages->posted(hwnd).size(), 1u);
  install(nullptr);
  EXPECT_EQ(current()->messages, nullptr);
}

}  // namespace
}  // namespace ostrel::platform::sim
