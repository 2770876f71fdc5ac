// The daemon's modules reach the operating system only through the platform layer: no source above it
// includes a POSIX header or the stand-in desktop.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(Layering, ModulesAbovePlatformHoldNoSystemCalls) {
  const char* root = OSTREL_SOURCE_ROOT;  // named by the build
  const std::regex forbidden(
      R"(^\s*#\s*include\s*[<"]((fcntl|unistd|pthread|poll|dlfcn|dirent|termios|pwd|grp|spawn|semaphore|netdb)\.h|(sys|netinet|arpa)/[^>"]+|platform/sim/[^>"]+)[>"])");
  std::vector<std::string> found;
  std::size_t scanned = 0;
  for (const char* top : {"core", "daemon"}) {
    for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / top)) {
      auto ext = entry.path().extension();
      if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".hpp")) continue;
      ++scanned;
      std::ifstream in(entry.path());
      std::string line;
      for (int n = 1; std::getline(in, line); ++n)
        if (std::regex_search(line, forbidden))
          found.push_back(fs::relative(entry.path(), root).string() + ":" + std::to_string(n) + ": " + line);
    }
  }
  EXPECT_GT(scanned, 50u);
  EXPECT_TRUE(found.empty()) << ::testing::PrintToString(found);
}

}  // namespace
