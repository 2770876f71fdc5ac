// Paths and UTF-8 text on Windows, where a path is UTF-16 inside.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "core/text.hpp"
#include "platform/utf8_path.hpp"

namespace ostrel::platform {
namespace {

TEST(Utf8Path, TextAndPathsRoundTrip) {
  const char* names[] = {"notes.txt", "R\xC3\xA9sum\xC3\xA9.docx", "\xE6\x96\x87\xE6\x9B\xB8\\plan.md",
                         "\xF0\x9F\x93\x81 folder"};
  for (const char* name : names) {
    const auto path = utf8_path(name);
    EXPECT_EQ(path.string(), name);
    EXPECT_EQ(path_bytes(path), name);
  }
  // "é" is one UTF-16 unit, not the two bytes of its UTF-8 form.
  EXPECT_EQ(utf8_path("\xC3\xA9").native(), std::wstring(L"\u00E9"));
}

TEST(Utf8Path, ALoneSurrogateReadsAsInvalidText) {
  const std::filesystem::path odd(std::wstring(L"a\xD800z"));
  const std::string bytes = path_bytes(odd);
  EXPECT_EQ(bytes, "a\xED\xA0\x80z");
  EXPECT_FALSE(text::is_valid_utf8(bytes));
  // The program's text for the path names the same units again.
  EXPECT_EQ(utf8_path(bytes).native(), odd.native());
}

TEST(Utf8Path, AFileNamedInUtf8IsFoundByItsWideName) {
  const auto dir = std::filesystem::temp_directory_path() / L"ostrel-utf8-\u00E9";
  std::filesystem::remove_all(dir);
  ASSERT_TRUE(std::filesystem::create_directories(dir));
  { std::ofstream(dir / utf8_path("R\xC3\xA9sum\xC3\xA9.txt")) << "x"; }
  EXPECT_TRUE(std::filesystem::exists(dir / L"R\u00E9sum\u00E9.txt"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ostrel::platform
