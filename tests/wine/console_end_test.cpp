// Ctrl+C under load, on the Windows program's own end (tests/win32/end_requests_test.cpp holds the program's side).
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <string>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/wine/wine_fixture.hpp"

namespace ostrel::testing {
namespace {

// While another thread is in the middle of a console write for ever, Ctrl+C still ends the program with status 0,
// and the record being written when it came is on disk: the end takes no lock that thread holds, and lets the
// queued writes land first.
TEST_F(WindowsProgram, CtrlCWhileAnotherThreadWritesEndsCleanlyAndKeepsTheQueuedRecord) {
  const fs::path program = helper_.parent_path() / "ostrel_win32_tests.exe";
  ASSERT_TRUE(fs::exists(program)) << program;
  const fs::path record = profile() / "end-record.txt";
  fs::remove(record);
  const auto argv = windows_argv({"--ostrel-role=end-under-load", win_profile() + "\\end-record.txt"}, program);
  say("start " + shown(argv));
  ChildProcess running(argv, windows_env());
  ASSERT_TRUE(running.wait_for_output("busy", 120000)) << running.out() << running.err();
  running.signal(SIGINT);
  const auto ended = running.wait(60000);
  say_ended(ended);
  EXPECT_EQ(ended.exit_code, 0) << "Ctrl+C under load did not end the program with status 0" << ended_by(ended);
  EXPECT_EQ(read_file(record), "the last record\n");
}

}  // namespace
}  // namespace ostrel::testing
