#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/sim/single_instance.hpp"
#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::main {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kBanner =
    "[Tamrivo] cognition demo \u2014 hold RAlt and ask, Ctrl+Shift+F9 to cancel, Ctrl+C to exit\n";

// The built program as the voice daemon, with a profile and a mutex folder of its own.
class CogProgram : public ::testing::Test {
 protected:
  CogProgram() {
    fs::create_directories(mutexes());
    write_scene(json::object());
  }
  fs::path mutexes() const { return home.path() / "mutexes"; }
  fs::path state() const { return home.path() / ".ostrel"; }
  fs::path scene_file() const { return home.path() / "scene.json"; }
  // The scene always keeps the daemon's mutex in this test's folder.
  void write_scene(json scene) {
    scene["single_instance"] = {{"folder", mutexes().string()}};
    testing::write_file(scene_file(), scene.dump(2));
  }
  testing::EnvChanges env() const {
    return {{"USERPROFILE", home.path().string()},
            {"OSTREL_SIM_SCENE", scene_file().string()},
            {"NO_COLOR", "1"},
            {"OSTREL_LOG", "off"}};
  }
  std::vector<std::string> daemon_log_entries() const { return testing::daemon_log_entries(home.path()); }
  testing::TempDir home;
};

// Another process holds the daemon's name: this one says so and leaves before it reads its settings.
TEST_F(CogProgram, SecondInstanceLeavesQuietly) {
  platform::sim::SimSingleInstance running;
  running.set_folder(mutexes());
  ASSERT_FALSE(running.create_mutex("Global\\TamrivoVoiceDaemon").already_exists());

  auto r = testing::run_process({testing::program_path(), "--cog"}, env());
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "[Tamrivo] ready\n[Tamrivo] another Tamrivo daemon is already running \u2014 exiting\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(daemon_log_entries(),
            std::vector<std::string>{"INFO second instance detected \u2014 exiting (existing daemon keeps running)"});
  EXPECT_FALSE(fs::exists(state() / "control.json"));
}

// The driver's failure is in the daemon log before the fatal report that ends the run.
TEST_F(CogProgram, VoiceAgentThatCannotBeBuiltIsFatalAtOnce) {
  testing::write_settings(home.path(), "local-peer-key", "[voice]\nkind = \"carrier_pigeon\"\n");
  auto r = testing::run_process({testing::program_path(), "--cog"}, env());
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, std::string("[Tamrivo] ready\n") + kBanner);
  const std::string prefix = "[Tamrivo] fatal [startup]: build voice agent: ";
  ASSERT_TRUE(r.err.starts_with(prefix)) << r.err;
  const std::string error = "build voice agent: " + r.err.substr(prefix.size(), r.err.size() - prefix.size() - 1);
  auto entries = daemon_log_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_TRUE(entries.front().starts_with("INFO daemon start v0.3.0 pid ")) << entries.front();
  EXPECT_EQ(std::vector<std::string>(entries.end() - 2, entries.end()),
            (std::vector<std::string>{"ERROR session driver ended: " + error, "FATAL [startup] " + error}));
  EXPECT_FALSE(fs::exists(state() / "control.json"));
}

}  // namespace
}  // namespace ostrel::main
