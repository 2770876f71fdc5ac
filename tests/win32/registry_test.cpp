#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "platform/registry.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/second_process.hpp"

namespace ostrel::platform {
namespace {

const std::wstring kUninstall = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::u16string u16(const std::wstring& w) { return std::u16string(w.begin(), w.end()); }

std::vector<std::uint8_t> bytes_of(const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  return std::vector<std::uint8_t>(p, p + size);
}

// An application's entry in the user's Uninstall key, written through the system and removed after.
class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = testing::win32::unique_name(L"OstrelTestApp");
    HKEY key = nullptr;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, (kUninstall + L"\\" + app_).c_str(), 0, nullptr, 0, KEY_WRITE,
                                nullptr, &key, nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(key, L"DisplayName", 0, REG_SZ, reinterpret_cast<const BYTE*>(kName.c_str()),
                               static_cast<DWORD>((kName.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    const DWORD one = 1;
    ASSERT_EQ(::RegSetValueExW(key, L"SystemComponent", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(key, L"Odd", 0, REG_BINARY, kOdd, sizeof kOdd), ERROR_SUCCESS);
    ::RegCloseKey(key);
  }
  void TearDown() override { ::RegDeleteTreeW(HKEY_CURRENT_USER, (kUninstall + L"\\" + app_).c_str()); }

  const std::wstring kName = L"Ostrel \u00C9diteur \u2014 \U0001F600";
  static constexpr BYTE kOdd[3] = {1, 2, 3};
  std::wstring app_;
};

TEST_F(RegistryTest, ReadsTheUsersUninstallEntryAsWritten) {
  auto registry = win32::make_registry();
  const auto uninstall = registry->open_key(kHkeyCurrentUser, u16(kUninstall));
  ASSERT_TRUE(uninstall.has_value()) << uninstall.error();

  // Its subkeys, in the system's order, until it says there are no more.
  std::vector<std::u16string> names;
  for (std::uint32_t i = 0;; ++i) {
    const auto name = registry->enum_key(*uninstall, i, 256);
    if (!name) {
      EXPECT_EQ(name.error(), kErrorNoMoreItems);
      break;
    }
    names.push_back(*name);
  }
  const auto at = std::find(names.begin(), names.end(), u16(app_));
  ASSERT_NE(at, names.end());
  const auto index = static_cast<std::uint32_t>(at - names.begin());
  // A buffer one unit short of the name and its terminator.
  const auto short_buffer = registry->enum_key(*uninstall, index, app_.size());
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_EQ(short_buffer.error(), kErrorMoreData);
  EXPECT_EQ(registry->enum_key(*uninstall, index, app_.size() + 1), u16(app_));

  const auto app = registry->open_key(*uninstall, u16(app_));
  ASSERT_TRUE(app.has_value()) << app.error();
  const auto name_bytes = bytes_of(kName.c_str(), (kName.size() + 1) * sizeof(wchar_t));
  EXPECT_EQ(registry->value_size(*app, u"DisplayName"), name_bytes.size());
  // Value names are read without regard to case, as the system compares them.
  EXPECT_EQ(registry->read_value(*app, u"displayname", static_cast<std::uint32_t>(name_bytes.size())), name_bytes);
  const auto cut = registry->read_value(*app, u"DisplayName", static_cast<std::uint32_t>(name_bytes.size() - 1));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error(), kErrorMoreData);

  const DWORD one = 1;
  EXPECT_EQ(registry->read_value(*app, u"SystemComponent", 64), bytes_of(&one, 4));
  EXPECT_EQ(registry->value_size(*app, u"Odd"), 3u);
  EXPECT_EQ(registry->read_value(*app, u"Odd", 3), bytes_of(kOdd, 3));

  const auto missing = registry->value_size(*app, u"NoSuchValue");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), kErrorFileNotFound);
  const auto missing_read = registry->read_value(*app, u"NoSuchValue", 64);
  ASSERT_FALSE(missing_read.has_value());
  EXPECT_EQ(missing_read.error(), kErrorFileNotFound);

  registry->close_key(*app);
  registry->close_key(*uninstall);
}

TEST_F(RegistryTest, OpensTheMachinesUninstallKeyAndRefusesMissingKeys) {
  auto registry = win32::make_registry();
  const auto machine = registry->open_key(kHkeyLocalMachine, u16(kUninstall));
  ASSERT_TRUE(machine.has_value()) << machine.error();
  registry->close_key(*machine);

  const auto missing = registry->open_key(kHkeyCurrentUser, u16(kUninstall + L"\\NoSuchOstrelApp"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), kErrorFileNotFound);

  // The full path from the predefined key reads the same entry; closing a predefined key is harmless.
  const auto direct = registry->open_key(kHkeyCurrentUser, u16(kUninstall + L"\\" + app_));
  ASSERT_TRUE(direct.has_value()) << direct.error();
  EXPECT_EQ(registry->value_size(*direct, u"Odd"), 3u);
  registry->close_key(*direct);
  registry->close_key(kHkeyCurrentUser);
  const auto again = registry->open_key(kHkeyCurrentUser, u16(kUninstall));
  ASSERT_TRUE(again.has_value()) << again.error();
  registry->close_key(*again);
}

}  // namespace
}  // namespace ostrel::platform
