#include "daemon/tools/desktop/apps.hpp"

#include <array>
#include <atomic>
#include <cstdlib>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/kit/timeout.hpp"
#include "core/log.hpp"
#include "core/secrets.hpp"
#include "core/text.hpp"
#include "platform/platform.hpp"
#include "platform/program_files.hpp"
#include "daemon/tools/desktop_text.hpp"
#include "daemon/tools/desktop/window_lookup.hpp"
#include "daemon/cognition/confirm.hpp"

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

// The launcher's waits: the window (3 s, looking every 100 ms), then Chrome's port (5 s, trying every 200 ms,
// each attempt abandoned after 150 ms).
constexpr std::int64_t kWindowWaitMs = 3000;
constexpr std::int64_t kWindowLookPauseMs = 100;
constexpr std::int64_t kPortWaitMs = 5000;
constexpr std::int64_t kPortTryPauseMs = 200;
constexpr std::chrono::milliseconds kPortTryLimit{150};

bool is_chrome(std::string_view lowered) { return lowered == "chrome" || lowered == "google chrome"; }

// Any text reaches the shell as one argument: a quote or a line break would change what it starts.
bool unsafe_for_shell(std::string_view name) {
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F || c == '"') return true;
  return false;
}

// A command interpreter, however its name is written: it runs whatever it is given.
bool interpreter(std::string_view name) {
  auto lowered = ascii_lower(name);
  // The file system drops trailing dots and blanks: "cmd." is cmd.
  auto trim = [&] {
    while (!lowered.empty() && (lowered.back() == '.' || lowered.back() == ' ')) lowered.pop_back();
    while (!lowered.empty() && lowered.front() == ' ') lowered.erase(lowered.begin());
  };
  trim();
  if (lowered.ends_with(".exe")) {
    lowered.resize(lowered.size() - 4);
    trim();
  }
  static constexpr std::array<std::string_view, 6> kInterpreters = {"cmd",     "powershell", "pwsh",
                                                                    "wscript", "cscript",    "mshta"};
  for (auto i : kInterpreters)
    if (lowered == i) return true;
  return false;
}

// Names that open only after the user's yes: a path or drive, a protocol ("scheme:"), a command interpreter, or
// a name whose opening runs code (the one list file.open asks by), unless the system finds it by that name as a
// program of its own. Reads the registry and the disk: on the blocking pool.
bool risky_name(std::string_view name) {
  if (!platform::is_bare_name(name) || interpreter(name)) return true;
  if (name.empty()) return false;
  auto shell = platform::shell();
  if (!shell) return true;
  const auto found = shell->find_program(text::to_utf16(name));
  const std::string runs = found ? text::from_utf16_lossy(*found) : std::string(name);
  if (found && platform::is_program_image(runs)) return false;
  return platform::opening_runs_code(*shell, runs);
}

// One connection attempt to the loopback port, abandoned after 150 ms; closed at once, nothing sent.
kit::Task<bool> port_accepts(std::uint16_t port) {
  namespace ip = boost::asio::ip;
  auto ex = co_await boost::asio::this_coro::executor;
  auto socket = std::make_shared<ip::tcp::socket>(ex);
  auto attempt = [](std::shared_ptr<ip::tcp::socket> s, ip::tcp::endpoint at) -> kit::Task<bool> {
    auto [ec] = co_await s->async_connect(at, boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !ec;
  };
  auto timed = kit::with_timeout(attempt(socket, {ip::address_v4::loopback(), port}), kPortTryLimit);
  auto connected = co_await std::move(timed);
  boost::system::error_code ignored;
  socket->close(ignored);
  co_return connected && *connected;
}

std::int64_t since(std::int64_t start, std::int64_t now) { return now > start ? now - start : 0; }

// Tries `probe` at once and again after every pause until it succeeds (the milliseconds that took) or `limit_ms`
// have passed (none). Every wait is on the program's clock.
template <class Probe>
kit::Task<std::optional<std::int64_t>> poll(Probe probe, std::int64_t limit_ms, std::int64_t pause_ms) {
  auto clk = kit::clock();
  const auto start = clk->steady_ms();
  for (;;) {
    auto trying = probe();
    const bool hit = co_await std::move(trying);
    const auto now = clk->steady_ms();
    if (hit) co_return since(start, now);
    if (now >= start + limit_ms) co_return std::nullopt;
    co_await kit::sleep_ms(pause_ms);
  }
}

// Set when the call that made it ends, however it ends: blocking work it handed out then stops.
struct Abandon {
  std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
  ~Abandon() { flag->store(true); }
};

// True once the call has ended or the dispatcher gave up on it.
StopCheck stop_check(const Abandon& abandon, const tools::ToolContext& ctx) {
  return [ended = abandon.flag, cancel = ctx.cancel] { return ended->load() || (cancel && cancel->load()); };
}

// The shell call on the blocking pool: it may start a process or wait on the system. A call that has already
// ended starts nothing.
kit::Task<std::expected<void, std::string>> launch(std::string file, std::string parameters, StopCheck stopped) {
  const std::string shown = file;
  // A named job: g++ 12 destroys a lambda's copied captures twice when the lambda is made inside a co_await.
  auto job = [file = std::move(file), parameters = std::move(parameters), stopped = std::move(stopped)]()
      -> std::expected<void, std::string> {
    if (stopped()) return std::unexpected(std::string("cancelled"));
    return shell_open(file, parameters);
  };
  try {
    auto launching = kit::blocking(std::move(job));
    co_return co_await std::move(launching);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(fmt::format("ShellExecuteW(open, {}) failed: {}", shown, e.what()));
  } catch (const std::exception& e) {
    co_return std::unexpected(fmt::format("ShellExecuteW(open, {}) failed: {}", shown, e.what()));
  }
}

// The close check looks this many times, pausing between looks.
constexpr int kCloseLooks = 5;
constexpr std::int64_t kCloseLookPauseMs = 100;

// The shell's answer to a name it cannot find (SE_ERR_FNF).
constexpr std::int64_t kShellFileNotFound = 2;

}  // namespace

