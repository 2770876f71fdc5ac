#include "daemon/tools/desktop/window_lookup.hpp"

#include <chrono>
#include <vector>

#include "core/kit/clock.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/desktop_text.hpp"

namespace ostrel::actuator {

namespace {

// The main-module buffer the lookup reads into (MAX_PATH): a longer path comes back cut, NUL included.
constexpr std::size_t kModuleBufferUnits = 260;
// Windows smaller than this on either side are toolbars and tooltips, never an application's main window.
constexpr std::int32_t kMinSide = 200;
// Any titled window outranks any untitled one.
constexpr std::uint64_t kTitleBonus = 1'000'000'000;
constexpr int kFocusChecks = 20;
constexpr auto kFocusCheckPause = std::chrono::milliseconds(10);

// The last normal component of a Windows path: separators, "." and a drive prefix are no file name.
std::u16string last_component(std::u16string_view path) {
  std::u16string last;
  std::size_t start = 0;
  while (start <= path.size()) {
    auto end = path.find_first_of(u"\\/", start);
    if (end == std::u16string_view::npos) end = path.size();
    const auto part = path.substr(start, end - start);
    if (!part.empty() && part != u".") last = std::u16string(part);
    start = end + 1;
  }
  if (last == u".." || (last.size() == 2 && last[1] == u':')) return {};
  return last;
}

bool same_process_in_front(std::uint64_t target, std::uint32_t target_process, platform::Windowing& wm) {
  const auto front = wm.foreground_window();
  if (front == 0) return false;
  return front == target || (target_process != 0 && wm.window_process_id(front) == target_process);
}

}  // namespace

std::optional<std::u16string> executable_file_name(std::uint32_t process_id) {
  if (process_id == 0) return std::nullopt;
  auto procs = platform::processes();
  if (!procs) return std::nullopt;
  auto path = procs->image_path(process_id);
  if (!path || path->empty()) return std::nullopt;
  std::u16string_view units(*path);
  if (units.size() > kModuleBufferUnits - 1) units = units.substr(0, kModuleBufferUnits - 1);
  return last_component(units);
}

std::optional<std::uint64_t> find_window(std::string_view name) {
  auto wm = platform::windowing();
  if (!wm) return std::nullopt;
  const auto wanted = ascii_lower(name);
  std::vector<std::uint64_t> matches;
  for (const auto hwnd : wm->enum_windows()) {
    if (!wm->is_visible(hwnd)) continue;
    const auto file = executable_file_name(wm->window_process_id(hwnd));
    if (!file) continue;
    if (ascii_lower(utf8_lossy(*file)).find(wanted) == std::string::npos) continue;
    matches.push_back(hwnd);
  }
  if (matches.empty()) return std::nullopt;
  const auto front = wm->foreground_window();
  std::optional<std::uint64_t> best;
  std::uint64_t best_score = 0;
  for (const auto hwnd : matches) {
    if (hwnd == front) return hwnd;
    // A minimised window's rectangle is its parked caption; its size is the one it comes back to.
    const auto rect = wm->is_iconic(hwnd) ? wm->restored_rect(hwnd) : wm->window_rect(hwnd);
    if (!rect || rect->width() < kMinSide || rect->height() < kMinSide) continue;
    std::uint64_t score = static_cast<std::uint64_t>(static_cast<std::uint32_t>(rect->width())) *
                          static_cast<std::uint32_t>(rect->height());
    if (wm->window_text_length(hwnd) > 0) score += kTitleBonus;
    if (!best || score > best_score) {
      best = hwnd;
      best_score = score;
    }
  }
  return best;
}

bool force_foreground(std::uint64_t hwnd, const StopCheck& stopped) {
  const auto stop = [&stopped] { return stopped && stopped(); };
  auto wm = platform::windowing();
  if (!wm || stop()) return false;
  if (wm->is_iconic(hwnd)) wm->show_window(hwnd, platform::kSwRestore);
  const auto target_process = wm->window_process_id(hwnd);
  if (same_process_in_front(hwnd, target_process, *wm)) return true;

  // The foreground lock lets a thread that shares the front window's input take the front.
  auto msgs = platform::messages();
  const std::uint32_t self = msgs ? msgs->current_thread_id() : 0;
  std::uint32_t attached_to = 0;
  if (const auto front = wm->foreground_window(); front != 0) {
    const auto front_thread = wm->window_thread_id(front);
    if (front_thread != 0 && front_thread != self && wm->attach_thread_input(self, front_thread, true))
      attached_to = front_thread;
  }
  wm->bring_window_to_top(hwnd);
  wm->set_foreground_window(hwnd);
  if (attached_to != 0) wm->attach_thread_input(self, attached_to, false);

  auto clock = kit::clock();
  for (int i = 0; i < kFocusChecks; ++i) {
    if (same_process_in_front(hwnd, target_process, *wm)) return true;
    if (stop()) return false;
    clock->sleep_thread(kFocusCheckPause);
  }
  return false;
}

}  // namespace ostrel::actuator

namespace ostrel::actuator::ui {

std::optional<std::pair<std::string, std::string>> foreground_window_info() {
  auto wm = platform::windowing();
  if (!wm) return std::nullopt;
  const auto front = wm->foreground_window();
  if (front == 0) return std::nullopt;
  std::string title;
  if (const auto len = wm->window_text_length(front); len > 0)
    title = utf8_lossy(wm->window_text(front, static_cast<std::size_t>(len) + 1));
  std::string exe;
  if (const auto file = executable_file_name(wm->window_process_id(front)))
    exe = text::from_utf16(*file).value_or(std::string());
  return std::pair{std::move(title), std::move(exe)};
}

}  // namespace ostrel::actuator::ui

namespace ostrel::actuator::apps {

bool focus_existing(std::string name, const StopCheck& stopped) {
  const auto hwnd = find_window(name);
  return hwnd && force_foreground(*hwnd, stopped);
}

}  // namespace ostrel::actuator::apps

namespace ostrel::actuator::cursor {

std::pair<bool, std::optional<platform::Rect>> focus_and_measure(std::string name) {
  bool focused = false;
  if (const auto hwnd = find_window(name)) focused = force_foreground(*hwnd);
  std::optional<platform::Rect> rect;
  if (const auto hwnd = find_window(name)) rect = platform::windowing()->window_rect(*hwnd);
  return {focused, rect};
}

}  // namespace ostrel::actuator::cursor
