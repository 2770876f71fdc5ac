// Thread message queues on the Windows API: what the hook, hotkey and overlay threads wait on.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/win32/factories.hpp"

namespace ostrel::platform {
namespace {

TEST(MessagesTest, ThreadQueueDeliversInOrderAndEndsAtQuit) {
  auto messages = win32::make_messages();
  auto& m = *messages;
  std::uint32_t thread_id = 0;
  std::vector<ThreadMessage> seen;
  std::atomic<bool> ready{false};
  std::thread loop([&] {
    thread_id = m.current_thread_id();
    // A thread has a queue once it asked for one; peeking makes it.
    (void)m.peek_message(0);
    ready = true;
    while (auto msg = m.get_message()) seen.push_back(*msg);
  });
  while (!ready) std::this_thread::yield();
  EXPECT_TRUE(m.post_thread_message(thread_id, kWmUser + 7, 42, 0x1234));
  EXPECT_TRUE(m.post_thread_message(thread_id, kWmCommand, 0, 0));
  EXPECT_TRUE(m.quit_thread(thread_id));
  loop.join();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], (ThreadMessage{0, kWmUser + 7, 42, 0x1234}));
  EXPECT_EQ(seen[1].message, kWmCommand);
  // The thread ended: its queue is gone and a post says so.
  EXPECT_FALSE(m.post_thread_message(thread_id, kWmUser, 0, 0));
}

}  // namespace
}  // namespace ostrel::platform
