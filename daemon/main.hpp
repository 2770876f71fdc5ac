#pragma once
// Process frame: the top-level task, the command-line front end, fatal errors and the daemon log.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/kit/async.hpp"
#include "core/kit/error.hpp"
#include "core/kit/panic.hpp"
#include "platform/files.hpp"

namespace ostrel::tools {
class ToolRegistry;
}

namespace ostrel::main {

// On for the modes that want error boxes (--cog, --draw-demo, --locate-demo); never switched off.
extern std::atomic<bool> SHOW_ERROR_DIALOGS;

// The process's exit status when its mode ends without an error (an error ends it with 1).
extern std::atomic<int> EXIT_STATUS;
inline constexpr int kExitUsage = 2;           // a command line that names nothing to run
inline constexpr int kExitSecondInstance = 3;  // another voice daemon already runs

// The process's arguments after the program path, recorded once by the entry function.
void set_process_args(std::vector<std::string> args);
const std::vector<std::string>& process_args();

kit::Task<void> run();
kit::Task<kit::Status> run_command_line();

// Writes the line (as log::console_line gives it) and a line feed to standard output in one write, and flushes.
void print_line(std::string_view line);

// Appends "[YYYY-MM-DD HH:MM:SSZ] {text}" (text as log::console_line gives it) to
// USERPROFILE/.ostrel/logs/startup_error.log; never fails.
void append_startup_log(std::string_view text);
// The daemon log line for a Unix time in whole seconds (clocks before 1970 read as 1970-01-01 00:00:00Z).
std::string startup_log_line(std::int64_t unix_secs, std::string_view text);
void report_fatal(std::string_view phase, std::string_view message);
// A state file or folder found open to others and closed (platform::files' report), once per item, outcome and
// process: a repair that held is a warning on the console; one that still reads open an error on the console
// and in the daemon log.
void report_closing(const std::filesystem::path& item, platform::files::Closing outcome);
void show_error_box(std::string_view text);
void panic_hook(const kit::PanicInfo& info);
// Installs panic_hook as the process-wide hook, keeping the previous hook inside it.
void install_panic_hook();

// The modes; each returns success or an error for the fatal report.
kit::Task<kit::Status> run_daemon();
kit::Task<kit::Status> run_task_mode(std::string goal);
// The task mode's progress sink: "[Tamrivo] {text}" on standard output.
void print_task_progress(const std::string& text);
kit::Task<kit::Status> run_bench_uia();
kit::Task<kit::Status> run_draw_demo();
kit::Task<kit::Status> run_locate_demo(std::string query);
// The locate demo with the registry given; run_locate_demo fills a store-less one.
kit::Task<kit::Status> run_locate_demo_with(std::shared_ptr<tools::ToolRegistry> registry, std::string query);
kit::Task<kit::Status> run_typed_request(std::string transcript);

}  // namespace ostrel::main
