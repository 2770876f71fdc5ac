// Names as the program writes them (path_bytes_of: UTF-8, a lone surrogate in WTF-8) and read back as units.
#include <gtest/gtest.h>

#include <optional>
#include <string>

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

}  // namespace
}  // namespace ostrel::platform
