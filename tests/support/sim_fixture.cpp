#include "tests/support/sim_fixture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <random>

#include "daemon/hud/chalk.hpp"
#include "tests/support/process.hpp"

namespace ostrel::testing {

namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    auto p = run_folder() / ("ostrel-test-" + std::to_string(::getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(p, ec)) {
      path_ = p;
      break;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* old = std::getenv(name)) old_ = old;
  if (value)
    ::setenv(name, value, 1);
  else
    ::unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

namespace {
// The drawing overlay starts once per process; each test gets its own on its own desktop.
void end_chalk_overlay(platform::sim::Desktop& desktop) {
  if (auto thread = hud::chalk::reset_for_tests()) desktop.messages->wait_ended(*thread);
}
}  // namespace

SimTest::SimTest() {
  desktop = platform::sim::install_fresh();
  hud::chalk::reset_for_tests();
  desktop->folders->set_profile(profile_dir.path());
  userprofile = std::make_unique<ScopedEnv>("USERPROFILE", profile_dir.path().c_str());
}

SimTest::~SimTest() {
  end_chalk_overlay(*desktop);
  platform::install(nullptr);
}

}  // namespace ostrel::testing
