#pragma once
// file.grep: the lines that hold a piece of text in the files under one of the user's folders, bounded by file
// count, hit count, depth and file size.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::file_grep {

inline constexpr std::size_t kMaxQueryBytes = 200;
inline constexpr std::uint64_t kDepthCap = 4;
inline constexpr std::uint64_t kFilesCap = 200;
inline constexpr std::size_t kHitsCap = 50;
inline constexpr std::uintmax_t kMaxFileBytes = 1'048'576;

struct Hit {
  std::string path;
  std::uint32_t line = 0;
  std::string snippet;
  bool operator==(const Hit&) const = default;
};

struct SearchResult {
  std::vector<Hit> hits;
  std::uint64_t files_scanned = 0;
  // The stop check answered true before the walk was done: the hits are incomplete.
  bool stopped = false;
  // The walk reached the file cap with files or folders still unlooked at: no match beyond them is known.
  bool files_capped = false;
};

// Asked between files, from any of the search's threads (one at a time): true once the call that runs the search
// has ended or was given up, so that no file is read for it any more.
using StopCheck = std::function<bool()>;

// One filter entry: leading dots dropped, ASCII lower-cased; nothing for a text that is empty after that.
std::optional<std::string> normalize_extension(std::string_view raw);

// Walks `root` depth first. `needle` is already lower-cased (ASCII); `filter` absent means every file, an empty
// filter means none. Several files are read at once on the blocking pool; the hits and `files_scanned` are those
// of reading the files one after another in walk order. Nothing of the search runs on once it has returned.
SearchResult search(const std::filesystem::path& root, const std::string& needle,
                    const std::optional<std::vector<std::string>>& filter, const StopCheck& stopped = {});

class FileGrepTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::file_grep
