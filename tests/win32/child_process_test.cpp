#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/child_process.hpp"
#include "platform/win32/file_support.hpp"

namespace ostrel::platform::child {
namespace {

namespace fs = std::filesystem;

std::wstring child_test_exe() {
  std::wstring path(32768, L'\0');
  path.resize(::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
  return path;
}

// Exact: an argument with a lone surrogate comes back as the bytes the program wrote for it.
std::string child_utf8(const std::wstring& w) { return *platform::win32::narrow(w, platform::win32::Utf::Names); }

void child_put(DWORD which, const std::string& bytes) {
  DWORD n = 0;
  ::WriteFile(::GetStdHandle(which), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
}

// This program started again as a child, "<exe> --ostrel-child=ROLE ARG...": the role runs before the tests'
// main and ends the process.
//   echo: each argument on a line of standard output, "to stderr" on standard error, exit code 7;
//   flood: a megabyte on each output, interleaved, so that a reader of one pipe alone would deadlock;
//   sleep: waits a minute;
//   crash: ends with an access violation's status;
//   tree: starts itself as "sleep", writes both ids to the file ARG, then waits a minute;
//   leave-helper: starts itself as "sleep" holding its outputs, writes the helper's id to the file ARG, prints
//   "whole output" and ends with 0.
[[maybe_unused]] const bool kChildRole = [] {
  int argc = 0;
  LPWSTR* argv = ::CommandLineToArgvW(::GetCommandLineW(), &argc);
  if (!argv || argc < 2) return false;
  const std::wstring role = argv[1];
  if (!role.starts_with(L"--ostrel-child=")) return false;
  const std::wstring name = role.substr(15);
  if (name == L"echo") {
    std::string lines;
    for (int i = 2; i < argc; ++i) lines += child_utf8(argv[i]) + "\n";
    child_put(STD_OUTPUT_HANDLE, lines);
    child_put(STD_ERROR_HANDLE, "to stderr");
    ::ExitProcess(7);
  }
  if (name == L"flood") {
    const std::string chunk(4096, 'o'), echunk(4096, 'e');
    for (int i = 0; i < 256; ++i) {
      child_put(STD_OUTPUT_HANDLE, chunk);
      child_put(STD_ERROR_HANDLE, echunk);
    }
    ::ExitProcess(0);
  }
  if (name == L"sleep") {
    ::Sleep(60000);
    ::ExitProcess(0);
  }
  if (name == L"crash") ::ExitProcess(0xC0000005);
  if (name == L"pipe-acl") {
    // What another program of this user or of another one could do with the pipe this output goes to.
    HANDLE out = ::GetStdHandle(STD_OUTPUT_HANDLE);
    auto owner_only = win32::is_owner_only(out);
    std::string line = !owner_only ? "acl error " + owner_only.error().message()
                                   : (*owner_only ? "owner-only" : "open to others");
    alignas(FILE_NAME_INFO) unsigned char buf[4096];
    if (::GetFileInformationByHandleEx(out, FileNameInfo, buf, sizeof buf)) {
      const auto* info = reinterpret_cast<const FILE_NAME_INFO*>(buf);
      line += "\n" + child_utf8(std::wstring(info->FileName, info->FileNameLength / sizeof(wchar_t)));
    }
    child_put(STD_OUTPUT_HANDLE, line);
    ::ExitProcess(0);
  }
  if (name == L"tree" && argc >= 3) {
    std::wstring line = L"\"" + child_test_exe() + L"\" --ostrel-child=sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &pi))
      ::ExitProcess(3);
    std::ofstream(fs::path(argv[2])) << ::GetCurrentProcessId() << " " << pi.dwProcessId << "\n";
    ::Sleep(60000);
    ::ExitProcess(0);
  }
  if (name == L"leave-helper" && argc >= 3) {
    std::wstring line = L"\"" + child_test_exe() + L"\" --ostrel-child=sleep";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi{};
    if (!::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &pi))
      ::ExitProcess(3);
    std::ofstream(fs::path(argv[2])) << pi.dwProcessId << "\n";
    child_put(STD_OUTPUT_HANDLE, "whole output");
    ::ExitProcess(0);
  }
  ::ExitProcess(99);
}();

Request child_request(const std::string& role, std::vector<std::string> args = {}) {
  Request r;
  r.program = child_test_exe();
  r.args.push_back("--ostrel-child=" + role);
  r.args.insert(r.args.end(), args.begin(), args.end());
  r.limit = std::chrono::milliseconds(60000);
  r.kill_on_stop = true;
  return r;
}

// Whether the process ends within a generous time (or is gone already).
bool child_ends(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!h) return true;
  const bool ended = ::WaitForSingleObject(h, 30000) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return ended;
}

TEST(ChildProcessTest, ArgumentsArriveAsGivenAndBothOutputsAreCaptured) {
  const std::vector<std::string> args = {
      "plain", "with space", "quote\"inside", "trailing\\", "two\\\\\"quotes\\\"", "", "tab\there", "\"",
      "caf\xC3\xA9 \xE2\x82\xAC", "a\\b c\\", "& calc.exe", "%PATH%", "^|<>", "--ostrel-child=crash"};
  auto done = run(child_request("echo", args));
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->code, 7);
  std::string want;
  for (const auto& a : args) want += a + "\n";
  EXPECT_EQ(done->out, want);
  EXPECT_EQ(done->err, "to stderr");
}

TEST(ChildProcessTest, FullOutputsOnBothPipesDoNotDeadlock) {
  auto done = run(child_request("flood"));
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(done->code, 0);
  EXPECT_EQ(done->out, std::string(256 * 4096, 'o'));
  EXPECT_EQ(done->err, std::string(256 * 4096, 'e'));
}

TEST(ChildProcessTest, StatusCodesReadNegativeAndAMissingProgramFailsToStart) {
  auto crashed = run(child_request("crash"));
  ASSERT_TRUE(crashed) << crashed.error().text;
  EXPECT_EQ(crashed->code, static_cast<std::int32_t>(0xC0000005));
  EXPECT_LT(crashed->code, 0);

  Request missing;
  missing.program = fs::temp_directory_path() / "ostrel-no-such-program.exe";
  auto failed = run(missing);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, RunError::Kind::Start);
  EXPECT_NE(failed.error().text.find("(os error 2)"), std::string::npos) << failed.error().text;

