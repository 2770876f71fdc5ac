// The program's end asked for from the console, under load: the Windows stage starts this program in the role
// "--ostrel-role=end-under-load <record file>" and sends it Ctrl+C (tests/wine/console_end_test.cpp).
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace ostrel::platform
