#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "platform/random.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform {
namespace {

TEST(RandomTest, FillsEveryByteWithFreshValues) {
  auto random = win32::make_random();
  std::array<std::uint8_t, 32> a{}, b{};
  ASSERT_TRUE(random->fill(a));
  ASSERT_TRUE(random->fill(b));
  EXPECT_NE(a, b);

  // A large buffer is filled to its end: no stretch of zeros where a short read would leave them.
  std::vector<std::uint8_t> large(4 << 20, 0);
  ASSERT_TRUE(random->fill(large));
  std::array<std::size_t, 256> counts{};
  for (auto byte : large) ++counts[byte];
  const auto [fewest, most] = std::minmax_element(counts.begin(), counts.end());
  EXPECT_GT(*fewest, large.size() / 256 / 2);
  EXPECT_LT(*most, large.size() / 256 * 2);
  const std::vector<std::uint8_t> tail(large.end() - 64, large.end());
  EXPECT_NE(tail, std::vector<std::uint8_t>(64, 0));

  EXPECT_TRUE(random->fill({}));
}

}  // namespace
}  // namespace ostrel::platform
