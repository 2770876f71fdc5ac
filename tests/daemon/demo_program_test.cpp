// The two demos of the README as a newcomer runs them: their first screen carries no false alarm, and the spoken
// demo speaks whatever words it is given.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/file_rights.hpp"
#include "tests/support/process.hpp"

namespace ostrel {
namespace {

namespace fs = std::filesystem;

// The demos are built beside the test programs.
std::string demo_path(const char* name) { return (fs::read_symlink("/proc/self/exe").parent_path() / name).string(); }

// A demo run: what it printed, and the profile folder it made (removed with the run).
struct DemoRun {
  testing::ProcessResult result;
  fs::path profile;
  ~DemoRun() {
    std::error_code ec;
    if (!profile.empty()) fs::remove_all(profile, ec);
  }
};

std::unique_ptr<DemoRun> run_demo(const char* demo, const std::vector<std::string>& words) {
  testing::UsualUmask usual;
  std::vector<std::string> args{demo_path(demo), testing::program_path()};
  args.insert(args.end(), words.begin(), words.end());
  auto run = std::make_unique<DemoRun>();
  run->result = testing::run_process(args, {{"NO_COLOR", "1"}, {"OSTREL_LOG", std::nullopt}});
  const std::string marker = "[demo] profile folder ";
  if (const auto at = run->result.out.find(marker); at != std::string::npos) {
    const auto from = at + marker.size();
    run->profile = run->result.out.substr(from, run->result.out.find('\n', from) - from);
  }
  return run;
}

// The lines of the program's console log that would alarm a newcomer.
std::vector<std::string> alarms(const std::string& out) {
  std::vector<std::string> found;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);)
    if (line.find(" WARN ") != std::string::npos || line.find(" ERROR ") != std::string::npos) found.push_back(line);
  return found;
}

// The demo makes the state folder it hands the program owner-only, as the program keeps it: the program has
// nothing to repair, and says nothing about a folder the user never made.
TEST(DemoProgram, TheFirstRunShowsNoAlarm) {
  const auto run = run_demo("ostrel-demo", {});
  EXPECT_EQ(run->result.exit_code, 0) << run->result.out << run->result.err;
  EXPECT_NE(run->result.out.find("[demo] exit code 0;"), std::string::npos) << run->result.out;
  EXPECT_EQ(alarms(run->result.out), std::vector<std::string>{}) << run->result.out;
  EXPECT_EQ(run->result.err, "");
  ASSERT_FALSE(run->profile.empty()) << run->result.out;
  EXPECT_EQ(testing::rights_octal(run->profile / ".ostrel"), "700");
}

// Words that look like options are still the question: the spoken demo asks them and hears the answer.
TEST(DemoProgram, TheSpokenDemoAsksAnyWords) {
  const std::vector<std::vector<std::string>> questions = {{"-5", "degrees", "in", "Fahrenheit"}, {"--help"}};
  for (const auto& words : questions) {
    SCOPED_TRACE(words.front());
    const auto run = run_demo("ostrel-voice-demo", words);
    EXPECT_EQ(run->result.exit_code, 0) << run->result.out << run->result.err;
    EXPECT_NE(run->result.out.find("[demo] the speaker played the answer"), std::string::npos) << run->result.out;
    EXPECT_EQ(alarms(run->result.out), std::vector<std::string>{}) << run->result.out;
    ASSERT_FALSE(run->profile.empty()) << run->result.out;
    EXPECT_EQ(testing::rights_octal(run->profile / ".ostrel"), "700");
  }
}

}  // namespace
}  // namespace ostrel
