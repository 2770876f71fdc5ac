// Names as the program writes them (path_bytes_of: UTF-8, a lone surrogate in WTF-8) and read back as units.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/text.hpp"
#include "platform/utf8_path.hpp"

namespace ostrel::platform {
namespace {

TEST(PathUnits, EveryUnitSequenceComesBackFromItsBytes) {
  const std::u16string names[] = {
      u"",           u"notes.txt",          u"R\u00E9sum\u00E9", u"\U0001D11E",         u"a\xD800z",
      u"\xDC00",     u"\xDC00\xD800",       u"\xD800\xD800",     u"\xD800\U0001D11E",   u"\xDBFF",
  };
  for (const auto& units : names) {
    const std::string bytes = path_bytes_of(units);
    EXPECT_EQ(path_units_of(bytes), std::optional<std::u16string>(units)) << bytes;
  }
}

TEST(PathUnits, BytesThatNoNameGivesAreRefused) {
  const char* refused[] = {
      "a\xFF",              // no UTF-8 at all
      "\xC0\xAF",           // an overlong form
      "\xE2\x82",           // cut short
      "\xF4\x90\x80\x80",   // above U+10FFFF
      "\xED\xA0\xBD\xED\xB2\xA9",  // a pair as two surrogates: the pair is written as one four-byte character
      "\x80",               // a continuation byte alone
  };
  for (const char* bytes : refused) EXPECT_EQ(path_units_of(bytes), std::nullopt) << bytes;
  EXPECT_EQ(path_units_of("a\xED\xA0\x80z"), std::optional<std::u16string>(u"a\xD800z"));
}

// Paths and the program's text read UTF-8 alike: the same bytes are text for both or for neither, with the
// same units, but for the lone surrogates that only names may hold.
TEST(PathUnits, NamesAndTextReadTheSameBytesAlike) {
  const char* cases[] = {
      "", "notes.txt", "R\xC3\xA9sum\xC3\xA9", "\xF0\x9D\x84\x9E", "\xEF\xBF\xBF", "\xF4\x8F\xBF\xBF",
      "a\xFF", "\xC0\xAF", "\xC1\xBF", "\xE0\x9F\xBF", "\xE2\x82", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\x80", "\xFE",
  };
  for (const char* bytes : cases) {
    const auto units = path_units_of(bytes);
    EXPECT_EQ(units.has_value(), text::is_valid_utf8(bytes)) << bytes;
    if (units) {
      EXPECT_EQ(*units, text::to_utf16(bytes)) << bytes;
    }
  }
  // A lone surrogate's three bytes: a name's unit, never a character of text.
  EXPECT_FALSE(text::is_valid_utf8("\xED\xA0\x80"));
  EXPECT_EQ(text::to_utf16("\xED\xA0\x80"), u"\uFFFD\uFFFD\uFFFD");
}

}  // namespace
}  // namespace ostrel::platform
