#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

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
}

// Both decoders replace each maximal part of an ill-formed sequence by one U+FFFD: the longest start of a
// well-formed sequence, else a single byte.
TEST(Utf8, EachMaximalInvalidPartBecomesOneReplacement) {
  struct Case {
    std::string bytes;
    std::u16string want;
    const char* what;
  };
  const Case cases[] = {
      {"a\xff" "b", u"a\uFFFDb", "stray FF"},
      {"b\xe2\x86", u"b\uFFFD", "3 byte form cut after 2 bytes"},
      {"\xe2\x86z", u"\uFFFDz", "3 byte form broken by ASCII"},
      {"\xf0\x9f\x98", u"\uFFFD", "4 byte form cut after 3 bytes"},
      {"\xf0\x9f\x98\xf0\x9f\x98\x80", u"\uFFFD\U0001F600", "cut form before a whole one"},
      {"\xc3", u"\uFFFD", "lone lead byte"},
      {"\x80\xbf", u"\uFFFD\uFFFD", "each stray continuation byte"},
      {"\xc0\x80", u"\uFFFD\uFFFD", "overlong NUL"},
      {"\xe0\x80\xaf", u"\uFFFD\uFFFD\uFFFD", "overlong slash"},
      {"\xed\xa0\x80", u"\uFFFD\uFFFD\uFFFD", "encoded surrogate"},
      {"\xf4\x90\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD", "above U+10FFFF"},
      {"\xf8\x88\x80\x80\x80", u"\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD", "5 byte form"},
      {"\xe2\x28\xa1", u"\uFFFD(\uFFFD", "non-continuation inside a form"},
      {"Caf\xc3\xa9 \xe2\x82", u"Caf\u00e9 \uFFFD", "a name cut inside its last character"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(to_utf16(c.bytes), c.want) << c.what;
    EXPECT_EQ(utf8_lossy(c.bytes), *from_utf16(c.want)) << c.what;
  }
}

TEST(JsonEscaped, CountsAsTheWriterWritesAndCutsOnCharacters) {
  const std::string texts[] = {
      "plain",
      "say \"hi\" \\ back",
      "lines\nand\ttabs\r\b\f",
      std::string("nul \0 and \x01 \x1f \x7f", 15),
      "\u00e9\u20ac\U0001F600 mixed \"\u2026\"\n",
      "",
  };
  for (const auto& s : texts) {
    SCOPED_TRACE(s);
    EXPECT_EQ(json_escaped_size(s), nlohmann::json(s).dump().size() - 2);
    // Every bound: the longest prefix that ends on a character and fits when written.
    for (std::size_t max = 0; max <= json_escaped_size(s) + 1; ++max) {
      std::size_t best = 0;
      for (std::size_t k = 0; k <= s.size(); ++k) {
        const bool boundary = k == s.size() || (static_cast<unsigned char>(s[k]) & 0xC0) != 0x80;
        if (boundary && nlohmann::json(s.substr(0, k)).dump().size() - 2 <= max) best = k;
      }
      EXPECT_EQ(json_escaped_prefix(s, max).size(), best) << "max " << max;
    }
  }
}

TEST(Utf8, CharPrefixCountsCharactersNotBytes) {
  EXPECT_EQ(char_prefix("a\u00e9\u20ac\U0001F600b", 4), "a\u00e9\u20ac\U0001F600");
  EXPECT_EQ(char_prefix("a\u00e9\u20ac\U0001F600b", 1), "a");
  EXPECT_EQ(char_prefix("abc", 0), "");
  EXPECT_EQ(char_prefix("abc", 3), "abc");
  EXPECT_EQ(char_prefix("", 5), "");
  // Bytes that are no character: each maximal invalid part is one, so the cut stays a cut.
  const std::string stray(100000, '\x80');
  EXPECT_EQ(char_prefix(stray, 3), std::string(3, '\x80'));
  EXPECT_EQ(char_prefix("a" + stray, 2), "a\x80");
  EXPECT_EQ(char_prefix("\xE2\x82x\xF0\x9F\x98", 2), "\xE2\x82x");
  EXPECT_EQ(char_prefix("\xE2\x82x\xF0\x9F\x98", 4), "\xE2\x82x\xF0\x9F\x98");
}

// Counting, the first n and the last n agree on what a character is, whatever the bytes: a check that a text
// is longer than n and the cut that follows it never disagree.
TEST(Utf8, CountPrefixAndSuffixAgree) {
  const std::pair<std::string, std::size_t> texts[] = {
      {"", 0},
      {"Save", 4},
      {"h\u00e9llo", 5},
      {"\U0001F600\U0001F600", 2},
      {"a\xFF" "b", 3},
      {"caf\xe9", 4},
      {std::string(5, '\x80'), 5},
      {"\xE2\x82x\xF0\x9F\x98", 3},
      {"\xED\xA0\x80z", 4},  // a surrogate's three bytes: each is its own bad part
  };
  for (const auto& [s, chars] : texts) {
    EXPECT_EQ(char_count(s), chars) << ::testing::PrintToString(s);
    EXPECT_EQ(char_count(utf8_lossy(s)), chars) << "one replacement per character counted";
    for (std::size_t n = 0; n <= chars + 1; ++n) {
      const auto head = char_prefix(s, n);
      const auto tail = char_suffix(s, n);
      EXPECT_EQ(char_count(head), std::min(n, chars)) << ::testing::PrintToString(s) << " n=" << n;
      EXPECT_EQ(char_count(tail), std::min(n, chars)) << ::testing::PrintToString(s) << " n=" << n;
      EXPECT_TRUE(s.ends_with(tail));
      if (n <= chars) {
        EXPECT_EQ(char_count(s.substr(0, s.size() - char_suffix(s, chars - n).size())), n);
      }
    }
  }
}

}  // namespace
}  // namespace ostrel::text

