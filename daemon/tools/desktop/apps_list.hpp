#pragma once
// What is installed: the uninstall registrations of the machine, its 32-bit view and the user, kept in memory
// for 300 s and in cache/apps_list.json below the per-user folder for an hour. apps.list.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::apps_list {

struct InstalledApp {
  std::string name;
  std::optional<std::string> publisher;
  std::optional<std::string> install_location;
  bool operator==(const InstalledApp&) const = default;
};

// Blocking (run it on the blocking pool): the list and whether it came from a cache. Never fails.
std::pair<std::vector<InstalledApp>, bool> load();

// A string value of an open key: the units up to the first NUL, unpaired surrogates as U+FFFD, whatever its
// registry type; none when it is missing, empty or unreadable.
std::optional<std::string> read_string_value(std::uint64_t key, const std::u16string& name);

// Forgets the memory copy (tests start from an empty process).
void reset_for_tests();

// {"filter"?, "limit"?} → data {"apps", "cache", "count", "total_seen"}.
class AppsListTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::apps_list
