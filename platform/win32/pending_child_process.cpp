// Until the Windows API version lands, child processes answer that they are not available in this build.
#include <atomic>
#include <cstdlib>

#include "platform/child_process.hpp"
#include "platform/errors.hpp"

namespace ostrel::platform::child {

namespace {
std::atomic<bool> g_pending_abandoned{false};
}  // namespace

Canceller::Canceller() = default;
Canceller::~Canceller() = default;
void Canceller::cancel() {}

std::expected<Exited, RunError> run(const Request&, const Canceller*) {
  return std::unexpected(RunError{RunError::Kind::Start, not_available_text(Missing::ChildProcesses), 0});
}

void abandon_all_runs() { g_pending_abandoned = true; }
bool runs_abandoned() { return g_pending_abandoned; }
void reset_abandoned_runs_for_tests() { g_pending_abandoned = false; }

const std::string& startup_search_path() {
  static const std::string path = [] {
    const char* p = std::getenv("PATH");
    return std::string(p ? p : "");
  }();
  return path;
}

std::optional<std::filesystem::path> find_program(std::string_view, std::string_view) { return std::nullopt; }
std::optional<std::filesystem::path> npm_cli_for(const std::filesystem::path&, std::string_view) {
  return std::nullopt;
}

}  // namespace ostrel::platform::child
