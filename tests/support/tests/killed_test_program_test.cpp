// A test program that is killed, or told to end, while it runs a browser leaves no process and no folder behind.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "tests/support/chromium.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kChildSide = "OSTREL_KILLED_PROGRAM_CHILD";

// Processes that still run (zombies waiting for a parent's wait do not) in any of `groups`.
std::vector<std::string> still_running(const std::set<std::string>& groups) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const auto name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat;
    try {
      std::ifstream in(entry.path() / "stat");
      stat.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::ios_base::failure&) {
      continue;  // it ended between the listing and the read (libstdc++ throws on the failed read)
    }
    const auto close = stat.rfind(") ");
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 2));
    std::string state, parent, group;
    if (!(fields >> state >> parent >> group) || state == "Z") continue;
    if (groups.contains(group)) out.push_back(name + " " + stat.substr(0, close + 1));
  }
  return out;
}

// What the killed program does: a folder with a file, a program with programs of its own, and a headless
// Chromium (its helpers included) where one is installed; then it waits to be ended.
TEST(KilledTestProgram, ChildSide) {
  if (!std::getenv(kChildSide)) GTEST_SKIP() << "runs only as the child of LeavesNothingBehind";
  TempDir dir;
  write_file(dir.path() / "note.txt", "left behind?");
  ChildProcess family({"/bin/sh", "-c", "sleep 600 & sleep 600 & echo started; wait"});
  ASSERT_TRUE(family.wait_for_output("started", 60'000));
  if (!chromium_program().empty()) {
    ASSERT_EQ(Chromium::shared().start(), "");
  }
  std::printf("run %s\nready\n", run_folder().c_str());
  std::fflush(stdout);
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

// Chromium's single-instance folders in the system's temporary folder.
std::set<fs::path> chromium_temp_folders() {
  std::set<fs::path> out;
  for (const auto& entry : fs::directory_iterator(fs::temp_directory_path()))
    if (entry.path().filename().string().starts_with("org.chromium.Chromium.")) out.insert(entry.path());
  return out;
}

TEST(KilledTestProgram, LeavesNothingBehind) {
  const auto chromium_folders_before = chromium_temp_folders();
  for (const int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    ChildProcess program({"/proc/self/exe", "--gtest_filter=KilledTestProgram.ChildSide"}, {{kChildSide, "1"}});
    ASSERT_TRUE(program.wait_for_output("ready", 120'000)) << program.out() << program.err();
    const auto out = program.out();
    const auto at = out.find("run ");
    ASSERT_NE(at, std::string::npos) << out;
    const fs::path run = out.substr(at + 4, out.find('\n', at) - at - 4);
    std::set<std::string> groups;
    for (const auto& marker : fs::directory_iterator(run / ".groups")) groups.insert(marker.path().filename().string());
    ASSERT_FALSE(still_running(groups).empty()) << "the child program started nothing";
    ASSERT_GE(groups.size(), chromium_program().empty() ? 1u : 2u);

    program.signal(sig);
    EXPECT_EQ(program.wait(60'000).exit_code, -1) << "ended by the signal";
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while ((!still_running(groups).empty() || fs::exists(run)) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(still_running(groups), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(run)) << run;
  }
  std::vector<fs::path> new_folders;
  for (const auto& folder : chromium_temp_folders())
    if (!chromium_folders_before.contains(folder)) new_folders.push_back(folder);
  EXPECT_EQ(new_folders, std::vector<fs::path>{});
}

}  // namespace
}  // namespace ostrel::testing
