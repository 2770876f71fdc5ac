// The daemon's modules reach the operating system only through the platform layer: no source above it
// includes a POSIX header, the stand-in desktop or the Windows layer, and Windows headers only in the few
// modules that hold what differs between the systems outside platform/.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Calls `line(name, number, text)` for each line of the C++ sources under the folders `tops`; the files' count.
template <class F>
std::size_t each_source_line(std::initializer_list<const char*> tops, F line) {
  const char* root = OSTREL_SOURCE_ROOT;  // named by the build
  std::size_t scanned = 0;
  for (const char* top : tops) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / top)) {
      auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      ++scanned;
      std::ifstream in(entry.path());
      std::string text;
      const auto name = fs::relative(entry.path(), root).generic_string();
      for (int n = 1; std::getline(in, text); ++n) line(name, n, text);
    }
  }
  return scanned;
}

TEST(Layering, ModulesAbovePlatformHoldNoSystemCalls) {
  const std::regex forbidden(
      R"(^\s*#\s*include\s*[<"]((fcntl|unistd|pthread|poll|dlfcn|dirent|termios|pwd|grp|spawn|semaphore|netdb)\.h|(sys|netinet|arpa)/[^>"]+|platform/(sim|win32)/[^>"]+)[>"])");
  const std::regex windows_header(R"(^\s*#\s*include\s*<(windows|winsock2|wincrypt)\.h>)");
  const std::vector<std::string> windows_modules{"core/text.cpp", "core/url.cpp", "core/tls_trust.cpp"};
  std::vector<std::string> found;
  const auto scanned = each_source_line({"core", "daemon"}, [&](const std::string& name, int n, const std::string& line) {
    const bool may_use_windows = std::find(windows_modules.begin(), windows_modules.end(), name) != windows_modules.end();
    if (std::regex_search(line, forbidden) || (!may_use_windows && std::regex_search(line, windows_header)))
      found.push_back(name + ":" + std::to_string(n) + ": " + line);
  });
  EXPECT_GT(scanned, 50u);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// The platform layer stands below the rest: none of it, the Windows layer and the stand-in included, reaches
// up into the program's own modules.
TEST(Layering, PlatformIncludesNothingAboveIt) {
  const std::regex upward(R"(^\s*#\s*include\s*"(core|daemon)/)");
  std::vector<std::string> found;
  const auto scanned = each_source_line({"platform"}, [&](const std::string& name, int n, const std::string& line) {
    if (std::regex_search(line, upward)) found.push_back(name + ":" + std::to_string(n) + ": " + line);
  });
  EXPECT_GT(scanned, 50u);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

// Asio's awaitable `||` and `&&` crashed here before: races go through kit::with_timeout, kit::unless_notified
// or kit::cut_after. The operators need their namespace, and a use spells an await joined to another by one.
TEST(Layering, NoAwaitableOperators) {
  const char* root = OSTREL_SOURCE_ROOT;  // named by the build
  const std::regex joined(R"(co_await[^;]*\)\s*(\|\||&&)\s*[A-Za-z_:]+(\.|->)async_|co_await\s*\([^;]*(\|\||&&))");
  std::vector<std::string> found;
  std::size_t scanned = 0;
  for (const char* top : {"core", "daemon", "platform"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / top)) {
      auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      ++scanned;
      std::ifstream in(entry.path());
      const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      const auto name = fs::relative(entry.path(), root).generic_string();
      if (text.find("awaitable_operators") != std::string::npos) found.push_back(name + ": awaitable_operators");
      // Statement by statement, so an expression spread over lines is seen whole.
      std::size_t from = 0;
      while (from < text.size()) {
        const auto end = std::min(text.find(';', from), text.size());
        const std::string statement = text.substr(from, end - from + 1);
        const bool joins = statement.find("||") != std::string::npos || statement.find("&&") != std::string::npos;
        if (joins && statement.find("co_await") != std::string::npos && std::regex_search(statement, joined))
          found.push_back(name + ": " + statement);
        from = end + 1;
      }
    }
  }
  EXPECT_GT(scanned, 100u);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace

// Every end of the program kills the children, settles what was queued and removes what it was making, in one
// place (daemon/program_end): the calls that end the process or kill its children are exactly these. A new one
// goes through program_end::finish (or, where nothing may be waited for, program_end::abandon) and is listed here.
TEST(Layering, EveryEndOfTheProgramIsListed) {
  const char* root = OSTREL_SOURCE_ROOT;  // named by the build
  const std::regex ending(
      R"((^|[^A-Za-z0-9_.>:])((\w*::)*)(_Exit|_exit|exit|quick_exit|abort|ExitProcess|TerminateProcess|raise|SetConsoleCtrlHandler|sigaction|abandon_all_runs)\s*\()");
  // The parser's error of the same name ends nothing.
  const std::regex not_ending(R"(LiteparseError(::| )exit\s*\()");
  std::map<std::string, int> found;
  for (const char* top : {"core", "daemon", "platform"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / top)) {
      auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      std::ifstream in(entry.path());
      std::string line;
      const auto name = fs::relative(entry.path(), root).generic_string();
      while (std::getline(in, line)) {
        if (auto comment = line.find("//"); comment != std::string::npos) line.erase(comment);
        for (std::sregex_iterator m(line.begin(), line.end(), ending), end; m != end; ++m)
          if (!std::regex_search(line, not_ending)) ++found[name + " " + (*m)[2].str() + (*m)[4].str()];
      }
    }
  }
  const std::map<std::string, int> listed{
      // The fatal end, after program_end::finish; an internal error's, after program_end::abandon.
      {"daemon/main.cpp std::_Exit", 1},
      {"daemon/main.cpp std::abort", 2},
      {"daemon/program_end.cpp platform::child::abandon_all_runs", 1},
      {"platform/child_process.hpp abandon_all_runs", 1},
      {"platform/sim/system/child_process.cpp abandon_all_runs", 1},
      {"platform/win32/child_process.cpp abandon_all_runs", 1},
      // A child at its limit, with what it started.
      {"platform/win32/child_process.cpp ::TerminateProcess", 1},
      // Ctrl+C, SIGTERM, a closed terminal or console, a session's end: program_end::finish first, within its limit.
      {"platform/sim/system/end_requests.cpp ::sigaction", 2},
      {"platform/sim/system/end_requests.cpp ::raise", 1},
      {"platform/sim/system/end_requests.cpp ::_exit", 1},
      {"platform/win32/end_requests.cpp ::SetConsoleCtrlHandler", 1},
      {"platform/win32/end_requests.cpp ::TerminateProcess", 1},
      // Windows too old to run on, before anything has started.
      {"platform/win32/platform.cpp ::ExitProcess", 1},
  };
  EXPECT_EQ(found, listed);
}
