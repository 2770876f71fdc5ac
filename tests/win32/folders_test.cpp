#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "platform/folders.hpp"
#include "platform/win32/factories.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

std::optional<std::wstring> variable(const wchar_t* name) {
  wchar_t buffer[32768];
  const DWORD n = ::GetEnvironmentVariableW(name, buffer, 32768);
  if (n == 0 || n >= 32768) return std::nullopt;
  return std::wstring(buffer, n);
}

bool same_folder(const fs::path& a, const fs::path& b) {
  std::error_code ea, eb;
  return fs::equivalent(a, b, ea) && !ea && !eb;
}

// Puts USERPROFILE back as it was, whatever a test set it to.
class ProfileVariable : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = variable(L"USERPROFILE"); }
  void TearDown() override { ::SetEnvironmentVariableW(L"USERPROFILE", saved_ ? saved_->c_str() : nullptr); }
  std::optional<std::wstring> saved_;
};

TEST(FoldersTest, KnownFoldersLieInTheUsersProfile) {
  auto folders = win32::make_folders();
  const auto profile = folders->known_folder(KnownFolder::Profile);
  ASSERT_TRUE(profile.has_value());
  EXPECT_TRUE(profile->is_absolute()) << profile->string();
  EXPECT_TRUE(fs::is_directory(*profile)) << profile->string();
  const auto from_environment = variable(L"USERPROFILE");
  ASSERT_TRUE(from_environment.has_value());
  EXPECT_TRUE(same_folder(*profile, *from_environment)) << profile->string();

  struct Case {
    KnownFolder folder;
    const wchar_t* below_profile;
  };
  for (const Case& c : {Case{KnownFolder::LocalAppData, L"AppData\\Local"}, Case{KnownFolder::Documents, L"Documents"},
                        Case{KnownFolder::Downloads, L"Downloads"}, Case{KnownFolder::Desktop, L"Desktop"},
                        Case{KnownFolder::Music, L"Music"}, Case{KnownFolder::Pictures, L"Pictures"},
                        Case{KnownFolder::Videos, L"Videos"}}) {
    const auto got = folders->known_folder(c.folder);
    ASSERT_TRUE(got.has_value()) << fs::path(c.below_profile).string();
    // Compared as folders: one spelling may differ from the other in case.
    EXPECT_TRUE(same_folder(*got, *profile / c.below_profile) || *got == *profile / c.below_profile)
        << got->string() << " for " << fs::path(c.below_profile).string();
  }

  const auto local = variable(L"LOCALAPPDATA");
  ASSERT_TRUE(local.has_value());
  EXPECT_TRUE(same_folder(*folders->known_folder(KnownFolder::LocalAppData), *local));

  const auto pub = folders->known_folder(KnownFolder::Public);
  const auto public_desktop = folders->known_folder(KnownFolder::PublicDesktop);
  ASSERT_TRUE(pub.has_value());
  ASSERT_TRUE(public_desktop.has_value());
  EXPECT_EQ(public_desktop->parent_path(), *pub);
  if (const auto pub_variable = variable(L"PUBLIC")) {
    EXPECT_TRUE(same_folder(*pub, *pub_variable));
  }
}

TEST_F(ProfileVariable, ProfileFromEnvironmentKeepsEveryCharacterAndRefusesWhatIsNoFolder) {
  // Greek and Chinese: neither is in the ANSI code page of an English system, so a narrow read loses them.
  const std::wstring wide = L"C:\\Users\\\u03A9\u03BC\u03AD\u03B3\u03B1 \u7528\u6237";
  ASSERT_TRUE(::SetEnvironmentVariableW(L"USERPROFILE", wide.c_str()));
  const auto profile = profile_from_environment();
  ASSERT_TRUE(profile.has_value());
  EXPECT_EQ(profile->wstring(), wide);

  // The last one holds an unpaired surrogate: no text names it.
  const wchar_t* refused[] = {L"relative\\folder", L"\\no-drive", L"C:drive-relative", L"C:\\bad\xD800half"};
  for (std::size_t i = 0; i < std::size(refused); ++i) {
    ASSERT_TRUE(::SetEnvironmentVariableW(L"USERPROFILE", refused[i]));
    EXPECT_FALSE(profile_from_environment().has_value()) << "case " << i;
  }
  ASSERT_TRUE(::SetEnvironmentVariableW(L"USERPROFILE", L""));
  EXPECT_FALSE(profile_from_environment().has_value());
  ASSERT_TRUE(::SetEnvironmentVariableW(L"USERPROFILE", nullptr));
  EXPECT_FALSE(profile_from_environment().has_value());
}

}  // namespace
}  // namespace ostrel::platform
