#include "daemon/tools/desktop/window_tools.hpp"

#include <cstdlib>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/desktop/window_lookup.hpp"

namespace ostrel::actuator::windows_list {

namespace {

using tools::Json;

constexpr std::uint64_t kDefaultLimit = 30;
constexpr std::uint64_t kMaxLimit = 60;

std::uint64_t list_limit(const Json& params) {
  auto it = params.find("limit");
  if (it == params.end() || !it->is_number_integer()) return kDefaultLimit;
  if (!it->is_number_unsigned() && it->get<std::int64_t>() < 0) return kDefaultLimit;
  return std::min(it->get<std::uint64_t>(), kMaxLimit);
}

// The file name without its last extension; "..", a name whose only dot leads it and a name without a dot stay.
std::string file_stem(std::string name) {
  if (name == "..") return name;
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return name;
  return name.substr(0, dot);
}

struct WindowRow {
  std::string title;
  std::string exe;
  std::uint64_t hwnd = 0;
  std::uint32_t monitor_index = 0;
  bool minimized = false;
  bool visible = true;
  bool cloaked = false;
};

}  // namespace

boost::asio::awaitable<tools::ToolResult> WindowsListTool::call(const Json& params, tools::ToolContext&) {
  const auto limit = list_limit(params);
  auto wm = platform::windowing();
  std::vector<WindowRow> rows;
  std::vector<std::uint64_t> monitors;
  for (const auto hwnd : wm->enum_windows()) {
    if (!wm->is_visible(hwnd)) continue;
    const auto len = wm->window_text_length(hwnd);
    if (len <= 0) continue;
    const auto units = wm->window_text(hwnd, static_cast<std::size_t>(len) + 1);
    if (units.empty()) continue;
    WindowRow row;
    row.hwnd = hwnd;
    row.title = utf8_lossy(units);
    row.cloaked = wm->cloaked(hwnd).value_or(0) != 0;
    row.exe = "unknown";
    if (auto file = executable_file_name(wm->window_process_id(hwnd)); file && !file->empty()) {
      if (auto name = text::from_utf16(*file)) row.exe = file_stem(*name);
    }
    row.minimized = wm->is_iconic(hwnd);
    const auto monitor = wm->monitor_from_window(hwnd);
    auto at = std::ranges::find(monitors, monitor);
    if (at == monitors.end()) at = monitors.insert(monitors.end(), monitor);
    row.monitor_index = static_cast<std::uint32_t>(at - monitors.begin());
    if (row.cloaked)
      log::get("ostrel::actuator::windows_list")->debug("skip cloaked hwnd={:#x} title={}", hwnd, row.title);
    rows.push_back(std::move(row));
  }
  const auto total = rows.size();
  Json windows = Json::array();
  for (const auto& row : rows) {
    if (windows.size() >= limit) break;
    if (!row.visible || row.cloaked || text::is_blank(row.title)) continue;
    windows.push_back(Json{{"exe", row.exe},
                           {"hwnd", row.hwnd},
                           {"minimized", row.minimized},
                           {"monitor_index", row.monitor_index},
                           {"title", row.title}});
  }
  const auto returned = windows.size();
  log::get("ostrel::actuator::windows_list")
      ->info("windows.list rows_total={} rows_returned={} limit={}", total, returned, limit);
  co_return tools::ToolOutput::success(
      fmt::format("Found {} window(s).", returned),
      Json{{"rows_returned", returned}, {"total_seen", total}, {"windows", std::move(windows)}});
}

}  // namespace ostrel::actuator::windows_list

