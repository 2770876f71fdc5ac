#include "daemon/senses/perception.hpp"

#include <cctype>
#include <string_view>
#include <vector>

#include "core/kit/clock.hpp"
#include "core/kit/thread.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"

namespace ostrel::perception {

kit::OnceSlot<ForegroundEvents>& PERCEPTION_SENDER = *new kit::OnceSlot<ForegroundEvents>();

namespace {

auto perception_log() { return log::get("ostrel::perception"); }

std::uint64_t wall_ms_or_zero() {
  const auto now = kit::now_ms();
  return now < 0 ? 0 : static_cast<std::uint64_t>(now);
}

// The components of a Windows path after its prefix (drive, UNC server and share, verbatim or device prefix),
// without empty and "." components.
std::vector<std::string_view> path_components(std::string_view path) {
  bool verbatim = false;
  std::size_t prefix_parts = 0;
  if (path.starts_with("\\\\?\\") || path.starts_with("\\\\.\\")) {
    verbatim = path[2] == '?';
    path.remove_prefix(4);
    prefix_parts = path.starts_with("UNC\\") ? 3 : 1;  // UNC\server\share, or the disk or device name
  } else if (path.starts_with("\\\\") || path.starts_with("//")) {
    path.remove_prefix(2);
    prefix_parts = 2;  // server\share
  } else if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0]))) {
    path.remove_prefix(2);
  }
  auto separator = [&](char c) { return c == '\\' || (!verbatim && c == '/'); };
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && !separator(path[i])) continue;
    auto part = path.substr(start, i - start);
    start = i + 1;
    if (prefix_parts > 0) {
      --prefix_parts;
      continue;
    }
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

bool is_browser(std::string_view name) {
  return name == "chrome.exe" || name == "msedge.exe" || name == "firefox.exe";
}

// Never waits: the channel is unbounded. Dropped while the slot is empty or the channel closed.
void send_record(world_model::ForegroundWindow record) {
  if (auto sender = PERCEPTION_SENDER.get()) sender->offer(std::move(record));
}

}  // namespace

std::string process_name_from_path(const std::u16string& image_path) {
  auto text = text::from_utf16(image_path);
  if (!text) return {};
  auto parts = path_components(*text);
  if (parts.empty() || parts.back() == "..") return {};
  std::string name(parts.back());
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return name;
}

std::optional<world_model::ForegroundWindow> describe_window(std::uint64_t hwnd) {
  if (hwnd == 0) return std::nullopt;
  auto windowing = platform::windowing();
  auto processes = platform::processes();
  if (!windowing || !processes) return std::nullopt;
  const auto pid = windowing->window_process_id(hwnd);
  if (pid == 0) return std::nullopt;
  // The whole path: a path cut to a fixed buffer would name the wrong program.
  auto path = processes->image_path(pid);
  if (!path || path->empty()) return std::nullopt;
  world_model::ForegroundWindow record;
  record.process_name = process_name_from_path(*path);
  record.hwnd = hwnd;
  record.kind = is_browser(record.process_name) ? world_model::ForegroundKind::Browser : world_model::ForegroundKind::App;
  record.set_at_ms = wall_ms_or_zero();
  return record;
}

void win_event_proc(std::uint64_t, std::uint32_t event, std::uint64_t hwnd, std::int32_t, std::int32_t, std::uint32_t,
                    std::uint32_t) {
  if (event != platform::kEventSystemForeground) return;
  // The event's own window: a fresh GetForegroundWindow may already name a later one.
  if (auto record = describe_window(hwnd)) send_record(std::move(*record));
}

namespace event_hook {

void thread_main() {
  auto windowing = platform::windowing();
  auto messages = platform::messages();
  if (!windowing || !messages) {
    perception_log()->error("SetWinEventHook returned NULL");
    return;
  }
  // The world model learns the foreground at start, without waiting for a change.
  if (auto first = describe_window(windowing->foreground_window())) send_record(std::move(*first));

  const auto hook = windowing->set_win_event_hook(platform::kEventSystemForeground, platform::kEventSystemForeground,
                                                  &win_event_proc,
                                                  platform::kWinEventOutOfContext | platform::kWinEventSkipOwnProcess);
  if (hook == 0) {
    perception_log()->error("SetWinEventHook returned NULL");
    return;
  }
  // The system calls the hook on this thread while it waits here.
  while (auto msg = messages->get_message()) messages->translate_dispatch(*msg);
  windowing->unhook_win_event(hook);
  perception_log()->warn("winevent thread exiting");
}

}  // namespace event_hook

kit::Task<kit::Status> run(world_model::WorldModel world, std::shared_ptr<ForegroundBroadcast> broadcast,
                           std::shared_ptr<ambient::AmbientSink> sink) {
  auto events = ForegroundEvents::unbounded();
  if (!PERCEPTION_SENDER.set(events)) co_return kit::fail("perception event_hook already initialised");
  if (auto spawned = kit::spawn_detached("ostrel-winevent", [] { event_hook::thread_main(); }); !spawned) {
    co_return kit::fail("spawn ostrel-winevent thread", spawned.error());
  }

  std::optional<std::string> previous;
  while (auto record = co_await events->recv()) {
    if (!previous || *previous != record->process_name) {
      perception_log()->debug("foreground={}", record->process_name);
      previous = record->process_name;
      if (sink) {
        sink->emit(ambient::AmbientEvent{
            wall_ms_or_zero(), ambient::AmbientEventKind::ForegroundChanged{
                                   record->process_name, std::string(world_model::to_text(record->kind)), std::nullopt}});
      }
    }
    if (broadcast) broadcast->send(*record);
    world_model::set_foreground(world, std::move(*record));
  }
  co_return kit::Status{};
}

void reset_for_tests() {
  if (auto sender = PERCEPTION_SENDER.get()) sender->close();
  PERCEPTION_SENDER.reset_for_tests();
}

}  // namespace ostrel::perception
