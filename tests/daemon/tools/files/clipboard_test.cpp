#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/files/clipboard.hpp"

namespace ostrel::actuator::clipboard {
namespace {

using tools::Json;
using tools::ToolError;
using tools::Verification;

tools::ToolSpec clip_spec(std::string name) {
  tools::ToolSpec spec;
  spec.name = std::move(name);
  return spec;
}

class ClipboardTools : public testing::SimTest {
 protected:
  tools::ToolResult write(const Json& params) { return kit::run_sync(writer.call(params, ctx)); }
  Verification verify(const Json& params) { return kit::run_sync(writer.verify(params, ctx, tools::ToolOutput{})); }
  tools::ToolResult read() { return kit::run_sync(reader.call(Json::object(), ctx)); }
  std::u16string stored() { return desktop->clipboard->units().value_or(u"<none>"); }

  ClipboardWriteTool writer{clip_spec("clipboard.write")};
  ClipboardReadTool reader{clip_spec("clipboard.read")};
  tools::ToolContext ctx;
};

TEST_F(ClipboardTools, NonBmpTextRoundTripsAsSurrogatePairsAndCountsCharacters) {
  desktop->clipboard->copy_text("before");
  const std::string text = "note \xF0\x9F\x98\x80 \xF0\x9D\x84\x9E caf\xC3\xA9";  // 😀 𝄞 café
  auto r = write({{"text", text}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->summary, "Copied 13 chars to clipboard.");
  EXPECT_EQ(r->data, (Json{{"chars", 13}, {"previous_clipboard", "before"}}));
  EXPECT_EQ(stored(), u"note \U0001F600 \U0001D11E caf\u00e9" + std::u16string(1, u'\0'));
  EXPECT_EQ(stored().size(), 16u) << "two units for each character outside the BMP, and the zero unit";
  EXPECT_EQ(verify({{"text", text}}), Verification::passed());

  auto back = read();
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->summary, "Read 13 chars from clipboard.");
  EXPECT_EQ(back->data, (Json{{"text", text}}));
  EXPECT_FALSE(desktop->clipboard->held()) << "closed after every call";
}

TEST_F(ClipboardTools, EmptyTextIsTheZeroUnitAlone) {
  auto r = write({{"text", ""}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary, "Copied 0 chars to clipboard.");
  EXPECT_EQ(r->data, (Json{{"chars", 0}, {"previous_clipboard", ""}}));
  EXPECT_EQ(stored(), std::u16string(1, u'\0'));
  EXPECT_EQ(verify({{"text", ""}}), Verification::passed());
}

TEST_F(ClipboardTools, TextMustBeAString) {
  for (const Json& params : {Json{{"text", 5}}, Json::object(), Json{{"text", nullptr}}, Json::array()}) {
    auto r = write(params);
    ASSERT_FALSE(r) << params.dump();
    EXPECT_EQ(r.error(), ToolError::bad_params("clipboard.write requires text"));
    EXPECT_EQ(verify(params), Verification::not_checked());
  }
  EXPECT_EQ(desktop->clipboard->opens(), 0);
}

TEST_F(ClipboardTools, ABusyClipboardIsAnErrorAndKeepsItsContent) {
  desktop->clipboard->copy_text("theirs");
  desktop->clipboard->set_busy(true);
  auto w = write({{"text", "mine"}});
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), ToolError::external("Access is denied. (0x80070005)"));
  auto r = read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ToolError::external("Access is denied. (0x80070005)"));
  EXPECT_EQ(verify({{"text", "mine"}}), Verification::failed("post-write read failed: Access is denied. (0x80070005)"));
  EXPECT_EQ(set_text("x").error(), "Access is denied. (0x80070005)");

  desktop->clipboard->set_busy(false);
  EXPECT_EQ(*get_text(), "theirs");
  EXPECT_FALSE(desktop->clipboard->held());
}

TEST_F(ClipboardTools, ImageOrNothingOnTheClipboard) {
  desktop->clipboard->copy_image();
  EXPECT_TRUE(holds_non_text()) << "a paste would lose the image";
  auto r = read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ToolError::external("Element not found. (0x80070490)"));
  EXPECT_FALSE(desktop->clipboard->held());

  auto w = write({{"text", "over the image"}});
  ASSERT_TRUE(w);
  EXPECT_EQ(w->data["previous_clipboard"], "");
  EXPECT_FALSE(holds_non_text()) << "emptied before the text was set";
  EXPECT_EQ(desktop->clipboard->formats(), std::vector{platform::ClipboardFormat::Text});

  desktop->clipboard->copy_files();
  EXPECT_TRUE(holds_non_text());
  desktop->clipboard->clear();
  EXPECT_FALSE(holds_non_text());
  EXPECT_FALSE(read());
}

TEST_F(ClipboardTools, PreviousTextIsCutToCharactersOnlyWhenLong) {
  const std::string euro = "\xE2\x82\xAC";
  std::string euros;
  for (int i = 0; i < 3000; ++i) euros += euro;
  const struct {
    std::string before, previous;
  } cases[] = {
      {std::string(5000, 'a'), std::string(4096, 'a')},
      {std::string(4096, 'b'), std::string(4096, 'b')},
      {euros, euros},  // 9000 bytes, but only 3000 characters
      {std::string(4000, 'c') + euros, std::string(4000, 'c') + euros.substr(0, 96 * 3)},
  };
  for (const auto& c : cases) {
    desktop->clipboard->copy_text(c.before);
    auto r = write({{"text", "new"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->data["previous_clipboard"], c.previous) << c.before.size();
  }
}

TEST_F(ClipboardTools, ReadsLossilyUpToTheZeroUnitAndTheLimit) {
  desktop->clipboard->copy_units(std::u16string{u'a', char16_t(0xD800), u'b', char16_t(0xDC00), u'\0', u'z'});
  EXPECT_EQ(*get_text(), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");

  desktop->clipboard->copy_units(std::u16string(kMaxReadUnits + 5, u'x'));  // no zero unit at all
  auto all = get_text();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), kMaxReadUnits);
}

TEST_F(ClipboardTools, VerificationSeesAChangeByAnotherProgram) {
  ASSERT_TRUE(write({{"text", "mine"}}));
  desktop->clipboard->copy_text("someone else's");
  EXPECT_EQ(verify({{"text", "mine"}}), Verification::failed("clipboard text mismatch after write"));
}

// The check compares the whole of what was written, beyond the read tool's limit: a long write that landed
// passes, and one that another program changed past the limit, or lengthened, does not.
TEST_F(ClipboardTools, TheCheckOfALongWriteComparesItWhole) {
  const std::string big(10 * 1024 * 1024, 'x');
  auto out = write({{"text", big}});
  ASSERT_TRUE(out && out->ok);
  EXPECT_EQ(out->summary, "Copied 10485760 chars to clipboard.");
  EXPECT_EQ(verify({{"text", big}}), Verification::passed());

  std::string changed = big;
  changed.back() = 'y';
  desktop->clipboard->copy_text(changed);
  EXPECT_EQ(verify({{"text", big}}), Verification::failed("clipboard text mismatch after write"));
  desktop->clipboard->copy_text(big + "more");
  EXPECT_EQ(verify({{"text", big}}), Verification::failed("clipboard text mismatch after write"));
}

}  // namespace
}  // namespace ostrel::actuator::clipboard