namespace ostrel::text {
namespace {

TEST(TextLowerFull, CoversTheWholeCaseTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"Save AS", "save as"},
      {"\xC3\x89" "DITER", "\xC3\xA9" "diter"},              // ÉDITER
      {"\xD4\xB1\xD5\x8C", "\xD5\xA1\xD5\xBC"},               // Armenian ԱՌ
      {"\xE1\x82\xA0", "\xE2\xB4\x80"},                       // Georgian Ⴀ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},               // Deseret 𐐀
      {"\xE2\x84\xAA", "k"},                                  // Kelvin sign
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(to_lower_full(in), out) << in;
}

}  // namespace
}  // namespace ostrel::text

namespace ostrel::text {
namespace {

TEST(TextWithoutControls, LeavesNothingATerminalWouldObey) {
  struct Case {
    std::string in;
    std::string kept;
    std::string out;
  } cases[] = {
      // A clear-screen and a window-title change lose their escape and bell; what is left reads as text.
      {"Tea\x1b[2J\x1b]0;owned\x07", "\t\n", "Tea[2J]0;owned"},
      {"a\tb\r\nc", "\t\n", "a\tb\nc"},
      {"a\tb\r\nc", "", "abc"},
      {"over\rwrite\b\x7F", "\t\n", "overwrite"},
      {std::string("nul\0byte", 8), "", "nulbyte"},
      // C1 controls (the one-byte CSI U+009B among them) go; the letters around them and beyond stay whole.
      {"a\xC2\x9B" "2Jb\xC2\x85\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "",
       "a2Jb\xC2\xA0\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      // A lone byte a terminal could read as a C1 control is not UTF-8: it shows as U+FFFD.
      {"x\x9B" "2Jy\xC2", "", "x\xEF\xBF\xBD" "2Jy\xEF\xBF\xBD"},
      {"plain text, unchanged", "", "plain text, unchanged"},
      {"", "\n", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(without_controls(c.in, c.kept), c.out) << ::testing::PrintToString(c.in);
}

}  // namespace
}  // namespace ostrel::text
