#pragma once
// Per-tool decisions from `permissions.toml` in the per-user folder `.ostrel`, read once at start-up into
// the process-wide table that the dispatcher consults before every tool call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <iosfwd>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace ostrel::permissions {

enum class PermissionDecision { Allow, Ask, Deny };

// "allow", "ask", "deny".
std::string_view to_text(PermissionDecision d);
// Exactly one of the three lower-case words, else none.
std::optional<PermissionDecision> decision_from_text(std::string_view word);
std::ostream& operator<<(std::ostream& os, PermissionDecision d);

using DecisionMap = std::map<std::string, PermissionDecision, std::less<>>;

// What the file holds, as far as it could be read.
struct PermissionsFile {
  std::uint32_t schema_version = 1;
  DecisionMap permissions;
};

// Tool name (registry form, with dots; compared byte for byte) to decision. A name without an entry has no
// decision, which the dispatcher treats as allowed.
class PermissionTable {
 public:
  std::optional<PermissionDecision> lookup(std::string_view tool_name) const;
  // Replaces every entry at once.
  void replace(DecisionMap entries);
  std::size_t size() const;

 private:
  mutable std::shared_mutex mu_;
  DecisionMap entries_;
};

// The process-wide table; empty until `load` has run.
PermissionTable& table();

// Shorthand for `table().lookup(tool_name)`.
std::optional<PermissionDecision> decision_for(std::string_view tool_name);

// `<profile>/.ostrel/permissions.toml`, or `.ostrel/permissions.toml` below the working folder when there is
// no profile folder.
std::filesystem::path file_path(const std::optional<std::filesystem::path>& profile_folder);

// Reads the file and replaces the process-wide table with what it holds. Never fails: a missing, unreadable
// or unparsable file leaves the table empty; an entry that is not a decision is skipped with a warning on
// "ostrel::permissions" and the other entries are kept.
void load(const std::optional<std::filesystem::path>& profile_folder);

}  // namespace ostrel::permissions
