#include "windows/actuator/apps.hpp"

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "windows/actuator/desktop_text.hpp"
#include "windows/actuator/window_lookup.hpp"

namespace ostrel::actuator::apps {

namespace {

using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::Verification;

std::shared_ptr<spdlog::logger> apps_log() { return log::get("ostrel::actuator"); }

std::optional<std::string> app_param(const Json& params) {
  auto it = params.find("appName");
  if (it == params.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The close check looks this many times, pausing between looks.
constexpr int kCloseLooks = 5;
constexpr std::int64_t kCloseLookPauseMs = 100;

}  // namespace

boost::asio::awaitable<tools::ToolResult> FocusTool::call(const Json& params, tools::ToolContext&) {
  const auto name = app_param(params);
  if (!name) co_return std::unexpected(ToolError::bad_params("app.focus requires appName"));
  apps_log()->debug("app.focus: {}", debug_text(*name));
  const auto hwnd = find_window(*name);
  if (!hwnd) co_return ToolOutput::failure({}, fmt::format("No visible window for {}.", *name));
  if (force_foreground(*hwnd)) co_return ToolOutput::success(fmt::format("Focused {}.", *name));
  co_return ToolOutput::failure(
      {},
      fmt::format("Found {} but Windows blocked bringing it to the front (another window is holding focus); it "
                  "may have flashed in the taskbar. Retry the focus, then continue.",
                  *name),
      Json{{"app", *name}, {"foreground_blocked", true}});
}

boost::asio::awaitable<Verification> FocusTool::verify(const Json& params, tools::ToolContext&, const ToolOutput&) {
  const auto name = app_param(params);
  if (!name) co_return Verification::not_checked();
  const auto fail = Verification::failed(fmt::format("foreground is not {}", *name));
  auto wm = platform::windowing();
  const auto front = wm->foreground_window();
  if (front == 0) co_return fail;
  const auto file = executable_file_name(wm->window_process_id(front));
  if (!file) co_return fail;
  if (ascii_lower(utf8_lossy(*file)).find(ascii_lower(*name)) == std::string::npos) co_return fail;
  co_return Verification::passed();
}

boost::asio::awaitable<tools::ToolResult> CloseTool::call(const Json& params, tools::ToolContext&) {
  const auto name = app_param(params);
  // A blank name would match every window and close whatever is in front.
  if (!name || text::is_blank(*name)) co_return std::unexpected(ToolError::bad_params("app.close requires appName"));
  apps_log()->debug("app.close: {}", debug_text(*name));
  const auto hwnd = find_window(*name);
  if (!hwnd) co_return ToolOutput::failure({}, fmt::format("No visible window for {}.", *name));
  auto wm = platform::windowing();
  if (!wm->post_close(*hwnd)) co_return std::unexpected(ToolError::external(system_error_text(wm->last_error())));
  co_return ToolOutput::success(fmt::format("Closed {}.", *name));
}

boost::asio::awaitable<Verification> CloseTool::verify(const Json& params, tools::ToolContext&, const ToolOutput&) {
  const auto name = app_param(params);
  if (!name) co_return Verification::not_checked();
  for (int look = 1; look <= kCloseLooks; ++look) {
    if (!find_window(*name)) co_return Verification::passed();
    if (look < kCloseLooks) co_await kit::sleep_ms(kCloseLookPauseMs);
  }
  co_return Verification::failed(fmt::format("{} window still present (save dialog?)", *name));
}

}  // namespace ostrel::actuator::apps
