// The settings files the project shows its users load as they stand.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/log.hpp"
#include "core/settings.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::settings {
namespace {

namespace fs = std::filesystem;

std::string read_source(const std::string& relative) {
  std::ifstream in(fs::path(OSTREL_SOURCE_ROOT) / relative, std::ios::binary);  // named by the build
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The first ```toml block after `heading` in the text.
std::string toml_block_after(const std::string& text, const std::string& heading) {
  const auto at = text.find(heading);
  if (at == std::string::npos) return {};
  const auto open = text.find("```toml\n", at);
  if (open == std::string::npos) return {};
  const auto begin = open + 8;
  return text.substr(begin, text.find("```", begin) - begin);
}

class SettingsExamples : public testing::SimTest {
 protected:
  SettingsExamples() { log::set_filter("ostrel::settings=debug"); }
  fs::path settings_path() const { return state_dir() / "settings.toml"; }
  log::Capture logs;
};

TEST_F(SettingsExamples, TheReadmesFileAndTheShippedExampleAreUsedWithoutAWarning) {
  struct Case {
    std::string name, text, gemini_key;
  };
  const Case cases[] = {
      {"README", toml_block_after(read_source("README.md"), "## Against the real service"), "..."},
      {"docs/settings.example.toml", read_source("docs/settings.example.toml"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(c.text.empty());
    fs::create_directories(state_dir());
    std::ofstream(settings_path(), std::ios::binary | std::ios::trunc) << c.text;
    logs.clear();
    auto s = load();
    EXPECT_EQ(s->not_used, "");
    EXPECT_EQ(s->gemini_api_key, c.gemini_key);
    EXPECT_EQ(logs.lines(),
              std::vector<std::string>{"DEBUG ostrel::settings: loaded settings from " + settings_path().string()});
  }
}

}  // namespace
}  // namespace ostrel::settings
