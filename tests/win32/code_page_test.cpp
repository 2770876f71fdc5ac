// The program's manifest makes its code page UTF-8: arguments and the environment reach it as UTF-8 text.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <string>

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

// The manifest the program and these tests carry declares long paths and per-monitor DPI awareness, v2 first.
TEST(CodePage, TheManifestDeclaresLongPathsAndDpiAwareness) {
  HRSRC found = ::FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(found, nullptr);
  HGLOBAL loaded = ::LoadResource(nullptr, found);
  ASSERT_NE(loaded, nullptr);
  const std::string text(static_cast<const char*>(::LockResource(loaded)), ::SizeofResource(nullptr, found));
  for (const char* declared :
       {"<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true</longPathAware>",
        "<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>",
        "<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, "
        "PerMonitor</dpiAwareness>"})
    EXPECT_NE(text.find(declared), std::string::npos) << declared;
}

}  // namespace
