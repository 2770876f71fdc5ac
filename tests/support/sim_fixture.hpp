#pragma once
// A fresh stand-in desktop and a temporary profile folder per test.
#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "platform/sim/desktop.hpp"

namespace ostrel::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets an environment variable for the lifetime of the object, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr: unset
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class SimTest : public ::testing::Test {
 protected:
  SimTest();
  ~SimTest() override;
  std::shared_ptr<platform::sim::Desktop> desktop;
  TempDir profile_dir;
  // The per-user state folder: profile/.ostrel.
  std::filesystem::path state_dir() const { return profile_dir.path() / ".ostrel"; }
  std::unique_ptr<ScopedEnv> userprofile;
};

}  // namespace ostrel::testing
