#pragma once
// browser.bookmarks and browser.history: read-only looks at the user's everyday Chrome profile files, without the
// DevTools connection. History is read from a private copy, never from the file Chrome holds open.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::browser_history {

inline constexpr std::uintmax_t kHistoryCap = 209'715'200;

// %LOCALAPPDATA%\Google\Chrome\User Data\Default, else the first "Profile N" folder in path order; none without one.
std::optional<std::filesystem::path> find_profile();
// Advances `it` to the next numbered profile folder and returns its path; none at the end.
std::optional<std::filesystem::path> next_numbered_profile(std::filesystem::directory_iterator& it);
// Appends the bookmarks at and below `node` to `entries`; nodes 32 or more levels down are ignored.
void walk_bookmarks(const tools::Json& node, const std::string& folder, tools::Json& entries, int depth);
// "ostrel-chrome-history" + six random letters or digits + ".db".
std::string temp_copy_name();
// The path as a read-only, immutable SQLite URI, percent-encoded so that '?', '#' and '%' stay part of the path.
std::string readonly_uri(const std::filesystem::path& path);

// Blocking bodies; the tools run them on the blocking pool.
tools::ToolOutput read_bookmarks(const tools::Json& params);
tools::ToolOutput read_history(const tools::Json& params);

class BookmarksTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  std::optional<std::uint64_t> timeout_ms() const override { return 5000; }
};

class HistoryTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
  std::optional<std::uint64_t> timeout_ms() const override { return 8000; }
};

}  // namespace ostrel::actuator::browser_history
