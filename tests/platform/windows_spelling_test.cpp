#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/files.hpp"

namespace ostrel::platform::files {
namespace {

// The path spellings Windows reads as something other than the plain path they show, and their plain
// neighbours that must stay admitted.
TEST(WindowsSpellingTest, RefusesWhatWindowsReadsDifferently) {
  struct Case {
    std::string path;
    bool refused;
  } cases[] = {
      {R"(C:\Users\me\Documents\notes.txt)", false},
      {R"(C:/Users/me\Documents/notes.txt)", false},
      {R"(c:\Users\me\Documents\)", false},
      {R"(C:\Users\me\Documents\..\.ostrel\settings.toml)", false},  // resolved, then refused as private
      {R"(C:\Users\me\OSTREL~1\settings.toml)", false},               // resolved to its long name first
      {R"(C:\Users\me\Documents\con.txt.bak)", true},
      {R"(C:\Users\me\Documents\console.txt)", false},
      {R"(C:\Users\me\Documents\COM10)", false},
      {R"(C:\Users\me\Documents\LPTX.txt)", false},
      {R"(C:\Users\me\Documents\.ostrel)", false},
      {"notes.txt", false},
      // Drive- and root-relative.
      {"C:notes.txt", true},
      {"C:", true},
      {R"(C:..\x)", true},
      {R"(\Users\me\notes.txt)", true},
      {"/Users/me/notes.txt", true},
      // Prefixes and UNC.
      {R"(\\?\C:\Windows\System32\config\SAM)", true},
      {R"(\\.\C:\Windows\win.ini)", true},
      {R"(\??\C:\Windows\win.ini)", true},
      {R"(//?/C:/Windows/win.ini)", true},
      {R"(\\server\share\notes.txt)", true},
      {R"(\\127.0.0.1\c$\Windows\win.ini)", true},
      {R"(\\.\PhysicalDrive0)", true},
      // Devices, with extensions, trailing spaces and any case, in any folder.
      {R"(C:\Users\me\Documents\CON)", true},
      {R"(C:\Users\me\Documents\nul)", true},
      {R"(C:\Users\me\Documents\NUL.txt)", true},
      {R"(C:\Users\me\Documents\aux .log)", true},
      {R"(C:\Users\me\Documents\Com1)", true},
      {R"(C:\Users\me\Documents\lpt1.txt)", true},
      {R"(C:\Users\me\Documents\COM9)", true},
      {"C:\\Users\\me\\Documents\\COM\xC2\xB9", true},
      {R"(C:\Users\me\Documents\PRN\x.txt)", true},
      {R"(C:\Users\me\Documents\CONOUT$)", true},
      // Streams.
      {R"(C:\Users\me\Documents\notes.txt:hidden)", true},
      {R"(C:\Users\me\Documents\notes.txt::$DATA)", true},
      {R"(C:\Users\me\.ostrel:stream)", true},
      {"notes.txt:hidden", true},
      // Trailing dots and spaces, which Windows drops.
      {R"(C:\Users\me\.ostrel.\settings.toml)", true},
      {R"(C:\Users\me\.ostrel \settings.toml)", true},
      {R"(C:\Users\me\Documents\notes.txt.)", true},
      {R"(C:\Users\me\Documents\notes.txt. . )", true},
      // Wildcards.
      {R"(C:\Users\me\Documents\*.txt)", true},
      {R"(C:\Users\me\Documents\<notes>)", true},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_spelling_refused(c.path), c.refused) << c.path;
}


// How Windows reads a refused spelling, so that its refusal can say what it named.
TEST(WindowsSpellingTest, PlainReadings) {
  struct Case {
    std::string path;
    std::optional<std::string> plain;
  } cases[] = {
      {R"(C:\Users\me\.ostrel.\settings.toml)", R"(C:\Users\me\.ostrel\settings.toml)"},
      {R"(C:\Users\me\.ostrel \settings.toml)", R"(C:\Users\me\.ostrel\settings.toml)"},
      {R"(C:/Users/me/.ostrel . ./settings.toml. )", R"(C:\Users\me\.ostrel\settings.toml)"},
      {R"(C:\Users\me\\Documents\..\.ostrel\x)", R"(C:\Users\me\Documents\..\.ostrel\x)"},
      {R"(\\.\C:\Users\me\.ostrel.\x)", R"(C:\Users\me\.ostrel\x)"},
      // Taken as written: the file system sees a folder named ".ostrel." there.
      {R"(\\?\C:\Users\me\.ostrel\settings.toml)", R"(C:\Users\me\.ostrel\settings.toml)"},
      {R"(\\?\C:\Users\me\.ostrel.\x)", R"(C:\Users\me\.ostrel.\x)"},
      {R"(\??\C:\Users\me\x)", R"(C:\Users\me\x)"},
      {R"(//?/C:/Users/me/x)", R"(C:\Users\me\x)"},
      {R"(C:\Users\me\Documents\*.txt)", R"(C:\Users\me\Documents\*.txt)"},
      {R"(C:\Users\me\. .\x)", std::nullopt},
      {"C:notes.txt", std::nullopt},
      {R"(\Users\me\x)", std::nullopt},
      {R"(\\server\share\x)", std::nullopt},
      {R"(\\?\UNC\server\share\x)", std::nullopt},
      {R"(\\.\PhysicalDrive0)", std::nullopt},
      {"notes.txt", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(windows_plain_reading(c.path), c.plain) << c.path;
  EXPECT_TRUE(windows_invalid_name_character(R"(C:\a\b|c)"));
  EXPECT_FALSE(windows_invalid_name_character(R"(C:\a\b.c)"));
}

// Names compared as Windows compares them: each UTF-16 unit upper-cased alone, nothing folded further.
TEST(WindowsSpellingTest, NamesCompareWithoutRegardToCase) {
  struct Case {
    std::string a, b;
    bool same;
  } cases[] = {
      {".ostrel", ".OSTREL", true},
      {".ostrel", ".Ostrel", true},
      {".ostrel", ".ostrel", true},
      {".ostrel", ".ostrel2", false},
      {".ostrel", ".ostre", false},
      {"\xC3\xA4rger", "\xC3\x84RGER", true},                // Latin-1
      {"\xCE\xB1\xCE\xB2", "\xCE\x91\xCE\x92", true},        // Greek
      {"\xD0\xB4\xD0\xBE\xD0\xBA", "\xD0\x94\xD0\x9E\xD0\x9A", true},  // Cyrillic
      {"stra\xC3\x9F" "e", "STRASSE", false},                 // no folding of one letter into two
      {"\xF0\x90\x90\xA8", "\xF0\x90\x90\x80", false},        // a pair beyond the first plane stays as it is
      {"a", "b", false},
      {"", "", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_same_name(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(windows_same_name(c.b, c.a), c.same) << c.b << " / " << c.a;
  }
}

}  // namespace
}  // namespace ostrel::platform::files