  // The command interpreter would read the arguments by its own rules.
  Request batch;
  batch.program = fs::temp_directory_path() / "ostrel-script.cmd";
  std::ofstream(batch.program) << "@echo hi\r\n";
  batch.args = {"\"&calc"};
  auto refused = run(batch);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, RunError::Kind::Start);
  fs::remove(batch.program);
}

// The system drops a name's trailing dots and spaces, so each of these names starts the batch file: every one is
// refused before anything runs.
TEST(ChildProcessTest, BatchFilesAreRefusedHoweverTheirNameEnds) {
  const fs::path script = fs::temp_directory_path() / ("ostrel-batch-" + std::to_string(::GetCurrentProcessId()) + ".bat");
  std::ofstream(script) << "@echo ran\r\n";
  const std::wstring base = script.native();
  for (const std::wstring& spelling : {base, base + L".", base + L" ", base + L". .", base + L"..",
                                       base.substr(0, base.size() - 4) + L".BaT."}) {
    Request batch;
    batch.program = spelling;
    batch.args = {"\"&calc"};
    auto refused = run(batch);
    ASSERT_FALSE(refused) << child_utf8(spelling) << " ran: " << refused->out;
    EXPECT_EQ(refused.error().kind, RunError::Kind::Start);
    EXPECT_EQ(refused.error().text, "batch files are not run as child processes") << child_utf8(spelling);
  }
  fs::remove(script);
}

// The pipes the child's outputs go to are open to this user alone, under names nobody can guess.
TEST(ChildProcessTest, OutputPipesAreOwnerOnlyUnderUnguessableNames) {
  std::vector<std::string> names;
  for (int i = 0; i < 2; ++i) {
    auto done = run(child_request("pipe-acl"));
    ASSERT_TRUE(done) << done.error().text;
    const auto nl = done->out.find('\n');
    EXPECT_EQ(done->out.substr(0, nl), "owner-only");
    if (nl != std::string::npos) names.push_back(done->out.substr(nl + 1));
  }
  // Where the system tells a pipe's name: "\ostrel-child-" and 32 random hexadecimal digits, new each run.
  for (const auto& name : names) {
    EXPECT_TRUE(name.starts_with("\\ostrel-child-")) << name;
    EXPECT_EQ(name.size(), std::string("\\ostrel-child-").size() + 32) << name;
  }
  if (names.size() == 2) {
    EXPECT_NE(names[0], names[1]);
  }
}

