#include "daemon/tools/files/clipboard_history.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ambient/redact.hpp"
#include "core/config_file.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/watchers/ambient_emitter.hpp"
#include "daemon/tools/screen/screen_capture.hpp"

namespace ostrel::actuator::clipboard_history {

History& HISTORY = *new History();
kit::OnceSlot<ostrel::ambient::AmbientSink>& AMBIENT_SINK = ambient_emitter::clipboard_ambient_sink();

namespace {

using tools::Json;
using tools::ToolOutput;
using tools::ToolResult;

constexpr int kOpenAttempts = 6;
constexpr std::chrono::milliseconds kOpenPause{20};
constexpr std::size_t kLogPreviewChars = 32;

std::shared_ptr<spdlog::logger> listener_log() { return log::get("ostrel::actuator::clipboard"); }

// The clipboard's text as the listener reads it: open (with retries), read, close. Nothing when it stays busy,
// holds no text or its program marked it to be kept out of histories.
std::optional<std::string> read_clipboard() {
  auto board = platform::clipboard();
  if (!board) return std::nullopt;
  bool opened = false;
  for (int attempt = 1; attempt <= kOpenAttempts; ++attempt) {
    if (board->open()) {
      opened = true;
      break;
    }
    if (attempt < kOpenAttempts) kit::clock()->sleep_thread(kOpenPause);
  }
  if (!opened) return std::nullopt;
  if (marked_private(*board)) {
    board->close();
    listener_log()->debug("clipboard update kept out of the history: its program marked it private");
    return std::nullopt;
  }
  auto units = board->get_text(kMaxReadUnits);
  board->close();
  if (!units) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < units->size(); ++i) {
    // Unpaired surrogates read as U+FFFD, each on its own.
    const char16_t u = (*units)[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < units->size() && (*units)[i + 1] >= 0xDC00 && (*units)[i + 1] <= 0xDFFF) {
      out += *text::from_utf16(units->substr(i, 2));
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      out += "\uFFFD";
    } else {
      out += *text::from_utf16(std::u16string_view(&(*units)[i], 1));
    }
  }
  return out;
}

}  // namespace

// Any data of the first format, or a 0 as the value of either of the others; a mark whose value cannot be read
// counts as 0.
bool marked_private(platform::Clipboard& board) {
  if (board.registered_data("ExcludeClipboardContentFromMonitorProcessing", 0)) return true;
  for (const char* name : {"CanIncludeInClipboardHistory", "CanUploadToCloudClipboard"}) {
    auto data = board.registered_data(name, 4);
    if (!data) continue;
    if (data->size() < 4) return true;
    const std::uint32_t value = (*data)[0] | (*data)[1] << 8 | (*data)[2] << 16 | static_cast<std::uint32_t>((*data)[3]) << 24;
    if (value == 0) return true;
  }
  return false;
}

std::optional<std::string> host_of(std::string_view raw) {
  std::string t = text::trim(raw);
  for (auto& c : t)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  std::string_view rest = t;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::nullopt;
  }
  auto authority = rest.substr(0, std::min(rest.find_first_of("/?# "), rest.size()));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  authority = authority.substr(0, std::min(authority.find(':'), authority.size()));
  if (authority.empty() || authority.find('.') == std::string_view::npos) return std::nullopt;
  return std::string(authority);
}

bool record(std::string text) {
  if (text.empty()) return false;
  text = std::string(text::utf8_prefix(text, kMaxStoredBytes));
  const std::int64_t now_ms = std::max<std::int64_t>(kit::now_ms(), 0);
  const std::int64_t now = now_ms / 1000;
  std::optional<std::string> host;
  std::string preview;
  {
    std::lock_guard lock(HISTORY.mu);
    if (!HISTORY.entries.empty() && HISTORY.entries.front().text == text &&
        now - HISTORY.entries.front().ts <= kDedupSeconds)
      return false;
    host = host_of(text);
    preview = ostrel::ambient::redact_preview(text);
    HISTORY.entries.push_front({text, now});
    while (HISTORY.entries.size() > kRingCap) HISTORY.entries.pop_back();
  }
  if (auto sink = AMBIENT_SINK.get()) {
    sink->emit(ostrel::ambient::AmbientEvent{
        static_cast<std::uint64_t>(now_ms), ostrel::ambient::AmbientEventKind::ClipboardChanged{text.size(), std::move(preview), std::move(host)}});
  }
  return true;
}

std::vector<ClipboardEntry> newest(std::size_t n) {
  std::lock_guard lock(HISTORY.mu);
  const auto count = std::min(n, HISTORY.entries.size());
  return {HISTORY.entries.begin(), HISTORY.entries.begin() + static_cast<std::ptrdiff_t>(count)};
}

void reset_for_tests() {
  std::lock_guard lock(HISTORY.mu);
  HISTORY.entries.clear();
}

std::intptr_t window_proc(std::uint64_t hwnd, std::uint32_t message, std::uint64_t wparam, std::intptr_t lparam) {
  if (message != platform::kWmClipboardUpdate) {
    auto windowing = platform::windowing();
    return windowing ? windowing->default_window_proc(hwnd, message, wparam, lparam) : 0;
  }
  auto text = read_clipboard();
  if (!text) return 0;
  // The log shows what the timeline would: the redacted preview, never the text itself.
  listener_log()->debug("clipboard update: {} chars (preview={})", text::char_count(*text),
                        config_file::quote(ostrel::ambient::truncate_ellipsis(ostrel::ambient::redact_preview(*text), kLogPreviewChars)));
  record(std::move(*text));
  return 0;
}

void thread_main() {
  auto windowing = platform::windowing();
  auto messages = platform::messages();
  auto board = platform::clipboard();
  auto fail = [](std::uint32_t code) {
    listener_log()->warn("listener exited with error: {}", io_error(platform::hresult_from_win32(code)).message);
  };
  if (!windowing || !messages || !board) return fail(platform::kErrorNotFound);
  windowing->register_class(kWindowClass, window_proc);
  platform::CreateWindowRequest request;
  request.class_name = kWindowClass;
  request.style = 0;
  request.message_only = true;
  auto hwnd = windowing->create_window(request);
  if (!hwnd) return fail(hwnd.error());
  if (auto listening = board->add_format_listener(*hwnd); !listening) return fail(listening.error());
  listener_log()->info("clipboard listener installed hwnd={:#x}", *hwnd);
  while (auto msg = messages->get_message()) messages->translate_dispatch(*msg);
}

boost::asio::awaitable<ToolResult> ClipboardHistoryTool::call(const Json& params, tools::ToolContext&) {
  std::size_t n = kDefaultCount;
  if (params.is_object()) {
    if (auto it = params.find("n"); it != params.end() && it->is_number_integer()) {
      if (it->is_number_unsigned()) {
        n = static_cast<std::size_t>(std::clamp<std::uint64_t>(it->get<std::uint64_t>(), 1, kRingCap));
      } else if (it->get<std::int64_t>() >= 0) {
        n = static_cast<std::size_t>(std::clamp<std::int64_t>(it->get<std::int64_t>(), 1, kRingCap));
      }
    }
  }
  Json entries = Json::array();
  for (auto& e : newest(n))
    entries.push_back(Json{{"len", text::char_count(e.text)}, {"text", std::move(e.text)}, {"ts", e.ts}});
  const auto count = entries.size();
  co_return ToolOutput::success(fmt::format("Read {} clipboard history entr(ies).", count),
                                Json{{"count", count}, {"entries", std::move(entries)}, {"ring_cap", kRingCap}});
}

}  // namespace ostrel::actuator::clipboard_history
