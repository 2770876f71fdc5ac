// The program's manifest makes its code page UTF-8: arguments and the environment reach it as UTF-8 text.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>

#include "platform/folders.hpp"

namespace {

TEST(CodePage, TheProcessRunsInUtf8) {
  EXPECT_EQ(GetACP(), static_cast<UINT>(CP_UTF8));
  ASSERT_EQ(_wputenv_s(L"OSTREL_CODE_PAGE_TEST", L"R\u00E9sum\u00E9 \u6587\u66F8"), 0);
  const char* value = std::getenv("OSTREL_CODE_PAGE_TEST");
  ASSERT_NE(value, nullptr);
  EXPECT_STREQ(value, "R\xC3\xA9sum\xC3\xA9 \xE6\x96\x87\xE6\x9B\xB8");
}

TEST(CodePage, AProfileFolderWithAccentsIsFound) {
  const wchar_t* before = _wgetenv(L"USERPROFILE");
  const std::wstring saved = before ? before : L"";
  ASSERT_EQ(_wputenv_s(L"USERPROFILE", L"C:\\Users\\Zo\u00EB \u6587"), 0);
  const auto profile = ostrel::platform::profile_from_environment();
  _wputenv_s(L"USERPROFILE", saved.c_str());
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->native(), std::wstring(L"C:\\Users\\Zo\u00EB \u6587"));
}

}  // namespace
