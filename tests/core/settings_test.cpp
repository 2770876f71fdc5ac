#include "core/settings.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "core/log.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::settings {
namespace {

namespace fs = std::filesystem;

class SettingsTest : public testing::SimTest {
 protected:
  SettingsTest() { log::set_filter("ostrel::settings=debug"); }
  ~SettingsTest() override { log::set_filter("info"); }

  fs::path settings_path() const { return state_dir() / "settings.toml"; }
  void write(const std::string& text) const {
    fs::create_directories(state_dir());
    std::ofstream(settings_path(), std::ios::binary) << text;
  }
  log::Capture logs;
};

TEST_F(SettingsTest, MissingFileGivesDefaultsWithDebugLine) {
  auto s = load();
  EXPECT_EQ(*s, CoreSettings::default_());
  EXPECT_EQ(logs.lines(), std::vector<std::string>{"DEBUG ostrel::settings: no settings file at " +
                                                   settings_path().string() + "; using defaults"});
}

}  // namespace
}  // namespace ostrel::settings
