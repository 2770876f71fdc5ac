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
#include "core/config_file.hpp"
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
std::atomic<int> EXIT_STATUS{0};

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
  // A folder the user named keeps its rights; what the program writes into it is its owner's alone.
  if (outcome == platform::files::Closing::Kept) {
    log::get("ostrel::files")->warn("{} is open to other users; its rights are left as they are, and the files the "
                                    "program writes there are readable by their owner only",
                                    platform::path_bytes(item));
    return;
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

namespace {

// The usage text: the modes, one a line, then an example.
constexpr std::string_view kUsage =
    "usage: ostrel-windows <transcript...>\n"
    "       ostrel-windows --cog            (full voice loop)\n"
    "       ostrel-windows --task <goal...> (work on one goal in the background, printing its progress)\n"
    "       ostrel-windows --bench-uia      (time the UI Automation cache on the window in front)\n"
    "       ostrel-windows --draw-demo      (draw a figure on the screen and save two screenshots)\n"
    "       ostrel-windows --locate-demo <query...> (find what the words describe on the screen and frame it)\n"
    "       ostrel-windows -- <transcript...> (a request that starts with a dash)\n"
    "       ostrel-windows --help           (this text)\n"
    "example: ostrel-windows open notepad\n";

void print_usage() {
  std::fwrite(kUsage.data(), 1, kUsage.size(), stdout);
  std::fflush(stdout);
}

// A refused command line: its line on standard error, with the usage text unless it is a mode's own usage line;
// exit status 2.
struct Refusal {
  std::string line;
  bool with_usage = true;
};

void refuse(const Refusal& r) {
  std::string text = log::console_line(r.line) + "\n";
  if (r.with_usage) text += kUsage;
  std::fflush(stdout);
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  EXIT_STATUS = kExitUsage;
}

bool is_mode_word(std::string_view w) {
  return w == "--cog" || w == "--task" || w == "--bench-uia" || w == "--draw-demo" || w == "--locate-demo" ||
         w == "--help" || w == "-h" || w == "--";
}

// Why the command line names nothing to run; none when it does. Decided before anything is started, so that a
// refused command line leaves the profile and the parser alone.
std::optional<Refusal> refusal(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& first = args[0];
  const bool rest_blank = is_blank_arg(join(args, 1));
  if (first == "--task" && rest_blank) return Refusal{"usage: ostrel-windows --task <goal...>", false};
  if (first == "--locate-demo" && rest_blank) return Refusal{"usage: --locate-demo <query...>", false};
  if (first == "--" && rest_blank) return Refusal{"[Tamrivo] no request after --"};
  if (is_mode_word(first)) return std::nullopt;
  // A word with a dash in front is meant as an option, never as a request to the model.
  if (first.starts_with('-')) return Refusal{"[Tamrivo] unknown option " + config_file::quote(first)};
  if (is_blank_arg(join(args, 0))) return Refusal{"[Tamrivo] the request is blank"};
  return std::nullopt;
}

}  // namespace

kit::Task<kit::Status> run_command_line() {
  if (auto d = platform::display()) d->set_per_monitor_dpi_awareness();  // a refusal changes nothing
  log::install_console();
  print_line("[Tamrivo] ready");

  const auto& args = process_args();
  for (const auto& a : args) {
    if (!text::is_valid_utf8(a)) co_return kit::fail("command-line argument is not valid Unicode text");
  }
  if (auto why = refusal(args)) {
    refuse(*why);
    co_return kit::Status{};
  }
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    print_usage();  // asked for: nothing else starts
    co_return kit::Status{};
  }
  // Said once here: each writer of the state on its own finds nothing to write into and stays silent.
  if (!platform::profile_from_environment()) {
    log::get("ostrel::boot")->warn("no profile folder (USERPROFILE, or HOME on Linux, names none): this run keeps no "
                                   "database, trace, logs or notes");
  }
  // Nothing waits for it; a mode that ends first abandons it. OSTREL_LITEPARSE_INSTALL=0 leaves it out, for runs
  // of the program that are about something else.
  if (liteparse_install::installer_enabled()) kit::spawn(liteparse_install::run());

  if (args.empty()) {
    print_usage();
    co_return kit::Status{};
  }
  const std::string& first = args[0];
  if (first == "--cog") {
    SHOW_ERROR_DIALOGS = true;
    co_return co_await run_daemon();
  }
  if (first == "--task") co_return co_await run_task_mode(join(args, 1));
  if (first == "--bench-uia") co_return co_await run_bench_uia();
  if (first == "--draw-demo") {
    SHOW_ERROR_DIALOGS = true;
    co_return co_await run_draw_demo();
  }
  if (first == "--locate-demo") {
    SHOW_ERROR_DIALOGS = true;
    co_return co_await run_locate_demo(join(args, 1));
  }
  if (first == "--") co_return co_await run_typed_request(join(args, 1));
  co_return co_await run_typed_request(join(args, 0));
}

kit::Task<void> run() {
  install_panic_hook();
  platform::files::set_closing_report(report_closing);
  auto result = co_await run_command_line();
  if (!result) {
    // The daemon log append and a possible error box block: keep them off the task's thread.
    const auto& e = result.error();
    auto report = [phase = e.phase.empty() ? std::string("startup") : e.phase, message = e.chain()] {
      report_fatal(phase, message);
    };
    co_await kit::blocking(std::move(report));
    program_end::finish();
    std::_Exit(1);
  }
}

}  // namespace ostrel::main
