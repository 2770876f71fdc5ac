// The one conversion between the program's UTF-8 and the system's UTF-16, with its three choices.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/win32/utf.hpp"

namespace ostrel::platform::win32 {
namespace {

TEST(Utf, EachChoiceTreatsInvalidTextItsOwnWay) {
  struct Case {
    const char* what;
    std::string utf8;
    std::optional<std::wstring> strict, lossy, names;
  };
  const Case cases[] = {
      {"text", "R\xC3\xA9sum\xC3\xA9 \xF0\x9D\x84\x9E", L"R\u00E9sum\u00E9 \U0001D11E", L"R\u00E9sum\u00E9 \U0001D11E",
       L"R\u00E9sum\u00E9 \U0001D11E"},
      {"empty", "", L"", L"", L""},
      {"a byte that is no UTF-8", "a\xFF" "b", std::nullopt, L"a\uFFFD" L"b", std::nullopt},
      {"an overlong slash", "a\xC0\xAF", std::nullopt, std::nullopt, std::nullopt},
      {"a lone surrogate in WTF-8", "a\xED\xA0\x80z", std::nullopt, std::nullopt, std::wstring(L"a\xD800z")},
      {"a pair written as two surrogates", "\xED\xA0\xBD\xED\xB2\xA9", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(wide(c.utf8, Utf::Strict), c.strict);
    // Lossy never refuses; where the cases leave its exact replacement open, it only has to answer.
    const auto lossy = wide(c.utf8, Utf::Lossy);
    ASSERT_TRUE(lossy.has_value());
    if (c.lossy) {
      EXPECT_EQ(*lossy, *c.lossy);
    }
    EXPECT_EQ(wide(c.utf8, Utf::Names), c.names);
  }

  const std::wstring odd(L"a\xD800z");
  EXPECT_EQ(narrow(odd, Utf::Strict), std::nullopt);
  EXPECT_EQ(narrow(odd, Utf::Lossy), std::optional<std::string>("a\xEF\xBF\xBDz"));
  EXPECT_EQ(narrow(odd, Utf::Names), std::optional<std::string>("a\xED\xA0\x80z"));
  EXPECT_EQ(narrow(L"\U0001D11E", Utf::Strict), std::optional<std::string>("\xF0\x9D\x84\x9E"));
  EXPECT_EQ(narrow(L"\U0001D11E", Utf::Names), std::optional<std::string>("\xF0\x9D\x84\x9E"));
}

}  // namespace
}  // namespace ostrel::platform::win32
