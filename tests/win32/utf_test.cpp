// The one conversion between the program's UTF-8 and the system's UTF-16, with its three choices, and a file
// name that is not valid Unicode going through the file tools and back to the same file.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/kit/async.hpp"
#include "core/tools/registry.hpp"
#include "platform/utf8_path.hpp"
#include "platform/win32/utf.hpp"
#include "daemon/tools/files/files.hpp"
#include "tests/win32/wine_gap.hpp"

namespace ostrel::platform::win32 {
namespace {

namespace fs = std::filesystem;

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

// The file tools' own user folders, in a folder of this test.
class OddName : public ::testing::Test {
 protected:
  void SetUp() override {
    wchar_t saved[32768];
    const DWORD n = ::GetEnvironmentVariableW(L"USERPROFILE", saved, 32768);
    if (n > 0 && n < 32768) saved_ = std::wstring(saved, n);
    profile_ = fs::temp_directory_path() / (L"ostrel-odd-" + std::to_wstring(::GetCurrentProcessId()));
    fs::remove_all(profile_);
    fs::create_directories(profile_ / L"Documents");
    ASSERT_TRUE(::SetEnvironmentVariableW(L"USERPROFILE", profile_.c_str()));
    actuator::files::register_tools(*registry_);
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(L"USERPROFILE", saved_ ? saved_->c_str() : nullptr);
    std::error_code ec;
    fs::remove_all(profile_, ec);
  }
  tools::ToolResult call(const std::string& name, const tools::Json& params) {
    auto tool = tools::get(*registry_, name);
    EXPECT_TRUE(tool) << name;
    return kit::run_sync([](std::shared_ptr<tools::Tool> t, tools::Json p) -> kit::Task<tools::ToolResult> {
      tools::ToolContext ctx;
      co_return co_await t->call(p, ctx);
    }(tool, params));
  }

  std::optional<std::wstring> saved_;
  fs::path profile_;
  std::shared_ptr<tools::ToolRegistry> registry_ = tools::ToolRegistry::make();
};

// A name with a lone surrogate is listed (its path in WTF-8), and that path names the same file again: it is read,
// then renamed.
TEST_F(OddName, ANameWithALoneSurrogateRoundTripsThroughTheFileTools) {
  const fs::path folder = profile_ / L"Documents";
  const fs::path odd = folder / std::wstring(L"odd\xD800name.txt");
  // The program's text for the path names the same units again, whatever the file system holds.
  EXPECT_EQ(utf8_path(platform::path_bytes(odd)).native(), odd.native());
  HANDLE h = ::CreateFileW(odd.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) OSTREL_WINE_GAP("no file can be named with a lone surrogate (error " << ::GetLastError() << ")");
  DWORD written = 0;
  ASSERT_TRUE(::WriteFile(h, "surrogate", 9, &written, nullptr));
  ::CloseHandle(h);
  // The name as the folder holds it: Wine keeps names as UTF-8 on its Unix side, where a lone surrogate has no form.
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((folder / L"odd*").c_str(), &found);
  ASSERT_NE(search, INVALID_HANDLE_VALUE);
  ::FindClose(search);
  if (std::wstring(found.cFileName) != odd.filename().native())
    OSTREL_WINE_GAP("a lone surrogate in a file name does not come back from the folder as it was written");

  auto listed = call("file.list", {{"dirHint", platform::path_bytes(folder)}});
  ASSERT_TRUE(listed && listed->ok) << (listed ? listed->error : listed.error().text());
  const auto& entries = listed->data["entries"];
  ASSERT_EQ(entries.size(), 1u) << entries.size();
  EXPECT_EQ(entries[0]["name"], "") << "no text names it";
  const std::string path = entries[0]["path"].get<std::string>();
  EXPECT_EQ(path, platform::path_bytes(odd));
  EXPECT_EQ(utf8_path(path).native(), odd.native());

  auto read = call("file.read", {{"path", path}});
  ASSERT_TRUE(read && read->ok) << (read ? read->error : read.error().text());
  EXPECT_EQ(read->data["content"], "surrogate");

  auto renamed = call("file.rename", {{"path", path}, {"newName", "plain.txt"}});
  ASSERT_TRUE(renamed && renamed->ok) << (renamed ? renamed->error : renamed.error().text());
  EXPECT_FALSE(fs::exists(odd));
  EXPECT_TRUE(fs::exists(folder / L"plain.txt"));
}

}  // namespace
}  // namespace ostrel::platform::win32
