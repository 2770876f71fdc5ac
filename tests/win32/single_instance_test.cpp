#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "platform/single_instance.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/second_process.hpp"

namespace ostrel::platform {
namespace {

using testing::win32::SecondProcess;

std::string narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

// The second process: creates the mutex named by its third argument, reports, holds it until released, and
// exits with the last error its creation gave (0 or ERROR_ALREADY_EXISTS), or 1 when the creation failed.
[[maybe_unused]] const bool kHolder = [] {
  auto args = testing::win32::role_arguments(L"hold-mutex");
  if (!args) return false;
  if (args->size() < 3) ::ExitProcess(2);
  const NamedMutex m = win32::make_single_instance()->create_mutex(narrow((*args)[2]));
  testing::win32::signal_ready(*args);
  testing::win32::wait_release(*args);
  ::ExitProcess(m.handle == 0 ? 1 : m.last_error);
}();

TEST(SingleInstanceTest, NameHeldByAnotherProcessIsTakenUntilThatProcessEnds) {
  const std::wstring name = testing::win32::unique_name(L"Global\\TamrivoVoiceDaemonTest");
  auto instance = win32::make_single_instance();
  {
    SecondProcess first(L"hold-mutex", {name});
    ASSERT_TRUE(first.started());
    ASSERT_TRUE(first.wait_ready());
    const NamedMutex second = instance->create_mutex(narrow(name));
    EXPECT_NE(second.handle, 0u);
    EXPECT_EQ(second.last_error, kErrorAlreadyExists);
    EXPECT_TRUE(second.already_exists());
    ::CloseHandle(reinterpret_cast<HANDLE>(second.handle));
    EXPECT_EQ(first.wait_exit(), 0u) << "the first holder created the name";
  }
  // The system let go of the name with its holder.
  const NamedMutex after = instance->create_mutex(narrow(name));
  EXPECT_NE(after.handle, 0u);
  EXPECT_FALSE(after.already_exists());

  // While this process holds it, a new process is the second instance.
  SecondProcess late(L"hold-mutex", {name});
  ASSERT_TRUE(late.started());
  EXPECT_EQ(late.wait_exit(), static_cast<DWORD>(kErrorAlreadyExists));
  ::CloseHandle(reinterpret_cast<HANDLE>(after.handle));
}

TEST(SingleInstanceTest, SecondCreationInTheSameProcessSeesTheNameTaken) {
  const std::string name = narrow(testing::win32::unique_name(L"Global\\TamrivoVoiceDaemonTest"));
  auto instance = win32::make_single_instance();
  const NamedMutex first = instance->create_mutex(name);
  const NamedMutex second = instance->create_mutex(name);
  EXPECT_FALSE(first.already_exists());
  EXPECT_TRUE(second.already_exists());
  EXPECT_NE(first.handle, second.handle);
  ::CloseHandle(reinterpret_cast<HANDLE>(first.handle));
  ::CloseHandle(reinterpret_cast<HANDLE>(second.handle));
}

TEST(SingleInstanceTest, RefusedNameGivesNoHandleAndTheSystemsCode) {
  auto instance = win32::make_single_instance();
  // A namespace that does not exist; and an event of the same name, which a mutex cannot open.
  const NamedMutex bad = instance->create_mutex("NoSuchNamespace\\TamrivoVoiceDaemonTest");
  EXPECT_EQ(bad.handle, 0u);
  EXPECT_NE(bad.last_error, 0u);
  EXPECT_FALSE(bad.already_exists());

  const std::wstring name = testing::win32::unique_name(L"Local\\TamrivoVoiceDaemonTest");
  HANDLE event = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
  ASSERT_NE(event, nullptr);
  const NamedMutex clash = instance->create_mutex(narrow(name));
  EXPECT_EQ(clash.handle, 0u);
  EXPECT_EQ(clash.last_error, static_cast<std::uint32_t>(ERROR_INVALID_HANDLE));
  ::CloseHandle(event);
}

}  // namespace
}  // namespace ostrel::platform
