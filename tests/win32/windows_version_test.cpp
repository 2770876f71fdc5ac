#include <gtest/gtest.h>

#include "platform/win32/windows_version.hpp"

namespace ostrel::platform::win32 {
namespace {

TEST(WindowsVersionTest, BelowWindows10Version2004TheProgramRefusesToStartOutsideWine) {
  const std::string too_old = "this program needs Windows 10 version 2004 (build 19041) or later; this system is ";
  const struct {
    const char* what;
    std::optional<WindowsVersion> version;
    bool under_wine;
    std::optional<std::string> message;
  } cases[] = {
      {"Windows 7", WindowsVersion{6, 1, 7601}, false, too_old + "6.1 build 7601"},
      {"Windows 8.1", WindowsVersion{6, 3, 9600}, false, too_old + "6.3 build 9600"},
      {"Windows 10 1909", WindowsVersion{10, 0, 18363}, false, too_old + "10.0 build 18363"},
      {"Windows 10 2004", WindowsVersion{10, 0, 19041}, false, std::nullopt},
      {"Windows 10 22H2", WindowsVersion{10, 0, 19045}, false, std::nullopt},
      {"Windows 11", WindowsVersion{10, 0, 22631}, false, std::nullopt},
      {"a later major version", WindowsVersion{11, 0, 100}, false, std::nullopt},
      {"a system that cannot tell", std::nullopt, false, std::nullopt},
      {"Wine's fresh prefix (Windows 7)", WindowsVersion{6, 1, 7601}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(too_old_message(c.version, c.under_wine), c.message);
  }
}

// The check reads the real version: where these tests run, the program would start.
TEST(WindowsVersionTest, TheRunningSystemTellsItsVersionAndPasses) {
  const auto version = running_windows_version();
  ASSERT_TRUE(version.has_value());
  EXPECT_GE(version->major, 6u);
  EXPECT_EQ(too_old_message(version, running_under_wine()), std::nullopt)
      << version->major << "." << version->minor << " build " << version->build;
}

}  // namespace
}  // namespace ostrel::platform::win32
