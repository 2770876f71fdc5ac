// Lower-casing and international host names come from the system on Windows: they must give what the Linux
// build's ICU and libidn2 give for the cases the program meets.
#include <gtest/gtest.h>

#include "core/text.hpp"
#include "core/url.hpp"

namespace ostrel {
namespace {

TEST(WindowsText, LowerCasingMatchesTheLinuxBuild) {
  const std::pair<const char*, const char*> cases[] = {
      {"Save AS", "save as"},
      {"\xC3\x89" "DITER", "\xC3\xA9" "diter"},              // ÉDITER
      {"\xD4\xB1\xD5\x8C", "\xD5\xA1\xD5\xBC"},               // Armenian ԱՌ
      {"\xE1\x82\xA0", "\xE2\xB4\x80"},                       // Georgian Ⴀ
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},               // Deseret 𐐀
      {"\xE2\x84\xAA", "k"},                                  // Kelvin sign
      {"\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"},  // ΣΟΦΙΑ
      {"\xD0\x9F\xD0\xA0\xD0\x98\xD0\x92\xD0\x95\xD0\xA2", "\xD0\xBF\xD1\x80\xD0\xB8\xD0\xB2\xD0\xB5\xD1\x82"},  // ПРИВЕТ
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                       // full-width Ａ
      {"\xE6\x96\x87\xE6\x9B\xB8", "\xE6\x96\x87\xE6\x9B\xB8"},  // 文書, no case
      {"", ""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(text::to_lower_full(in), out) << in;
}

TEST(WindowsText, InternationalHostsMatchTheLinuxBuild) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://b\xC3\xBC" "cher.example/", "xn--bcher-kva.example"},  // bücher
      {"http://B\xC3\x9C" "CHER.example/", "xn--bcher-kva.example"},  // BÜCHER
      {"http://\xE4\xBE\x8B\xE3\x81\x88.jp/", "xn--r8jz45g.jp"},      // 例え.jp
      {"http://example.com/", "example.com"},
  };
  for (const auto& [in, host] : cases) {
    auto parsed = url::parse(in);
    ASSERT_TRUE(parsed.has_value()) << in << ": " << parsed.error();
    EXPECT_EQ(parsed->host, host) << in;
  }
}

}  // namespace
}  // namespace ostrel
