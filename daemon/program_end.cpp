#include "daemon/program_end.hpp"

#include <atomic>
#include <cstdio>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/kit/background.hpp"
#include "platform/child_process.hpp"

namespace ostrel::program_end {

namespace fs = std::filesystem;

namespace {

struct Registry {
  std::mutex mu;
  std::uint64_t next = 1;
  std::map<std::uint64_t, fs::path> files;
  std::map<std::uint64_t, std::function<void()>> actions;
  std::atomic<bool> finished{false};
};

// Never destroyed: an end may come during static destruction.
Registry& registry() {
  static auto* r = new Registry();
  return *r;
}

// Removes every file being made. One that cannot go yet (on Windows, a child killed a moment ago may still hold
// it open) is tried again until `retry_for` has passed.
void remove_made_files(std::chrono::milliseconds retry_for = std::chrono::milliseconds(0)) {
  std::vector<fs::path> files;
  {
    std::lock_guard lock(registry().mu);
    for (auto& [id, path] : registry().files) files.push_back(path);
    registry().files.clear();
  }
  const auto until = std::chrono::steady_clock::now() + retry_for;
  for (;;) {
    std::erase_if(files, [](const fs::path& f) {
      std::error_code ec;
      fs::remove(f, ec);
      return !ec;
    });
    if (files.empty() || std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace

MadeFile::MadeFile(fs::path path) : path_(std::move(path)) {
  std::lock_guard lock(registry().mu);
  id_ = registry().next++;
  registry().files.emplace(id_, path_);
}

MadeFile::~MadeFile() { drop(true); }

MadeFile::MadeFile(MadeFile&& other) noexcept
    : id_(std::exchange(other.id_, 0)), path_(std::exchange(other.path_, {})) {}

MadeFile& MadeFile::operator=(MadeFile&& other) noexcept {
  if (this != &other) {
    drop(true);
    id_ = std::exchange(other.id_, 0);
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

void MadeFile::keep() { drop(false); }

void MadeFile::drop(bool remove) {
  if (id_ == 0) return;
  bool held = false;
  {
    std::lock_guard lock(registry().mu);
    held = registry().files.erase(id_) > 0;
  }
  // An end that came first has removed it already.
  if (remove && held) {
    std::error_code ignored;
    fs::remove(path_, ignored);
  }
  id_ = 0;
  path_.clear();
}

AtEnd::AtEnd(std::function<void()> action) {
  std::lock_guard lock(registry().mu);
  id_ = registry().next++;
  registry().actions.emplace(id_, std::move(action));
}

AtEnd::~AtEnd() {
  std::lock_guard lock(registry().mu);
  registry().actions.erase(id_);
}

void abandon() {
  // No child outlives the program: a parse still running is killed with what it started.
  platform::child::abandon_all_runs();
  remove_made_files();
}

void finish(std::chrono::milliseconds settle_limit) {
  if (registry().finished.exchange(true)) return;
  abandon();
  std::vector<std::function<void()>> actions;
  {
    std::lock_guard lock(registry().mu);
    for (auto& [id, action] : registry().actions) actions.push_back(std::move(action));
    registry().actions.clear();
  }
  for (auto& action : actions) {
    try {
      action();
    } catch (...) {
    }
  }
  (void)kit::background_writes().wait_settled(settle_limit);
  // A file made while the writes settled goes too, and one a dying child still held.
  remove_made_files(kRemoveRetry);
  std::fflush(stdout);
  std::fflush(stderr);
}

void reset_for_tests() {
  registry().finished = false;
  platform::child::reset_abandoned_runs_for_tests();
}

}  // namespace ostrel::program_end
