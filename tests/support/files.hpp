#pragma once
// Whole-file reads and writes for tests that check what the program left on disk.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <string_view>
#include <vector>

namespace ostrel::testing {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Replaces the file's content, making its folder first.
void write_file(const std::filesystem::path& p, std::string_view bytes);
// The entries of the daemon log below `profile` (.ostrel/logs/startup_error.log) without their time stamps.
std::vector<std::string> daemon_log_entries(const std::filesystem::path& profile);

// Another process at work on the user's folders: exchanges two names (a folder and a link, say) over and over
// on a thread of its own, at most `rounds` times, until dropped; then the names stand as they did at first.
// Constructed once the first exchange is made, so that the work that follows meets the swapping.
class NameSwapper {
 public:
  NameSwapper(std::filesystem::path a, std::filesystem::path b, std::uint64_t rounds = 50'000'000);
  ~NameSwapper();
  NameSwapper(const NameSwapper&) = delete;
  NameSwapper& operator=(const NameSwapper&) = delete;
  std::uint64_t swaps() const { return swaps_.load(); }

 private:
  std::filesystem::path a_, b_;
  std::atomic<std::uint64_t> swaps_{0};
  std::atomic<bool> finished_{false};
  std::jthread thread_;
};

// A full disk, as the system shows it to this process: no file grows past `bytes` while it lasts (a write is
// cut short there, the next one fails). The signal that would end the process is ignored meanwhile.
class DiskFullAt {
 public:
  explicit DiskFullAt(std::uintmax_t bytes);
  ~DiskFullAt();
  DiskFullAt(const DiskFullAt&) = delete;
  DiskFullAt& operator=(const DiskFullAt&) = delete;

 private:
  std::uintmax_t saved_cur_ = 0;
  std::uintmax_t saved_max_ = 0;
  void (*previous_)(int) = nullptr;
};

}  // namespace ostrel::testing
