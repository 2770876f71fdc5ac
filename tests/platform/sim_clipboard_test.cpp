#include <gtest/gtest.h>

#include <thread>

#include "platform/sim/input/clipboard.hpp"

namespace ostrel::platform::sim {
namespace {

TEST(SimClipboard, OneHolderAtATimeAndCallsNeedTheOpen) {
  SimClipboard board;
  EXPECT_EQ(board.set_text(u"x").error(), kErrorClipboardNotOpen);
  EXPECT_EQ(board.get_text(10).error(), kErrorClipboardNotOpen);
  EXPECT_EQ(board.empty().error(), kErrorClipboardNotOpen);

  ASSERT_TRUE(board.open());
  std::thread([&] {
    EXPECT_EQ(board.open().error(), kErrorAccessDenied) << "held by another thread";
    board.close();  // not its open: nothing happens
  }).join();
  EXPECT_TRUE(board.held());
  EXPECT_EQ(board.get_text(10).error(), kErrorNotFound);
  ASSERT_TRUE(board.set_text(std::u16string(u"ab\0cd", 5)));
  EXPECT_EQ(*board.get_text(10), u"ab");
  EXPECT_EQ(*board.get_text(1), u"a");
  board.close();
  EXPECT_FALSE(board.held());
  EXPECT_EQ(board.opens(), 1);

  board.set_busy(true);
  EXPECT_EQ(board.open().error(), kErrorAccessDenied);
  board.set_busy(false);
  EXPECT_TRUE(board.open());
  board.close();
}

TEST(SimClipboard, CopiesReplaceEveryFormat) {
  SimClipboard board;
  EXPECT_TRUE(board.formats().empty());
  board.copy_text("h\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(board.units(), std::u16string(u"h\u00e9 \U0001F600") + u'\0');
  EXPECT_EQ(board.formats(), std::vector{ClipboardFormat::Text});
  board.copy_image();
  EXPECT_EQ(board.formats(), std::vector{ClipboardFormat::Image});
  EXPECT_FALSE(board.units());
  board.copy_files();
  EXPECT_EQ(board.formats(), std::vector{ClipboardFormat::Files});
  ASSERT_TRUE(board.open());
  ASSERT_TRUE(board.empty());
  board.close();
  EXPECT_TRUE(board.formats().empty());
}

TEST(SimClipboard, MemoryBlocksBecomeTheBitmapOnlyWhenSet) {
  SimClipboard board;
  auto block = board.alloc_block(44);
  ASSERT_TRUE(block);
  std::uint8_t* bytes = board.lock_block(*block);
  ASSERT_NE(bytes, nullptr);
  bytes[0] = 40;
  bytes[43] = 7;
  EXPECT_EQ(board.locked_blocks(), 1u);
  board.unlock_block(*block);
  EXPECT_EQ(board.locked_blocks(), 0u);
  EXPECT_EQ(board.set_block(kCfDib, *block).error(), kErrorClipboardNotOpen);
  ASSERT_TRUE(board.open());
  EXPECT_EQ(board.set_block(kCfDib, *block + 1).error(), 6u) << "no such block";
  ASSERT_TRUE(board.set_block(kCfDib, *block));
  board.close();
  EXPECT_EQ(board.live_blocks(), 0u) << "the clipboard took it over";
  ASSERT_TRUE(board.dib());
  EXPECT_EQ(board.dib()->size(), 44u);
  EXPECT_EQ(board.dib()->front(), 40);
  EXPECT_EQ(board.dib()->back(), 7);
  EXPECT_EQ(board.formats(), std::vector{ClipboardFormat::Image});
  board.copy_text("x");
  EXPECT_FALSE(board.dib());

  // Each step fails on its own while told to.
  board.fail_call(SimClipboard::Call::Alloc, kErrorNotEnoughMemory);
  EXPECT_EQ(board.alloc_block(4).error(), kErrorNotEnoughMemory);
  board.fail_call(SimClipboard::Call::Alloc, std::nullopt);
  auto other = board.alloc_block(4);
  ASSERT_TRUE(other);
  board.fail_call(SimClipboard::Call::Lock, 1);
  EXPECT_EQ(board.lock_block(*other), nullptr);
  board.fail_call(SimClipboard::Call::Lock, std::nullopt);
  board.fail_call(SimClipboard::Call::Open, 5);
  EXPECT_EQ(board.open().error(), 5u);
  board.fail_call(SimClipboard::Call::Open, std::nullopt);
  ASSERT_TRUE(board.open());
  board.fail_call(SimClipboard::Call::Empty, 5);
  EXPECT_EQ(board.empty().error(), 5u);
  board.fail_call(SimClipboard::Call::SetBlock, 8);
  EXPECT_EQ(board.set_block(kCfDib, *other).error(), 8u);
  board.close();
  EXPECT_EQ(board.live_blocks(), 1u);
  board.free_block(*other);
  EXPECT_EQ(board.live_blocks(), 0u);
  EXPECT_EQ(*board.units(), std::u16string(u"x\0", 2)) << "the failed calls changed nothing";
}

}  // namespace
}  // namespace ostrel::platform::sim
