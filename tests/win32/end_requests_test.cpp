// The program's end asked for from outside. Under load from the console: the Windows stage starts this program in
// the role "--ostrel-role=end-under-load <record file>" and sends it Ctrl+C (tests/wine/console_end_test.cpp). At
// the end of the session: the test below.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "core/kit/async.hpp"
#include "core/kit/background.hpp"
#include "platform/end_requests.hpp"
#include "tests/win32/second_process.hpp"
#include "daemon/program_end.hpp"

namespace ostrel::platform {
namespace {

// The end as the program installs it; a record still being written when Ctrl+C comes, as the last turn's trace
// line may be; and, once "busy" is printed, another thread in the middle of a console write for ever, holding the
// C runtime's lock on standard output.
[[maybe_unused]] const bool kEndUnderLoad = [] {
  auto args = testing::win32::role_arguments(L"end-under-load");
  if (!args) return false;
  if (args->empty()) ::ExitProcess(2);
  end_requests::install([] { program_end::finish(); }, program_end::kRequestLimit);
  kit::spawn_write([](std::filesystem::path file) -> kit::Task<void> {
    auto writing = kit::blocking([file] {
      ::Sleep(500);
      std::ofstream(file, std::ios::binary) << "the last record\n";
    });
    co_await std::move(writing);
  }(std::filesystem::path((*args)[0])));
  std::thread([] {
    _lock_file(stdout);
    for (;;) {
      std::fputs("busy\n", stdout);
      std::fflush(stdout);
      ::Sleep(1);
    }
  }).detach();
  ::Sleep(INFINITE);
  return true;
}();

// The end as the program installs it, with something asked of every end: the record that says it ran. The test
// below plays Windows at a log-off, sending the messages a session's end sends to every top-level window.
[[maybe_unused]] const bool kEndAtSessionEnd = [] {
  auto args = testing::win32::role_arguments(L"end-at-session-end");
  if (!args) return false;
  if (args->size() < 3) ::ExitProcess(2);
  static const std::filesystem::path record((*args)[2]);
  static program_end::AtEnd said([] { std::ofstream(record, std::ios::binary) << "the end ran\n"; });
  end_requests::install([] { program_end::finish(); }, program_end::kRequestLimit);
  testing::win32::signal_ready(*args);
  ::Sleep(INFINITE);
  return true;
}();

HWND top_level_window_of(DWORD process) {
  struct Search {
    DWORD process;
    HWND found;
  } search{process, nullptr};
  ::EnumWindows(
      [](HWND hwnd, LPARAM l) -> BOOL {
        auto* s = reinterpret_cast<Search*>(l);
        DWORD owner = 0;
        ::GetWindowThreadProcessId(hwnd, &owner);
        if (owner != s->process) return TRUE;
        s->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// A log-off or shutdown tells a program with windows through its top-level windows, never through the console's
// handler: the program lets the session end, runs its own end, and ends with status 0.
TEST(EndRequestsTest, TheEndOfTheSessionRunsTheProgramsEnd) {
  const auto record = std::filesystem::temp_directory_path() /
                      (std::string("ostrel-session-end-") + std::to_string(::GetCurrentProcessId()) + ".txt");
  std::filesystem::remove(record);
  testing::win32::SecondProcess role(L"end-at-session-end", {record.wstring()});
  ASSERT_TRUE(role.started());
  ASSERT_TRUE(role.wait_ready());
  HWND window = nullptr;
  // A loaded machine gets a generous minute for the window to come up.
  for (int i = 0; i < 600 && !window; ++i) {
    window = top_level_window_of(role.id());
    if (!window) ::Sleep(100);
  }
  ASSERT_NE(window, nullptr) << "no top-level window hears the end of the session";
  DWORD_PTR answer = 0;
  ASSERT_TRUE(::SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 30'000,
                                    &answer));
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE)) << "the program held up the end of the session";
  // Answered only once the process has ended, if ever: the process's end is what is waited for.
  ::SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_ABORTIFHUNG, 30'000, &answer);
  const auto code = role.wait_exit();
  ASSERT_TRUE(code.has_value()) << "the program did not end with the session";
  EXPECT_EQ(*code, 0u);
  std::ifstream in(record, std::ios::binary);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "the end ran\n");
  in.close();
  std::filesystem::remove(record);
}

}  // namespace
}  // namespace ostrel::platform
