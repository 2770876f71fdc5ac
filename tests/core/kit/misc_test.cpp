#include <gtest/gtest.h>

#include <future>

#include <boost/asio/post.hpp>

#include "core/kit/error.hpp"
#include "core/kit/runtime.hpp"
#include "core/kit/slot.hpp"
#include "core/text.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel {
namespace {

TEST(WorkerCount, OverrideOrProcessorCount) {
  {
    testing::ScopedEnv env(kit::kWorkersEnv, "3");
    EXPECT_EQ(kit::worker_count_from_env(), 3u);
  }
  for (const char* bad : {"0", "-2", "two", "", "4x"}) {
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
