#pragma once
// The clipboard history: a listener thread that remembers the 20 newest clipboard texts in memory and reports
// each change to the activity timeline, and clipboard.history, which reads them back.
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ambient/sink.hpp"
#include "core/kit/slot.hpp"
#include "core/tools/tool.hpp"
#include "platform/clipboard.hpp"

namespace ostrel::actuator::clipboard_history {

inline constexpr std::size_t kRingCap = 20;
inline constexpr std::size_t kDefaultCount = 10;
inline constexpr std::size_t kMaxReadUnits = 16'385;
inline constexpr std::size_t kMaxStoredBytes = 16'384;
inline constexpr std::int64_t kDedupSeconds = 4;
inline constexpr const char* kWindowClass = "OstrelClipboardListener";

struct ClipboardEntry {
  std::string text;
  std::int64_t ts = 0;
  bool operator==(const ClipboardEntry&) const = default;
};

// Newest first; lives until the process ends, as the listener thread does.
struct History {
  std::mutex mu;
  std::deque<ClipboardEntry> entries;
};
extern History& HISTORY;
// The activity sink the daemon start fills once (the one the timeline's clipboard events go to).
extern kit::OnceSlot<ostrel::ambient::AmbientSink>& AMBIENT_SINK;

// Whether the copying program marked the content to be kept out of clipboard histories (password managers do
// so for secrets); needs the clipboard open. The listener records nothing of such content.
bool marked_private(platform::Clipboard& board);
// The lower-cased host of an http(s) address, or nothing.
std::optional<std::string> host_of(std::string_view text);
// Records one clipboard text read by the listener (steps after the read): the cut, the 4 s dedupe, the ring
// and the event. Returns whether an entry was added.
bool record(std::string text);
// The first `n` entries, newest first.
std::vector<ClipboardEntry> newest(std::size_t n);

// The body of the thread `clipboard-listener`.
void thread_main();
std::intptr_t window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam);

// Tests only: an empty history.
void reset_for_tests();

class ClipboardHistoryTool : public tools::Tool {
 public:
  using Tool::Tool;
  boost::asio::awaitable<tools::ToolResult> call(const tools::Json& params, tools::ToolContext& ctx) override;
};

}  // namespace ostrel::actuator::clipboard_history