std::expected<void, std::string> shell_open(std::string_view file, std::string_view parameters) {
  auto shell = platform::shell();
  std::u16string target = text::to_utf16(file);
  // The shell would look a bare name up in the working folder first: it gets the program the system finds.
  if (shell && platform::is_bare_name(file)) {
    auto found = shell->find_program(target);
    if (!found)
      return std::unexpected(fmt::format("ShellExecuteW(open, {}) failed: code {}", file, kShellFileNotFound));
    target = std::move(*found);
  }
  const auto code = shell ? shell->open_program(target, text::to_utf16(parameters)) : 0;
  if (code > 32) return {};
  return std::unexpected(
      fmt::format("ShellExecuteW(open, {}) failed: code {}", file, static_cast<std::int64_t>(code)));
}

boost::asio::awaitable<tools::ToolResult> OpenTool::call(const Json& params, tools::ToolContext& ctx) {
  const auto name = app_param(params);
  if (!name) co_return std::unexpected(ToolError::bad_params("app.open requires appName"));
  if (unsafe_for_shell(*name))
    co_return std::unexpected(
        ToolError::bad_params("app.open: appName must not hold control characters, line breaks or double quotes"));
  apps_log()->debug("app.open: spawning {}", secrets::mask_out(debug_text(*name)));

  const bool chrome = is_chrome(ascii_lower(*name));
  Abandon abandon;
  bool risky = false;
  if (!chrome) {
    auto checking = kit::blocking([n = *name] { return risky_name(n); });
    risky = co_await std::move(checking);
  }
  if (risky) {
    auto asking = confirm::ask(ctx, "app.open", Json{{"appName", *name}});
    if (!co_await std::move(asking))
      co_return ToolOutput::failure({}, fmt::format("The user declined opening {}.", *name), Json{{"app", *name}});
  }

  if (chrome) {
    const char* local = std::getenv("LOCALAPPDATA");
    if (local == nullptr)
      co_return std::unexpected(ToolError::external("%LOCALAPPDATA% not set; can't pick a Ostrel Chrome profile dir"));
    std::string folder = local;
    // The folder is quoted on Chrome's command line; a quote inside it would end the quoting early.
    if (folder.find('"') != std::string::npos)
      co_return std::unexpected(
          ToolError::external("%LOCALAPPDATA% holds a double quote; can't pick a Ostrel Chrome profile dir"));
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    folder += "Ostrel\\ChromeProfile";
    auto parameters = fmt::format("--remote-debugging-port={} --user-data-dir=\"{}\"", port_, folder);
    auto launching = launch("chrome", std::move(parameters), stop_check(abandon, ctx));
    auto launched = co_await std::move(launching);
    if (!launched) co_return std::unexpected(ToolError::external(launched.error()));
  } else {
    auto launching = launch(*name, "", stop_check(abandon, ctx));
    auto launched = co_await std::move(launching);
    if (!launched) co_return std::unexpected(ToolError::external(launched.error()));
  }

  // Chrome's window belongs to chrome.exe whichever of its names was asked for.
  const std::string lookup = chrome ? "chrome" : *name;
  auto look = [&lookup]() -> kit::Task<bool> { co_return find_window(lookup).has_value(); };
  auto waiting = poll(look, kWindowWaitMs, kWindowLookPauseMs);
  const auto seen_after = co_await std::move(waiting);
  const bool visible = seen_after.has_value();
  const std::int64_t visible_after = seen_after.value_or(kWindowWaitMs);

  bool foregrounded = false;
  if (visible) {
    try {
      auto focusing =
          kit::blocking([lookup, stopped = stop_check(abandon, ctx)] { return focus_existing(lookup, stopped); });
      foregrounded = co_await std::move(focusing);
    } catch (const boost::system::system_error& e) {
      if (e.code() == boost::asio::error::operation_aborted) throw;
    } catch (const std::exception&) {
      // A failed foreground job counts as not in front.
    }
  }
  auto launch_log = log::get("ostrel::apps");
  launch_log->info("app.open visible_after_ms={} window_visible={} foregrounded={} app={}", visible_after, visible,
                   foregrounded, *name);

  Json data{{"app", *name}, {"foregrounded", foregrounded}, {"visible_after_ms", visible_after},
            {"window_visible", visible}};
  std::string suffix = visible ? "" : " (window not yet visible)";
  if (chrome) {
    auto knock = [port = port_] { return port_accepts(port); };
    auto warming = poll(knock, kPortWaitMs, kPortTryPauseMs);
    const auto ready_in = co_await std::move(warming);
    const bool ready = ready_in.has_value();
    const std::int64_t ready_after = ready_in.value_or(kPortWaitMs);
    launch_log->info("app.open chrome cdp_ready_after_ms={} cdp_ready={}", ready_after, ready);
    data["cdp_ready"] = ready;
    data["cdp_ready_after_ms"] = ready_after;
    if (!ready) {
      suffix = visible ? " (window up but CDP port still warming)" : " (window not yet visible; CDP port still warming)";
    }
  }
  co_return ToolOutput::success(fmt::format("Opened {}{}.", *name, suffix), std::move(data));
}

