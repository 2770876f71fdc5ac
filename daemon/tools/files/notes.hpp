#pragma once
// The user's personal notes in USERPROFILE/.ostrel/notes.jsonl, and the six notes tools over them.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/tools/tool.hpp"

namespace ostrel::actuator::notes {

inline constexpr std::size_t kMaxTextBytes = 4000;
inline constexpr std::int64_t kDuplicateWindowMs = 30000;

// One line of the file: {"id":…,"ts":…,"text":…} in that order, compact.
struct Note {
  std::optional<std::string> id;  // left out of the line when none
  std::string ts;                 // "YYYY-MM-DDTHH:MM:SSZ"
  std::string text;
  std::expected<std::string, tools::ToolError> serialize() const;
  bool operator==(const Note&) const = default;
};

// The file as read: every line in order, each a note or, when it cannot be read as one (not UTF-8, not a note's
// JSON), its bytes as they were, so that a rewrite puts it back where it stood. Blank lines are not kept.
struct NotesFile {
  struct Line {
    std::optional<Note> note;  // none for a line kept as it was
    std::string raw;           // that line's bytes, without its LF
  };
  std::vector<Line> lines;
  bool ends_open = false;  // the last line has no LF: an append must start a line of its own
  std::vector<Note> notes() const;
};

// The file's path, after creating the per-user folder.
std::expected<std::filesystem::path, tools::ToolError> notes_path();
// The file's lines; a missing file reads as none, and a line that is no note never stops the others.
std::expected<NotesFile, tools::ToolError> read_file(const std::filesystem::path& path);
// Every readable note in file order; notes without an id get their legacy id.
std::expected<std::vector<Note>, tools::ToolError> read_all(const std::filesystem::path& path);
// Replaces the file's content through notes.jsonl.tmp beside it: notes serialised, kept lines byte for byte, each
// ended by LF. A failure leaves the old file as it was.
std::expected<void, tools::ToolError> write_file(const std::filesystem::path& path, const NotesFile& file);
std::expected<void, tools::ToolError> write_all(const std::filesystem::path& path, const std::vector<Note>& notes);

// The injected clock's time, in milliseconds since 1970 (0 before) and as a `ts` text.
std::int64_t now_ms();
std::string now_ts();
std::string format_ts(std::int64_t ms);
// Milliseconds since 1970 of a `ts` text; the field ranges are not checked.
std::optional<std::int64_t> parse_ts(std::string_view ts);
// Same text up to case and surrounding blanks, or the shorter a prefix holding at least 80 % of the longer.
bool near_identical(std::string_view a, std::string_view b);

// SipHash with `c` compression and `d` finalisation rounds over `bytes`.
std::uint64_t siphash(std::uint64_t k0, std::uint64_t k1, std::string_view bytes, int c, int d);
// "legacy-" and the hex SipHash-1-3 (keys 0) of ts, 0xFF, text, 0xFF: stable for a hand-written line.
std::string legacy_id(std::string_view ts, std::string_view text);
// A random version-4 UUID from the platform's random source.
std::expected<std::string, tools::ToolError> new_id();

#define OSTREL_NOTES_TOOL(Name)                                                                                 \
  class Name : public tools::Tool {                                                                             \
   public:                                                                                                      \
    using Tool::Tool;                                                                                           \
    boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override; \
  };
OSTREL_NOTES_TOOL(NotesAddTool)
OSTREL_NOTES_TOOL(NotesListTool)
OSTREL_NOTES_TOOL(NotesSearchTool)
// Results carry "previous_body" / "deleted_body" for the undo tool to roll the change back.
OSTREL_NOTES_TOOL(NotesEditTool)
OSTREL_NOTES_TOOL(NotesDeleteTool)
OSTREL_NOTES_TOOL(NotesClearTool)
#undef OSTREL_NOTES_TOOL

}  // namespace ostrel::actuator::notes