namespace ostrel::actuator::window {

namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::Verification;

std::shared_ptr<spdlog::logger> window_log() { return log::get("ostrel::actuator"); }

std::optional<std::string> app_name(const Json& params) {
  auto it = params.find("appName");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The named application's window, else the one in front.
std::optional<std::uint64_t> chosen_window(const std::optional<std::string>& name) {
  if (name) return find_window(*name);
  const auto front = platform::windowing()->foreground_window();
  if (front == 0) return std::nullopt;
  return front;
}

struct ShowFamily {
  const char* tool;
  std::int32_t command;
  const char* summary;
  std::int32_t state;
  const char* not_done;
};
constexpr ShowFamily kMaximize{"window.maximize", platform::kSwShowMaximized, "Maximized {}.",
                               platform::kSwShowMaximized, "window not maximized"};
constexpr ShowFamily kMinimize{"window.minimize", platform::kSwMinimize, "Minimized {}.",
                               platform::kSwShowMinimized, "window not minimized"};

tools::ToolResult show(const ShowFamily& family, const Json& params) {
  const auto name = app_name(params);
  window_log()->debug("{}: {}", family.tool, name ? debug_text(*name) : std::string("None"));
  const auto hwnd = chosen_window(name);
  if (!hwnd)
    return ToolOutput::failure({}, fmt::format("No visible window for {}.", name.value_or("(active)")));
  platform::windowing()->show_window(*hwnd, family.command);
  return ToolOutput::success(fmt::format(fmt::runtime(family.summary), name.value_or("active window")));
}

Verification check_show(const ShowFamily& family, const Json& params) {
  const auto hwnd = chosen_window(app_name(params));
  if (!hwnd) return Verification::failed(family.not_done);
  const auto state = platform::windowing()->placement_show_state(*hwnd);
  if (state && *state == family.state) return Verification::passed();
  return Verification::failed(family.not_done);
}

constexpr const char* kDirections[] = {"top", "left", "right", "bottom", "center", "restore", "maximize"};
// A window that lands farther than this from its target on any edge did not take the snap.
constexpr std::int32_t kSnapSlack = 16;

}  // namespace

boost::asio::awaitable<tools::ToolResult> MaximizeTool::call(const Json& params, tools::ToolContext&) {
  co_return show(kMaximize, params);
}

boost::asio::awaitable<Verification> MaximizeTool::verify(const Json& params, tools::ToolContext&,
                                                          const ToolOutput&) {
  co_return check_show(kMaximize, params);
}

boost::asio::awaitable<tools::ToolResult> MinimizeTool::call(const Json& params, tools::ToolContext&) {
  co_return show(kMinimize, params);
}

boost::asio::awaitable<Verification> MinimizeTool::verify(const Json& params, tools::ToolContext&,
                                                          const ToolOutput&) {
  co_return check_show(kMinimize, params);
}

boost::asio::awaitable<tools::ToolResult> SnapTool::call(const Json& params, tools::ToolContext&) {
  auto d = params.find("direction");
  if (d == params.end() || !d->is_string()) co_return std::unexpected(ToolError::bad_params("window.snap requires direction"));
  const auto direction = d->get<std::string>();
  if (std::ranges::find(kDirections, direction) == std::end(kDirections))
    co_return std::unexpected(ToolError::bad_params(fmt::format("window.snap unknown direction: {}", direction)));
  const auto name = app_name(params);
  window_log()->debug("window.snap: {} {}", direction, name ? debug_text(*name) : std::string("None"));
  const auto hwnd = chosen_window(name);
  if (!hwnd) {
    co_return ToolOutput::failure({}, name ? fmt::format("No window for {}.", *name) : std::string("No foreground window."));
  }
  auto wm = platform::windowing();
  if (wm->is_iconic(*hwnd)) wm->show_window(*hwnd, platform::kSwRestore);
  const Json data{{"direction", direction}, {"target", name.value_or("foreground")}};
  const auto summary = fmt::format("Snapped {}.", direction);
  if (direction == "restore" || direction == "maximize") {
    wm->show_window(*hwnd, direction == "restore" ? platform::kSwShowNormal : platform::kSwShowMaximized);
    wm->set_foreground_window(*hwnd);
    co_return ToolOutput::success(summary, data);
  }
  const auto info = wm->monitor_info(wm->monitor_from_window(*hwnd));
  if (!info) co_return std::unexpected(ToolError::external("GetMonitorInfoW failed"));
  const auto& a = info->work;
  const std::int32_t w = a.right - a.left;
  const std::int32_t h = a.bottom - a.top;
  platform::Rect t;
  if (direction == "left") t = {a.left, a.top, a.left + w / 2, a.bottom};
  else if (direction == "right") t = {a.left + w / 2, a.top, a.right, a.bottom};
  else if (direction == "top") t = {a.left, a.top, a.right, a.top + h / 2};
  else if (direction == "bottom") t = {a.left, a.top + h / 2, a.right, a.bottom};
  else {
    const std::int32_t cw = (2 * w) / 3;
    const std::int32_t ch = (2 * h) / 3;
    t.left = a.left + (w - cw) / 2;
    t.top = a.top + (h - ch) / 2;
    t.right = t.left + cw;
    t.bottom = t.top + ch;
  }
  wm->show_window(*hwnd, platform::kSwShowNormal);
  if (!wm->position_window(*hwnd, 0, t.left, t.top, t.width(), t.height(),
                           platform::kSwpNoZOrder | platform::kSwpNoActivate))
    co_return std::unexpected(ToolError::external(fmt::format("SetWindowPos: {}", system_error_text(wm->last_error()))));
  const auto got = wm->window_rect(*hwnd);
  if (!got) co_return std::unexpected(ToolError::external("post-snap GetWindowRect failed"));
  const auto off = [](std::int32_t x, std::int32_t y) { return std::abs(x - y) > kSnapSlack; };
  if (off(got->left, t.left) || off(got->top, t.top) || off(got->right, t.right) || off(got->bottom, t.bottom)) {
    co_return ToolOutput::failure(
        {}, fmt::format("snap was a no-op (window may be locked by tiling manager or min-size); requested L={} T={} "
                        "R={} B={} got L={} T={} R={} B={}",
                        t.left, t.top, t.right, t.bottom, got->left, got->top, got->right, got->bottom));
  }
  wm->set_foreground_window(*hwnd);
  co_return ToolOutput::success(summary, data);
}

boost::asio::awaitable<tools::ToolResult> SwitchTool::call(const Json&, tools::ToolContext&) {
  window_log()->debug("window.switch (alt+tab)");
  using platform::KeyInput;
  const KeyInput records[] = {
      {platform::kVkMenu, 0, 0, 0, platform::kOwnInputTag},
      {platform::kVkTab, 0, 0, 0, platform::kOwnInputTag},
      {platform::kVkTab, 0, platform::kKeyEventKeyUp, 0, platform::kOwnInputTag},
      {platform::kVkMenu, 0, platform::kKeyEventKeyUp, 0, platform::kOwnInputTag},
  };
  auto input = platform::input();
  if (input->send_key_input(records) == std::size(records)) co_return ToolOutput::success("Switched window.");
  co_return std::unexpected(ToolError::external(os_error_text(platform::windowing()->last_error())));
}

boost::asio::awaitable<Verification> SwitchTool::verify(const Json&, tools::ToolContext&, const ToolOutput&) {
  co_return Verification{Verification::Kind::NotChecked, "alt+tab has no specific target"};
}

}  // namespace ostrel::actuator::window
