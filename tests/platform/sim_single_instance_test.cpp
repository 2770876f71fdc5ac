#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/sim/desktop.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::platform::sim {
namespace {

constexpr const char* kName = "Global\\TamrivoVoiceDaemon";

// Whether a process of its own can take the lock file right now.
int other_process_locks(const std::filesystem::path& file) {
  return testing::run_process({"/usr/bin/flock", "-n", file.string(), "true"}).exit_code;
}

TEST(SimSingleInstance, FirstCreatorOwnsTheNameUntilItsDesktopGoes) {
  testing::TempDir dir;
  const auto lock_file = dir.path() / "Global_TamrivoVoiceDaemon.lock";
  {
    SimSingleInstance first;
    first.set_folder(dir.path());
    NamedMutex own = first.create_mutex(kName);
    EXPECT_NE(own.handle, 0u);
    EXPECT_EQ(own.last_error, 0u);
    EXPECT_FALSE(own.already_exists());

    // A second creation, in this process or another, finds the name taken.
    SimSingleInstance second;
    second.set_folder(dir.path());
    NamedMutex again = second.create_mutex(kName);
    EXPECT_NE(again.handle, 0u);
    EXPECT_TRUE(again.already_exists());
    EXPECT_TRUE(first.create_mutex(kName).already_exists());
    EXPECT_EQ(other_process_locks(lock_file), 1);

    // A folder of its own is another machine as far as the name goes.
    testing::TempDir elsewhere;
    SimSingleInstance parallel;
    parallel.set_folder(elsewhere.path());
    EXPECT_FALSE(parallel.create_mutex(kName).already_exists());
  }
  EXPECT_EQ(other_process_locks(lock_file), 0);
  SimSingleInstance later;
  later.set_folder(dir.path());
  EXPECT_FALSE(later.create_mutex(kName).already_exists());
}

// Without a chosen folder the name is one per user and profile: a daemon started with another temporary folder
// (another TMPDIR) still finds the first one, while another profile has a name of its own.
TEST(SimSingleInstance, TheDefaultNameBelongsToTheProfileNotTheTemporaryFolder) {
  testing::TempDir home, other_home, temp_a, temp_b;
  testing::ScopedEnv no_home("HOME", nullptr);
  testing::ScopedEnv profile("USERPROFILE", home.path().c_str());
  testing::ScopedEnv tmp("TMPDIR", temp_a.path().c_str());
  std::vector<std::filesystem::path> made;
  {
    SimSingleInstance first;
    ASSERT_FALSE(first.create_mutex(kName).already_exists());
    const auto folder = first.folder();
    EXPECT_EQ(folder.parent_path(), std::filesystem::path("/tmp") / ("ostrel-mutexes-" + std::to_string(::getuid())));
    EXPECT_TRUE(std::filesystem::exists(folder / "Global_TamrivoVoiceDaemon.lock"));
    EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
    {
      testing::ScopedEnv other_tmp("TMPDIR", temp_b.path().c_str());
      SimSingleInstance second;
      EXPECT_TRUE(second.create_mutex(kName).already_exists()) << "another TMPDIR, the same profile";
      EXPECT_EQ(second.folder(), folder);
    }
    {
      testing::ScopedEnv same("USERPROFILE", (home.path().string() + "/").c_str());
      EXPECT_TRUE(SimSingleInstance().create_mutex(kName).already_exists()) << "the same profile written otherwise";
    }
    {
      testing::ScopedEnv other("USERPROFILE", other_home.path().c_str());
      SimSingleInstance third;
      EXPECT_FALSE(third.create_mutex(kName).already_exists()) << "another profile";
      EXPECT_NE(third.folder(), folder);
      made = {folder, third.folder()};
    }
  }
  for (const auto& f : made) std::filesystem::remove_all(f);  // the profiles were the test's own
}

TEST(SimSingleInstance, SceneNamesTheFolderOrMakesCreationFail) {
  testing::TempDir dir;
  Desktop d;
  d.apply_scene({{"single_instance", {{"folder", dir.path().string()}}}});
  EXPECT_EQ(d.single_instance->folder(), dir.path());
  EXPECT_EQ(d.platform()->single_instance, d.single_instance);
  EXPECT_FALSE(d.single_instance->create_mutex(kName).already_exists());
  EXPECT_TRUE(std::filesystem::exists(dir.path() / "Global_TamrivoVoiceDaemon.lock"));

  d.apply_scene({{"single_instance", {{"error", 5}}}});
  NamedMutex failed = d.single_instance->create_mutex(kName);
  EXPECT_EQ(failed.handle, 0u);
  EXPECT_EQ(failed.last_error, 5u);
  EXPECT_FALSE(failed.already_exists());

  EXPECT_THROW(d.apply_scene({{"single_instance", "nope"}}), std::exception);
}

}  // namespace
}  // namespace ostrel::platform::sim