TEST(ChildProcessTest, TheLimitAndTheCancellerEndTheWholeTree) {
  const fs::path ids = fs::temp_directory_path() / ("ostrel-tree-" + std::to_string(::GetCurrentProcessId()));
  fs::remove(ids);
  auto request = child_request("tree", {ids.string()});
  request.limit = std::chrono::milliseconds(3000);
  const auto start = std::chrono::steady_clock::now();
  auto stopped = run(request);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind, RunError::Kind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  DWORD child = 0, grandchild = 0;
  std::ifstream(ids) >> child >> grandchild;
  ASSERT_NE(child, 0u) << "the child never wrote its ids";
  ASSERT_NE(grandchild, 0u);
  EXPECT_TRUE(child_ends(child));
  EXPECT_TRUE(child_ends(grandchild)) << "the grandchild outlived its job";
  fs::remove(ids);

  // Cancelled from another thread, and before the run begins.
  Canceller canceller;
  auto sleeper = child_request("sleep");
  std::jthread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    canceller.cancel();
  });
  auto cancelled = run(sleeper, &canceller);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, RunError::Kind::Cancelled);
  auto again = run(sleeper, &canceller);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, RunError::Kind::Cancelled);

  abandon_all_runs();
  auto abandoned = run(sleeper);
  reset_abandoned_runs_for_tests();
  ASSERT_FALSE(abandoned);
  EXPECT_EQ(abandoned.error().kind, RunError::Kind::Cancelled);
}

// A child that ends with its whole output while a helper it started still holds its outputs is answered once it
// has ended, not at the limit, and the helper ends with it.
TEST(ChildProcessTest, AHelperHoldingTheOutputsNeitherHoldsTheEndNorOutlivesTheRun) {
  const fs::path ids = fs::temp_directory_path() / ("ostrel-helper-" + std::to_string(::GetCurrentProcessId()));
  fs::remove(ids);
  auto done = run(child_request("leave-helper", {ids.string()}));
  ASSERT_TRUE(done) << "failed: " << static_cast<int>(done.error().kind) << " " << done.error().text;
  EXPECT_EQ(done->code, 0);
  EXPECT_EQ(done->out, "whole output");
  DWORD helper = 0;
  std::ifstream(ids) >> helper;
  ASSERT_NE(helper, 0u) << "the child never wrote the helper's id";
  EXPECT_TRUE(child_ends(helper)) << "the helper outlived the run";
  fs::remove(ids);
}

TEST(ChildProcessTest, FindsProgramsWithTheExtensionsOfPathext) {
  const fs::path dir = fs::temp_directory_path() / ("ostrel-path-" + std::to_string(::GetCurrentProcessId()));
  const fs::path other = dir / "other";
  fs::create_directories(other);
  std::ofstream(dir / "tool.exe") << "MZ";
  std::ofstream(other / "tool.cmd") << "@echo";
  fs::create_directories(dir / "folder.exe");
  const std::string path = "\"" + other.string() + "\";;" + dir.string();
  auto found = find_program("tool", path);
  ASSERT_TRUE(found);
  // .EXE comes before .CMD in PATHEXT, but the folders of PATH come first.
  EXPECT_TRUE(fs::equivalent(*found, other / "tool.cmd")) << found->string();
  found = find_program("tool", dir.string());
  ASSERT_TRUE(found);
  EXPECT_TRUE(fs::equivalent(*found, dir / "tool.exe")) << found->string();
  EXPECT_FALSE(find_program("folder", dir.string()));
  EXPECT_FALSE(find_program("tool", ""));
  EXPECT_FALSE(find_program("other\\tool", dir.string()));
  EXPECT_FALSE(find_program("C:tool", dir.string()));
  fs::remove_all(dir);
}

// node, lit and winget are looked up as the shell's side looks a program up: a PATH entry that is not absolute
// would name a folder of the working folder, and is passed over under every spelling; the folders after it are
// still searched.
TEST(ChildProcessTest, AProgramInTheWorkingFolderIsNeverFound) {
  const fs::path work = fs::temp_directory_path() / ("ostrel-cwd-" + std::to_string(::GetCurrentProcessId()));
  const fs::path elsewhere = work.parent_path() / ("ostrel-cwd-path-" + std::to_string(::GetCurrentProcessId()));
  fs::create_directories(work / "bin");
  fs::create_directories(elsewhere);
  for (const fs::path& planted : {work / "tool.exe", work / "bin" / "tool.exe", work / "tool.cmd"})
    std::ofstream(planted) << "MZ";
  std::ofstream(elsewhere / "tool.exe") << "MZ";
  const fs::path before = fs::current_path();
  fs::current_path(work);
  const std::string drive_relative = work.root_name().string() + "bin";  // C:bin, the drive's own current folder
  const std::string entries[] = {".", "bin", ".\\bin", "..\\" + work.filename().string(), drive_relative, "\".\""};
  for (const auto& entry : entries) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(find_program("tool", entry));
    const auto found = find_program("tool", entry + ";" + elsewhere.string());
    ASSERT_TRUE(found);
    EXPECT_TRUE(fs::equivalent(*found, elsewhere / "tool.exe")) << found->string();
  }
  EXPECT_FALSE(find_program("tool.exe", "."));
  fs::current_path(before);
  fs::remove_all(work);
  fs::remove_all(elsewhere);
}

}  // namespace
}  // namespace ostrel::platform::child
