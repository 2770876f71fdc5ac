#include <gtest/gtest.h>

#include <windows.h>

#include <algorithm>
#include <string>
#include <thread>

#include "platform/processes.hpp"
#include "platform/win32/factories.hpp"
#include "tests/win32/second_process.hpp"

namespace ostrel::platform {
namespace {

using testing::win32::SecondProcess;

// A second process that only waits to be released.
[[maybe_unused]] const bool kWaiter = [] {
  auto args = testing::win32::role_arguments(L"wait");
  if (!args) return false;
  testing::win32::signal_ready(*args);
  testing::win32::wait_release(*args);
  ::ExitProcess(0);
}();

std::u16string own_path() {
  const std::wstring path = testing::win32::own_executable();
  return std::u16string(path.begin(), path.end());
}

std::u16string lower(std::u16string s) {
  for (auto& c : s)
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c - u'A' + u'a');
  return s;
}

TEST(ProcessesTest, ImagePathOfThisAndAnotherProcessAndOfOneThatEnded) {
  auto processes = win32::make_processes();
  const auto own = processes->image_path(::GetCurrentProcessId());
  ASSERT_TRUE(own.has_value()) << own.error();
  EXPECT_EQ(lower(*own), lower(own_path()));

  DWORD ended_id = 0;
  {
    SecondProcess other(L"wait", {});
    ASSERT_TRUE(other.started());
    ASSERT_TRUE(other.wait_ready());
    const auto path = processes->image_path(other.id());
    ASSERT_TRUE(path.has_value()) << path.error();
    EXPECT_EQ(lower(*path), lower(own_path()));
    ended_id = other.id();
  }
  // Its handles are closed with it, so the id names no process any more (unless the system reused it).
  const auto gone = processes->image_path(ended_id);
  if (!gone) {
    EXPECT_NE(gone.error(), 0u);
  }

  const auto none = processes->image_path(0xFFFFFFF0u);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error(), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
}

TEST(ProcessesTest, ListHoldsThisProcessAndKeepsToItsCapacity) {
  auto processes = win32::make_processes();
  SecondProcess other(L"wait", {});
  ASSERT_TRUE(other.started());
  ASSERT_TRUE(other.wait_ready());
  const auto ids = processes->enum_processes(2048);
  ASSERT_TRUE(ids.has_value()) << ids.error();
  EXPECT_NE(std::find(ids->begin(), ids->end(), ::GetCurrentProcessId()), ids->end());
  EXPECT_NE(std::find(ids->begin(), ids->end(), other.id()), ids->end());
  EXPECT_LE(ids->size(), 2048u);

  const auto one = processes->enum_processes(1);
  ASSERT_TRUE(one.has_value()) << one.error();
  EXPECT_EQ(one->size(), 1u);
  EXPECT_GE(processes->processor_count(), 1u);
}

TEST(ProcessesTest, LimitedQueryReadsTimesMemoryAndTheCutImageName) {
  auto processes = win32::make_processes();
  auto query = processes->open_limited(::GetCurrentProcessId());
  ASSERT_TRUE(query.has_value()) << query.error();

  // Work this thread can be seen to have done.
  const auto before = (*query)->cpu_time();
  ASSERT_TRUE(before.has_value());
  const ULONGLONG until = ::GetTickCount64() + 200;
  volatile std::uint64_t sink = 0;
  while (::GetTickCount64() < until) sink = sink + 1;
  const auto after = (*query)->cpu_time();
  ASSERT_TRUE(after.has_value());
  EXPECT_GT(*after, *before);

  const auto working_set = (*query)->working_set();
  ASSERT_TRUE(working_set.has_value());
  EXPECT_GT(*working_set, 64u * 1024u);

  const std::u16string full = own_path();
  EXPECT_EQ(lower((*query)->module_file_name(32768)), lower(full));
  EXPECT_EQ(lower((*query)->module_file_name(10)), lower(full.substr(0, 9)));
  EXPECT_EQ((*query)->module_file_name(full.size() + 1).size(), full.size());
  EXPECT_EQ((*query)->module_file_name(full.size()).size(), full.size() - 1);
  EXPECT_EQ((*query)->module_file_name(0), u"");

  const auto refused = processes->open_limited(0xFFFFFFF0u);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), static_cast<std::uint32_t>(ERROR_INVALID_PARAMETER));
}

}  // namespace
}  // namespace ostrel::platform
