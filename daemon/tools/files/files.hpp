#pragma once
// The eleven file tools: read, list, find and open a user's files, and write, append, create, make folders,
// delete, rename and move them, all through the path gate; those that change a file check it after the call.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "core/tools/registry.hpp"
#include "core/tools/tool.hpp"

namespace ostrel::actuator::files {

namespace fs = std::filesystem;

// file.read refuses larger files rather than pulling them whole into memory.
inline constexpr std::uintmax_t kReadLimitBytes = 8u * 1024 * 1024;

class CallWanted;

// Appends to `matches` the files below `folder` whose names match; stops at 200 matches. With `wanted`, it looks
// every 1,024 entries whether its call still wants it, and stops when not: false then.
bool walk(const fs::path& folder, std::uint64_t depth, std::string_view query,
          std::optional<std::string_view> extension, std::vector<tools::Json>& matches, CallWanted* wanted = nullptr);
// Tests only: runs at each of those looks, just before it.
void set_walk_look_for_tests(std::function<void()> hook);

// The eleven declarations, in registration order.
std::vector<tools::ToolSpec> declarations();
// Registers the eleven file tools in that order.
void register_tools(tools::ToolRegistry& registry);

}  // namespace ostrel::actuator::files
