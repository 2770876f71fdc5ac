#include "tests/support/files.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>

namespace ostrel::testing {

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const std::filesystem::path& p, std::string_view bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> daemon_log_entries(const std::filesystem::path& profile) {
  std::vector<std::string> out;
  const std::string text = read_file(profile / ".ostrel" / "logs" / "startup_error.log");
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    const std::size_t stamp_end = line.find("] ");
    out.push_back(stamp_end == std::string::npos ? line : line.substr(stamp_end + 2));
    at = end + 1;
  }
  return out;
}

DiskFullAt::DiskFullAt(std::uintmax_t bytes) {
  rlimit saved{};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  saved_cur_ = saved.rlim_cur;
  saved_max_ = saved.rlim_max;
  previous_ = std::signal(SIGXFSZ, SIG_IGN);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(bytes);
  EXPECT_EQ(::setrlimit(RLIMIT_FSIZE, &lowered), 0);
}

DiskFullAt::~DiskFullAt() {
  rlimit saved{static_cast<rlim_t>(saved_cur_), static_cast<rlim_t>(saved_max_)};
  ::setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous_);
}

NameSwapper::NameSwapper(std::filesystem::path a, std::filesystem::path b, std::uint64_t rounds)
    : a_(std::move(a)), b_(std::move(b)), thread_([this, rounds](std::stop_token stop) {
        for (std::uint64_t i = 0; i < rounds && !stop.stop_requested(); ++i)
          if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) == 0) swaps_.fetch_add(1);
        finished_.store(true);
      }) {
  while (swaps_.load() == 0 && !finished_.load()) std::this_thread::yield();
}

NameSwapper::~NameSwapper() {
  thread_.request_stop();
  thread_.join();
  if (swaps_.load() % 2 == 1) ::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE);
}

}  // namespace ostrel::testing
