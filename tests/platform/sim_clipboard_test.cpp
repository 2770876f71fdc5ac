#include <gtest/gtest.h>

#include <thread>

#include "platform/sim/clipboard.hpp"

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

}  // namespace
}  // namespace ostrel::platform::sim
