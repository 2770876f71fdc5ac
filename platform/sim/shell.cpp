#include "platform/sim/shell.hpp"

#include <unistd.h>

#include <atomic>
#include <string>

namespace ostrel::platform::sim {

namespace fs = std::filesystem;

namespace {

fs::path fresh_bin_path() {
  static std::atomic<std::uint64_t> counter{0};
  std::error_code ec;
  auto base = fs::temp_directory_path(ec);
  if (ec) base = "/tmp";
  return base / ("ostrel-sim-recycle-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
}

// The shell's "file not found" answer to a delete of an item that is not there.
constexpr int kNotFound = 2;
// Any other failure of the move (rights, a busy file).
constexpr int kAccessDenied = 5;

}  // namespace

SimShell::SimShell() : bin_(fresh_bin_path()) {}

SimShell::~SimShell() {
  std::error_code ec;
  fs::remove_all(bin_, ec);
}

std::intptr_t SimShell::open(const fs::path& item) {
  std::lock_guard lock(mu_);
  requests_.push_back({Request::Kind::Open, item, 0});
  return open_answer_.value_or(42);
}

int SimShell::recycle(const fs::path& item, std::uint32_t flags) {
  std::lock_guard lock(mu_);
  requests_.push_back({Request::Kind::Recycle, item, flags});
  if (recycle_answer_) return *recycle_answer_;
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(item, ec))) return kNotFound;
  fs::create_directories(bin_, ec);
  // One slot per recycled item, so equal names never meet.
  auto slot = bin_ / std::to_string(next_++);
  fs::create_directory(slot, ec);
  auto stored = slot / item.filename();
  fs::rename(item, stored, ec);
  if (ec) {
    // Another device: copy, then remove the original.
    ec.clear();
    fs::copy(item, stored, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) return kAccessDenied;
    fs::remove_all(item, ec);
    if (ec) return kAccessDenied;
  }
  recycled_.push_back({item, stored});
  return 0;
}

std::vector<SimShell::Request> SimShell::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<SimShell::Recycled> SimShell::recycled() const {
  std::lock_guard lock(mu_);
  return recycled_;
}

bool SimShell::restore(const fs::path& original) {
  std::lock_guard lock(mu_);
  for (auto it = recycled_.rbegin(); it != recycled_.rend(); ++it) {
    if (it->original != original) continue;
    std::error_code ec;
    if (fs::exists(fs::symlink_status(original, ec))) return false;
    fs::rename(it->stored, original, ec);
    if (ec) return false;
    recycled_.erase(std::next(it).base());
    return true;
  }
  return false;
}

void SimShell::set_open_answer(std::optional<std::intptr_t> code) {
  std::lock_guard lock(mu_);
  open_answer_ = code;
}

void SimShell::set_recycle_answer(std::optional<int> code) {
  std::lock_guard lock(mu_);
  recycle_answer_ = code;
}

}  // namespace ostrel::platform::sim
