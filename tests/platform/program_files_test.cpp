#include <gtest/gtest.h>

#include <string>

#include "platform/program_files.hpp"

namespace ostrel::platform {
namespace {

// The extension is read as the file system reads the name: trailing dots and spaces dropped, case ignored,
// the last component only; what runs code is the fixed list and each entry of PATHEXT.
TEST(ProgramFilesTest, ExtensionsAsWindowsReadsThem) {
  struct Case {
    std::string name;
    std::string extension;
    bool runs;
  } cases[] = {
      {"x.bat", ".bat", true},
      {"x.bat.", ".bat", true},
      {"x.bat ", ".bat", true},
      {"x.BAT. . .", ".bat", true},
      {".cmd", ".cmd", true},
      {R"(C:\Users\me\Downloads\Setup.EXE)", ".exe", true},
      {"/home/me/Downloads/page.url", ".url", true},
      {"report.pdf.lnk", ".lnk", true},
      {"old-dos-app.PIF", ".pif", true},
      {"Tool.appref-ms", ".appref-ms", true},
      {"desktop.scf", ".scf", true},
      {"tool.foo", ".foo", true},
      {"tool.foo.", ".foo", true},
      {"report.pdf", ".pdf", false},
      {"archive.exe.zip", ".zip", false},
      {"x.batch", ".batch", false},
      {"README", "", false},
      {"folder.exe/file", "", false},
      {"...", "", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_extension(c.name), c.extension) << '"' << c.name << '"';
    EXPECT_EQ(runs_as_program(c.name, ".COM;.EXE; .FOO ;;BAR;."), c.runs) << '"' << c.name << '"';
  }
  // An entry without its dot is not an extension.
  EXPECT_FALSE(runs_as_program("x.bar", "BAR"));
}

}  // namespace
}  // namespace ostrel::platform
