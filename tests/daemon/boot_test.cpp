#include <gtest/gtest.h>

#include <fstream>

#include "core/log.hpp"
#include "core/permissions.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/boot.hpp"

namespace ostrel::main {
namespace {

namespace fs = std::filesystem;

class Boot : public testing::SimTest {
 protected:
  log::Capture cap;
  std::shared_ptr<const settings::CoreSettings> settings = std::make_shared<settings::CoreSettings>();
};

TEST_F(Boot, OpensTheDatabaseFillsTheRegistryAndLoadsPermissions) {
  fs::create_directories(state_dir());
  std::ofstream(state_dir() / "permissions.toml") << "schema_version = 1\n[permissions]\n\"system.lock\" = \"deny\"\n";
  auto booted = kit::run_sync(boot(settings));
  ASSERT_TRUE(world_model::store_handle(booted.world));
  EXPECT_TRUE(fs::exists(state_dir() / "ostrel.db"));
  EXPECT_TRUE(cap.contains("INFO ostrel::boot: world model persistence: " + (state_dir() / "ostrel.db").string()));
  EXPECT_TRUE(tools::get(*booted.registry, "memory.recall")) << "store-backed tools come with a store";
  EXPECT_EQ(permissions::decision_for("system.lock"), permissions::PermissionDecision::Deny);
  EXPECT_FALSE(cap.contains("DRIFT")) << "the persona prompt names tools only in wire form";
}

TEST_F(Boot, WithoutUserProfileRunsMemoryOnlyAndSaysNothingAboutIt) {
  testing::ScopedProfileEnv unset(nullptr);
  auto booted = kit::run_sync(boot(settings));
  EXPECT_FALSE(world_model::store_handle(booted.world));
  EXPECT_FALSE(tools::get(*booted.registry, "memory.recall"));
  EXPECT_FALSE(cap.contains("persistence"));
}

TEST_F(Boot, DriftIsReportedOnTheConsoleAndInTheDaemonLog) {
  auto booted = kit::run_sync(boot(settings));
  check_prompt_drift("Use memory.forget then memory.recall.", *booted.registry);
  EXPECT_TRUE(cap.contains(
      "ERROR ostrel::boot: PROMPT\u2194REGISTRY DRIFT \u2014 system prompt mentions unregistered tools: [\"memory.forget\"]"));
  std::ifstream in(state_dir() / "logs" / "startup_error.log");
  std::string all((std::istreambuf_iterator<char>(in)), {});
  EXPECT_NE(all.find("] ERROR prompt\u2194registry drift: unregistered tool mentions [\"memory.forget\"]\n"),
            std::string::npos);
}

}  // namespace
}  // namespace ostrel::main
