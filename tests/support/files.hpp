#pragma once
// Whole-file reads and writes for tests that check what the program left on disk.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace ostrel::testing {

// The file's bytes; empty when it cannot be read.
std::string read_file(const std::filesystem::path& p);
// Replaces the file's content, making its folder first.
void write_file(const std::filesystem::path& p, std::string_view bytes);
// The entries of the daemon log below `profile` (.ostrel/logs/startup_error.log) without their time stamps.
std::vector<std::string> daemon_log_entries(const std::filesystem::path& profile);

}  // namespace ostrel::testing
