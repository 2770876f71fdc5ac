#pragma once
// The eleven file tools and the path policy every tool that touches a user's file goes through: which paths
// may be touched, and how a spoken file name with a location keyword becomes a path.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"

namespace ostrel::actuator::files {

namespace fs = std::filesystem;
using tools::ToolError;

// The most a path may hold before the guard resolves it: Windows's limit of UTF-16 units, and a count of
// components far beyond any real folder tree (a made-up path must not cost more than a real one).
inline constexpr std::size_t kMaxPathUnits = 32767;
inline constexpr std::size_t kMaxPathComponents = 1024;

// file.read refuses larger files rather than pulling them whole into memory.
inline constexpr std::uintmax_t kReadLimitBytes = 8u * 1024 * 1024;

// A path the policy admitted. `given` is the caller's path (or the keyword folder joined with the name) and is
// what messages and result data show; the tools act on the resolved forms.
struct Target {
  fs::path given;
  // Links and junctions resolved all the way.
  fs::path resolved;
  // The resolved folder joined with the item's own name: a link here is the link, not what it points to.
  fs::path entry;
};

// The folder of a location keyword below USERPROFILE (absent or empty: the workspace Documents/Ostrel).
std::expected<fs::path, ToolError> location_root(std::optional<std::string_view> hint);
// The full path of a file named by the model inside a keyword folder.
std::expected<fs::path, ToolError> check_name(std::optional<std::string_view> name,
                                              std::optional<std::string_view> hint);
// The caller's path, unchanged, when it lies under USERPROFILE or PUBLIC and outside USERPROFILE/.ostrel.
std::expected<fs::path, ToolError> guard_path(std::string_view path);
// The two checks above with the resolved forms the tools act on. A name is held to the same containment as a
// full path, so a link inside a keyword folder cannot lead out of the user's folders.
std::expected<Target, ToolError> guard_target(std::string_view path);
std::expected<Target, ToolError> check_name_target(std::optional<std::string_view> name,
                                                   std::optional<std::string_view> hint);
// Refuses, with the private-config text, an item that holds the per-user state folder (the profile or above):
// deleting, renaming or moving it would take the configuration with it.
std::expected<void, ToolError> refuse_private_holder(const Target& target);
// The folders file.list and file.find look in: one full path as given, or a keyword's folder (and the public
// Desktop after the user's for "desktop").
std::expected<std::vector<fs::path>, ToolError> search_roots(std::optional<std::string_view> hint);
// The workspace, created with its parents when missing.
std::expected<fs::path, ToolError> ensure_workspace();
// Appends to `matches` the files below `folder` whose names match; stops at 200 matches.
void walk(const fs::path& folder, std::uint64_t depth, std::string_view query,
          std::optional<std::string_view> extension, std::vector<tools::Json>& matches);
// The nearest existing ancestor resolved, the rest appended; nothing when a ".." climbs above it or a
// dangling link stands in the way.
std::optional<fs::path> resolve_path(const fs::path& given);
// Whole components: /home/me2/x does not lie under /home/me.
bool path_lies_under(const fs::path& path, const fs::path& root);
// The last component as text; empty when there is none or it is not valid UTF-8.
std::string file_name_text(const fs::path& path);
// A path text as the model writes it, with either separator.
fs::path model_path(std::string_view text);

// The eleven declarations, in registration order.
std::vector<tools::ToolSpec> declarations();
// Registers the eleven file tools in that order.
void register_tools(tools::ToolRegistry& registry);

}  // namespace ostrel::actuator::files
