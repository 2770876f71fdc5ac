#include <gtest/gtest.h>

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
