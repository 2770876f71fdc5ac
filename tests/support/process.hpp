#pragma once
// Runs a program as a child process and captures what it printed.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace ostrel::testing {

struct ProcessResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs `argv` with the current environment changed by `env` (a value of nullopt removes the variable).
// Gives up after `timeout_ms` (the child is killed and exit_code is -1).
ProcessResult run_process(const std::vector<std::string>& argv,
                          const std::map<std::string, std::optional<std::string>>& env = {},
                          int timeout_ms = 60000);

// The built program, from the OSTREL_BIN variable that the test runner sets.
std::string program_path();

}  // namespace ostrel::testing
