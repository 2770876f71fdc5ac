#include "daemon/main.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/kit/clock.hpp"
#include "core/kit/utc_time.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "platform/child_process.hpp"
#include "platform/files.hpp"
#include "platform/folders.hpp"
#include "platform/platform.hpp"
#include "platform/utf8_path.hpp"
#include "daemon/tools/desktop/uia_cache.hpp"
#include "daemon/tools/files/liteparse_install.hpp"
#include "daemon/program_end.hpp"

namespace ostrel::main {

namespace fs = std::filesystem;

std::atomic<bool> SHOW_ERROR_DIALOGS{false};

namespace {
std::vector<std::string>& args_slot() {
  static std::vector<std::string> a;
  return a;
}
kit::PanicHook& previous_hook() {
  static kit::PanicHook h;
  return h;
}
constexpr const char* kLogHint = "Details were written to:\n~/.ostrel/logs/startup_error.log";
}  // namespace

void set_process_args(std::vector<std::string> args) { args_slot() = std::move(args); }
const std::vector<std::string>& process_args() { return args_slot(); }

std::string startup_log_line(std::int64_t unix_secs, std::string_view text) {
  auto t = kit::utc_time(unix_secs);
  return fmt::format("[{:04}-{:02}-{:02} {:02}:{:02}:{:02}Z] {}\n", t.year, t.month, t.day, t.hour, t.minute,
                     t.second, text);
}

void append_startup_log(std::string_view text) {
  // An empty or relative value would put the log below whatever folder the process started in.
  const auto profile = platform::profile_from_environment();
  if (!profile) return;
  namespace files = platform::files;
  fs::path dir = *profile / ".ostrel" / "logs";
  if (files::create_private_folders(dir)) return;
  fs::path file = dir / "startup_error.log";
  std::error_code ec;
  auto size = fs::file_size(file, ec);
  if (!ec && size > 262144) fs::remove(file, ec);
  auto out = files::open_owner_only(file, files::Write::Append);
  if (!out) return;
  // One write per entry, so that concurrent writers never interleave inside a line.
  (void)out->append_whole(startup_log_line(kit::clock()->now_ms() / 1000, log::console_line(text)));
}

void report_closing(const fs::path& item, platform::files::Closing outcome) {
  static std::mutex mu;
  static std::set<std::pair<fs::path, platform::files::Closing>> told;
  // The daemon log's own folder may be what is found open: its append comes back here and is not told twice.
  {
    std::lock_guard lock(mu);
    if (!told.insert({item, outcome}).second) return;
  }
  // A repair that held is said once, when it is made: the next start finds the item closed.
  if (outcome == platform::files::Closing::Closed) {
    log::get("ostrel::files")->warn("{} was open to other users; its rights are set to owner-only now",
                                    platform::path_bytes(item));
    return;
  }
  const auto text = fmt::format("{} is still open to other users after its rights were set to owner-only",
                                platform::path_bytes(item));
  log::get("ostrel::files")->error("{}", text);
  append_startup_log("ERROR " + text);
}

void show_error_box(std::string_view text) {
  if (!SHOW_ERROR_DIALOGS.load()) return;
  auto dialogs = platform::dialogs();
  if (!dialogs) return;
  dialogs->show({std::string(text), "Tamrivo",
                 platform::box_style::kIconError | platform::box_style::kSetForeground | platform::box_style::kTopmost});
}

void report_fatal(std::string_view phase, std::string_view raw_message) {
  const auto message = log::console_line(raw_message);
  append_startup_log(fmt::format("FATAL [{}] {}", phase, message));
  std::fputs(fmt::format("[Tamrivo] fatal [{}]: {}\n", phase, message).c_str(), stderr);
  std::fflush(stderr);
  show_error_box(fmt::format("Tamrivo failed to start.\n\n{}\n\n{}", message, kLogHint));
}

void panic_hook(const kit::PanicInfo& raw) {
  // The payload may be any library's text; the hooks after this one print it as well.
  kit::PanicInfo info = raw;
  info.payload = log::console_line(info.payload);
  append_startup_log(fmt::format("PANIC at {}: {}", info.location, info.payload));
  show_error_box(fmt::format("Tamrivo hit an internal error and has to close.\n\n{}\n(at {})\n\n{}", info.payload,
                             info.location, kLogHint));
  if (auto& prev = previous_hook()) prev(info);
}

void install_panic_hook() {
  static std::once_flag once;
  std::call_once(once, [] {
    previous_hook() = kit::take_hook();
    kit::set_hook(panic_hook);
    // An exception nobody caught on a thread of our own is an internal error too.
    std::set_terminate([] {
      std::string payload = "<non-string panic payload>";
      if (auto e = std::current_exception()) {
        try {
          std::rethrow_exception(e);
        } catch (const kit::Panic&) {
          program_end::abandon();
          std::abort();  // reported where it was raised
        } catch (const std::exception& ex) {
          payload = ex.what();
        } catch (...) {
        }
      }
      kit::report_panic({payload, "<unknown>"});
      program_end::abandon();
      std::abort();
    });
  });
}

namespace {
bool is_blank_arg(const std::string& s) { return text::is_blank(s); }

std::string join(const std::vector<std::string>& v, std::size_t from) {
  std::string out;
  for (std::size_t i = from; i < v.size(); ++i) {
    if (i > from) out += ' ';
    out += v[i];
  }
  return out;
}
}  // namespace

void print_line(std::string_view s) {
  // Replies, task outcomes and transcripts are outside text: masked and without control characters, like a log line.
  std::string line = log::console_line(s);
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

kit::Task<kit::Status> run_bench_uia() {
  auto measure = [] { return actuator::uia_cache::bench(); };
  auto measured = co_await kit::blocking(std::move(measure));
  if (!measured) co_return kit::fail(measured.error().message);
  co_return kit::Status{};
}

kit::Task<kit::Status> run_command_line() {
  if (auto d = platform::display()) d->set_per_monitor_dpi_awareness();  // a refusal changes nothing
  log::install_console();
  print_line("[Tamrivo] ready");
  // Nothing waits for it; a mode that ends first abandons it. OSTREL_LITEPARSE_INSTALL=0 leaves it out, for runs
  // of the program that are about something else.
  if (liteparse_install::installer_enabled()) kit::spawn(liteparse_install::run());

  const auto& args = process_args();
  for (const auto& a : args) {
    if (!text::is_valid_utf8(a)) co_return kit::fail("command-line argument is not valid Unicode text");
  }
  if (args.empty()) {
    print_line("usage: ostrel-windows <transcript...>");
    print_line("       ostrel-windows --cog            (full voice loop)");
    print_line("       ostrel-windows --task <goal...> (V2 orchestrator task arc)");
    print_line("example: ostrel-windows open notepad");
    co_return kit::Status{};
  }
  const std::string& first = args[0];
  if (first == "--cog") {
    SHOW_ERROR_DIALOGS = true;
    co_return co_await run_daemon();
  }
  if (first == "--task") {
    auto goal = join(args, 1);
    if (is_blank_arg(goal)) {
      print_line("usage: ostrel-windows --task <goal...>");
      co_return kit::Status{};
    }
    co_return co_await run_task_mode(std::move(goal));
  }
  if (first == "--bench-uia") co_return co_await run_bench_uia();
  if (first == "--draw-demo") {
    SHOW_ERROR_DIALOGS = true;
    co_return co_await run_draw_demo();
  }
  if (first == "--locate-demo") {
    SHOW_ERROR_DIALOGS = true;
    auto query = join(args, 1);
    if (is_blank_arg(query)) {
      print_line("usage: --locate-demo <query...>");
      co_return kit::Status{};
    }
    co_return co_await run_locate_demo(std::move(query));
  }
  co_return co_await run_typed_request(join(args, 0));
}

kit::Task<void> run() {
  install_panic_hook();
  platform::files::set_closing_report(report_closing);
  auto result = co_await run_command_line();
  if (!result) {
    // The daemon log append and a possible error box block: keep them off the task's thread.
    auto report = [message = result.error().chain()] { report_fatal("startup", message); };
    co_await kit::blocking(std::move(report));
    program_end::finish();
    std::_Exit(1);
  }
}

}  // namespace ostrel::main
