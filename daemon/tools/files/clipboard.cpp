#include "daemon/tools/files/clipboard.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/screen/screen_capture.hpp"

namespace ostrel::actuator::clipboard {
namespace {

// A failed clipboard call as the text of its I/O error: the system's message and the code.
std::string clipboard_error(std::uint32_t win32_code) {
  return io_error(windows_error(win32_code, platform::hresult_from_win32(platform::kErrorNotFound))).message;
}

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::ToolResult;
using tools::Verification;

// A previous text longer than this many bytes is cut to as many characters before it goes into a result.
constexpr std::size_t kPreviousLimit = 4096;

std::shared_ptr<spdlog::logger> clipboard_tools_log() { return log::get("ostrel::actuator"); }

// Closes the clipboard on every path once it was opened.
class OpenClipboard {
 public:
  explicit OpenClipboard(std::shared_ptr<platform::Clipboard> board) : board_(std::move(board)) {}
  ~OpenClipboard() {
    if (opened_) board_->close();
  }
  OpenClipboard(const OpenClipboard&) = delete;
  OpenClipboard& operator=(const OpenClipboard&) = delete;
  std::expected<void, std::string> open() {
    auto opened = board_->open();
    if (!opened) return std::unexpected(clipboard_error(opened.error()));
    opened_ = true;
    return {};
  }
  platform::Clipboard& operator*() { return *board_; }

 private:
  std::shared_ptr<platform::Clipboard> board_;
  bool opened_ = false;
};

std::expected<std::shared_ptr<platform::Clipboard>, std::string> installed_clipboard() {
  auto board = platform::clipboard();
  if (!board) return std::unexpected(std::string("this desktop has no clipboard"));
  return board;
}

// The clipboard's text, at most `max_units` UTF-16 units of it.
std::expected<std::string, std::string> read_text(std::size_t max_units) {
  auto board = installed_clipboard();
  if (!board) return std::unexpected(board.error());
  OpenClipboard held(std::move(*board));
  if (auto opened = held.open(); !opened) return std::unexpected(opened.error());
  auto units = (*held).get_text(max_units);
  if (!units) return std::unexpected(clipboard_error(units.error()));
  return utf8_lossy(*units);
}

}  // namespace

std::expected<void, std::string> set_text(std::string_view utf8) {
  std::u16string units = text::to_utf16(utf8);
  units.push_back(u'\0');
  auto board = installed_clipboard();
  if (!board) return std::unexpected(board.error());
  OpenClipboard held(std::move(*board));
  if (auto opened = held.open(); !opened) return opened;
  if (auto emptied = (*held).empty(); !emptied) return std::unexpected(clipboard_error(emptied.error()));
  if (auto set = (*held).set_text(units); !set) return std::unexpected(clipboard_error(set.error()));
  return {};
}

std::expected<std::string, std::string> get_text() { return read_text(kMaxReadUnits); }

bool holds_non_text() {
  auto board = platform::clipboard();
  if (!board) return false;
  const auto formats = board->formats();
  return std::any_of(formats.begin(), formats.end(),
                     [](platform::ClipboardFormat f) { return f != platform::ClipboardFormat::Text; });
}

boost::asio::awaitable<ToolResult> ClipboardWriteTool::call(const Json& params, tools::ToolContext&) {
  const Json* given = params.is_object() && params.contains("text") ? &params["text"] : nullptr;
  if (!given || !given->is_string()) co_return std::unexpected(ToolError::bad_params("clipboard.write requires text"));
  std::string text = given->get<std::string>();
  clipboard_tools_log()->debug("clipboard.write: {} chars", text.size());

  // Tasks are named before they are awaited: g++ 12 destroys temporaries of a co_await expression twice.
  auto swapping = kit::blocking([text] {
    auto before = get_text();
    std::string previous = before ? std::move(*before) : std::string();
    if (previous.size() > kPreviousLimit) previous = std::string(text::char_prefix(previous, kPreviousLimit));
    auto written = set_text(text);
    return std::make_pair(std::move(previous), std::move(written));
  });
  auto swapped = co_await std::move(swapping);
  if (!swapped.second) co_return std::unexpected(ToolError::external(swapped.second.error()));
  const std::size_t chars = text::char_count(text);
  Json data{{"chars", chars}, {"previous_clipboard", std::move(swapped.first)}};
  ToolOutput out = ToolOutput::success(fmt::format("Copied {} chars to clipboard.", chars), std::move(data));
  co_return out;
}

boost::asio::awaitable<Verification> ClipboardWriteTool::verify(const Json& params, tools::ToolContext&,
                                                                const ToolOutput&) {
  const Json* given = params.is_object() && params.contains("text") ? &params["text"] : nullptr;
  if (!given || !given->is_string()) co_return Verification::not_checked();
  // The check reads back as much as was written and one unit more, whatever the read tool's own limit: a long
  // text is compared whole, and one that grew since is no match.
  const std::size_t written_units = text::to_utf16(given->get_ref<const std::string&>()).size();
  auto reading = kit::blocking([written_units] { return read_text(written_units + 1); });
  auto now = co_await std::move(reading);
  if (!now) co_return Verification::failed(fmt::format("post-write read failed: {}", now.error()));
  if (*now != given->get_ref<const std::string&>()) co_return Verification::failed("clipboard text mismatch after write");
  co_return Verification::passed();
}

boost::asio::awaitable<ToolResult> ClipboardReadTool::call(const Json&, tools::ToolContext&) {
  clipboard_tools_log()->debug("clipboard.read");
  auto reading = kit::blocking([] { return get_text(); });
  auto text = co_await std::move(reading);
  if (!text) co_return std::unexpected(ToolError::external(text.error()));
  const std::size_t chars = text::char_count(*text);
  Json data{{"text", std::move(*text)}};
  ToolOutput out = ToolOutput::success(fmt::format("Read {} chars from clipboard.", chars), std::move(data));
  co_return out;
}

}  // namespace ostrel::actuator::clipboard
