#include <gtest/gtest.h>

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

}  // namespace
}  // namespace ostrel::platform::files
