#include <gtest/gtest.h>

#include <string>

#include "core/text.hpp"

namespace ostrel::text {
namespace {

TEST(Utf8, OnlyShortestFormsOfScalarValuesAreValid) {
  struct Case {
    std::string bytes;
    bool valid;
    const char* what;
  };
  const Case cases[] = {
      {"", true, "empty"},
      {"plain", true, "ASCII"},
      {"h\u00e9llo \u20ac \U0001F600", true, "1 to 4 byte forms"},
      {"\x7f", true, "U+7F"},
      {"\xc2\x80", true, "U+80"},
      {"\xdf\xbf", true, "U+7FF"},
      {"\xe0\xa0\x80", true, "U+800"},
      {"\xed\x9f\xbf", true, "U+D7FF"},
      {"\xee\x80\x80", true, "U+E000"},
      {"\xef\xbf\xbf", true, "U+FFFF"},
      {"\xf0\x90\x80\x80", true, "U+10000"},
      {"\xf4\x8f\xbf\xbf", true, "U+10FFFF"},
      {"\xc0\x80", false, "overlong NUL"},
      {"\xc1\xbf", false, "overlong U+7F"},
      {"\xe0\x80\xaf", false, "overlong slash"},
      {"\xe0\x9f\xbf", false, "overlong U+7FF"},
      {"\xf0\x8f\xbf\xbf", false, "overlong U+FFFF"},
      {"\xed\xa0\x80", false, "surrogate D800"},
      {"\xed\xbf\xbf", false, "surrogate DFFF"},
      {"\xf4\x90\x80\x80", false, "U+110000"},
      {"\xf7\xbf\xbf\xbf", false, "U+1FFFFF"},
      {"\xc3", false, "truncated 2 byte form"},
      {"a\xe2\x82", false, "truncated 3 byte form"},
      {"\xf0\x9f\x98", false, "truncated 4 byte form"},
      {"\xe2\x28\xa1", false, "non-continuation inside a form"},
      {"\x80", false, "stray continuation byte"},
      {"a\xbf" "b", false, "stray continuation byte inside text"},
      {"\xf5\x80\x80\x80", false, "F5"},
      {"\xf8\x88\x80\x80\x80", false, "F8"},
      {"\xfe", false, "FE"},
      {"\xff\xfe", false, "FF FE"},
  };
  for (const auto& c : cases) EXPECT_EQ(is_valid_utf8(c.bytes), c.valid) << c.what;
}

TEST(Utf16, ForTheSystemAndBackAndWhatCannotBeEncoded) {
  EXPECT_EQ(to_utf16("Tamrivo \u2192 \u00d7 \U0001F600"), u"Tamrivo \u2192 \u00d7 \U0001F600");
  EXPECT_EQ(from_utf16(to_utf16("Tamrivo \u2192 \u00d7 \U0001F600")), "Tamrivo \u2192 \u00d7 \U0001F600");
  EXPECT_EQ(to_utf16(""), u"");
  EXPECT_EQ(to_utf16("a\xff" "b\xe2\x86"), u"a\uFFFDb\uFFFD\uFFFD") << "stray and truncated bytes";
  EXPECT_EQ(to_utf16("\xed\xa0\x80"), u"\uFFFD") << "an encoded surrogate";
}

TEST(Utf8, CharPrefixCountsCharactersNotBytes) {
  EXPECT_EQ(char_prefix("a\u00e9\u20ac\U0001F600b", 4), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(char_prefix("a\u00e9\u20ac\U0001F600b", 1), "a");
  EXPECT_EQ(char_prefix("abc", 0), "");
  EXPECT_EQ(char_prefix("abc", 3), "abc");
  EXPECT_EQ(char_prefix("", 5), "");
}

}  // namespace
}  // namespace ostrel::text