boost::asio::awaitable<Verification> OpenTool::verify(const Json& params, tools::ToolContext&, const ToolOutput& output) {
  const auto name = app_param(params);
  if (!name) co_return Verification::not_checked();
  if (output.data.is_object()) {
    auto seen = output.data.find("window_visible");
    if (seen != output.data.end() && seen->is_boolean() && seen->get<bool>()) co_return Verification::passed();
  }
  const std::string lookup = is_chrome(ascii_lower(*name)) ? "chrome" : *name;
  if (find_window(lookup)) co_return Verification::passed();
  co_return Verification::failed(fmt::format("no visible window for {} after 3000ms", *name));
}

boost::asio::awaitable<tools::ToolResult> FocusTool::call(const Json& params, tools::ToolContext& ctx) {
  const auto name = app_param(params);
  if (!name) co_return std::unexpected(ToolError::bad_params("app.focus requires appName"));
  apps_log()->debug("app.focus: {}", secrets::mask_out(debug_text(*name)));
  // The focus checks pause up to 200 ms: on the blocking pool, and they stop once this call has ended.
  Abandon abandon;
  enum class Focus { NoWindow, Focused, Blocked };
  const auto stopped = stop_check(abandon, ctx);
  auto job = [lookup = *name, stopped] {
    const auto hwnd = find_window(lookup);
    if (!hwnd) return Focus::NoWindow;
    return force_foreground(*hwnd, stopped) ? Focus::Focused : Focus::Blocked;
  };
  Focus focus = Focus::Blocked;
  try {
    auto focusing = kit::blocking(std::move(job));
    focus = co_await std::move(focusing);
  } catch (const boost::system::system_error& e) {
    if (e.code() == boost::asio::error::operation_aborted) throw;
    co_return std::unexpected(ToolError::internal(fmt::format("app.focus: {}", e.what())));
  } catch (const std::exception& e) {
    co_return std::unexpected(ToolError::internal(fmt::format("app.focus: {}", e.what())));
  }
  if (focus == Focus::NoWindow) co_return ToolOutput::failure({}, fmt::format("No visible window for {}.", *name));
  if (focus == Focus::Focused) co_return ToolOutput::success(fmt::format("Focused {}.", *name));
  if (stopped()) co_return std::unexpected(ToolError::cancelled());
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
  apps_log()->debug("app.close: {}", secrets::mask_out(debug_text(*name)));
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
