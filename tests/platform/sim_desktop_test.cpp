#include <gtest/gtest.h>

#include <array>
#include <fstream>

#include "core/kit/async.hpp"

#include "platform/folders.hpp"
#include "platform/sim/desktop.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::platform::sim {
namespace {

// The stand-in's profile is one folder: the shell's known folder and the one every writer of the state takes from
// the environment are the same, USERPROFILE else HOME (a Linux shell sets only HOME), never a relative one.
TEST(SimFolders, ProfileIsUserProfileElseHomeForEveryReader) {
  struct Case {
    const char* userprofile;
    const char* home;
    std::optional<std::filesystem::path> profile;
  } cases[] = {
      {"/users/ada", "/home/ada", "/users/ada"},
      {nullptr, "/home/ada", "/home/ada"},
      {"", "/home/ada", "/home/ada"},
      {"relative/ada", "/home/ada", "/home/ada"},
      {nullptr, nullptr, std::nullopt},
      {nullptr, "", std::nullopt},
      {"", "relative/home", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << (c.userprofile ? c.userprofile : "(unset)") << " / "
                                      << (c.home ? c.home : "(unset)"));
    testing::ScopedEnv up("USERPROFILE", c.userprofile);
    testing::ScopedEnv home("HOME", c.home);
    SimFolders f;
    EXPECT_EQ(profile_from_environment(), c.profile);
    EXPECT_EQ(f.known_folder(KnownFolder::Profile), c.profile);
    if (c.profile) {
      EXPECT_EQ(f.known_folder(KnownFolder::LocalAppData), *c.profile / "AppData" / "Local");
    }
    f.set_unresolvable(true);
    EXPECT_EQ(f.known_folder(KnownFolder::Profile), std::nullopt);
  }
}

TEST(SimDesktop, SceneFileScriptsTheDesktop) {
  testing::TempDir dir;
  auto scene = dir.path() / "scene.json";
  std::ofstream(scene) << R"({"profile":"/users/bo","dialogs":{"answers":["yes","no"],"default":"cancel"}})";
  testing::ScopedEnv env(kSceneEnv, scene.c_str());
  std::string err;
  auto d = install_from_env(&err);
  EXPECT_EQ(err, "");
  EXPECT_EQ(current()->folders->known_folder(KnownFolder::Profile), std::filesystem::path("/users/bo"));
  auto dialogs = current()->dialogs;
  EXPECT_EQ(dialogs->show({"a", "b", 0}), BoxAnswer::Yes);
  EXPECT_EQ(dialogs->show({"a", "b", 0}), BoxAnswer::No);
  EXPECT_EQ(dialogs->show({"a", "b", 0}), BoxAnswer::Cancel);
  EXPECT_EQ(d->dialogs->shown().size(), 3u);

  std::ofstream(scene, std::ios::trunc) << R"({"dialogs":{"answers":["maybe"]}})";
  install_from_env(&err);
  EXPECT_EQ(err, "unknown message box answer: maybe");
  install(nullptr);
}

TEST(SimDisplay, SecondDpiAwarenessCallIsRefused) {
  SimDisplay d;
  EXPECT_TRUE(d.set_per_monitor_dpi_awareness());
  EXPECT_FALSE(d.set_per_monitor_dpi_awareness());
  EXPECT_EQ(d.dpi_awareness_calls(), 2);
}

// Runtime workers live until the process ends; a draw there must leave nothing for the leak check to find.
TEST(SimRandom, FillsOnARuntimeWorkerAndReportsAFailingSource) {
  SimRandom random;
  auto draw = [&random]() -> kit::Task<std::array<std::uint8_t, 32>> {
    std::array<std::uint8_t, 32> bytes{};
    EXPECT_TRUE(random.fill(bytes));
    co_return bytes;
  };
  auto first = kit::run_sync(draw());
  auto second = kit::run_sync(draw());
  EXPECT_NE(first, second);
  random.set_failing(true);
  std::array<std::uint8_t, 4> bytes{};
  EXPECT_FALSE(random.fill(bytes));
}

}  // namespace
}  // namespace ostrel::platform::sim
