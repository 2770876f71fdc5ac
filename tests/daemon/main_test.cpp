#include <gtest/gtest.h>

#include <regex>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "platform/files.hpp"
#include "core/world_model/sqlite.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/desktop/apps_list.hpp"
#include "daemon/tools/browser/browser.hpp"
#include "daemon/tools/files/doc.hpp"
#include "daemon/tools/screen/screen_capture.hpp"
#include "daemon/tools/files/liteparse_install.hpp"
#include "daemon/main.hpp"

namespace ostrel::main {
namespace {

namespace fs = std::filesystem;
using testing::run_process;

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(StartupLog, LineFormat) {
  struct Case {
    std::int64_t secs;
    const char* expected;
  } cases[] = {
      {0, "[1970-01-01 00:00:00Z] INFO x\n"},
      {-5, "[1970-01-01 00:00:00Z] INFO x\n"},
      {1772355907, "[2026-03-01 09:05:07Z] INFO x\n"},
      {1798761599, "[2026-12-31 23:59:59Z] INFO x\n"},
      {1798761600, "[2027-01-01 00:00:00Z] INFO x\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(startup_log_line(c.secs, "INFO x"), c.expected) << c.secs;
}

class StartupLogFile : public testing::SimTest {
 protected:
  fs::path log_path() const { return state_dir() / "logs" / "startup_error.log"; }
};

TEST_F(StartupLogFile, CreatesFoldersAndAppendsLines) {
  append_startup_log("INFO one");
  append_startup_log("WARN two");
  auto text = read_file(log_path());
  EXPECT_NE(text.find("] INFO one\n["), std::string::npos);
  EXPECT_TRUE(text.ends_with("] WARN two\n"));
}

// The daemon log and the database (with its journal) land in a state folder that the program makes
// private to its owner, and are private themselves.
TEST_F(StartupLogFile, StateFolderDaemonLogAndDatabaseAreOpenToTheOwnerOnly) {
  append_startup_log("INFO one");
  const auto db = state_dir() / "ostrel.db";
  {
    auto pool = world_model::open_database_at(db);
    ASSERT_TRUE(pool.has_value()) << pool.error().chain();
    auto lease = (*pool)->acquire();
    ASSERT_TRUE(lease.has_value());
    ASSERT_TRUE((*lease)->exec("CREATE TABLE IF NOT EXISTS probe(x); INSERT INTO probe VALUES (1);").has_value());
    for (const auto& p : {state_dir(), log_path().parent_path(), log_path(), db, fs::path(db.string() + "-wal")}) {
      struct stat st{};
      ASSERT_EQ(::stat(p.c_str(), &st), 0) << p;
      EXPECT_EQ(st.st_mode & 0777, S_ISDIR(st.st_mode) ? 0700u : 0600u) << p;
    }
  }
}

TEST_F(StartupLogFile, DeletedBeforeWriteOnlyWhenLargerThanLimit) {
  fs::create_directories(log_path().parent_path());
  for (std::size_t size : {262144u, 262145u}) {
    std::ofstream(log_path(), std::ios::binary | std::ios::trunc) << std::string(size, 'a');
    append_startup_log("INFO next");
    auto text = read_file(log_path());
    if (size == 262144u) {
      EXPECT_GT(text.size(), size) << "a file of exactly the limit grows";
    } else {
      EXPECT_EQ(text.find('a'), std::string::npos) << "a larger file starts afresh";
      EXPECT_TRUE(text.ends_with("] INFO next\n"));
    }
  }
}

TEST_F(StartupLogFile, WithoutUserProfileNothingIsWritten) {
  testing::ScopedProfileEnv unset(nullptr);
  append_startup_log("INFO lost");
  EXPECT_FALSE(fs::exists(log_path()));
}

// An empty or relative USERPROFILE counts as unset: nothing of ours lands below the working folder, not the
// start-up log (the fatal report included), not the cache, and the folders with a fallback take it.
TEST_F(StartupLogFile, EmptyOrRelativeUserProfileCountsAsUnset) {
  const auto old = fs::current_path();
  for (const char* value : {"", "rel", "rel/inner", "."}) {
    testing::TempDir working;
    fs::current_path(working.path());
    {
      testing::ScopedProfileEnv profile(value);
      append_startup_log("INFO here");
      report_fatal("startup", "cannot start");
      actuator::apps_list::reset_for_tests();
      (void)actuator::apps_list::load();
      actuator::apps_list::reset_for_tests();
      EXPECT_EQ(actuator::screen_capture::screens_dir(), fs::temp_directory_path() / ".ostrel" / "screens") << value;
      EXPECT_EQ(actuator::browser::media_dir(), fs::temp_directory_path() / ".ostrel" / "media") << value;
      EXPECT_FALSE(liteparse_install::state_dir().has_value()) << value;
      testing::ScopedEnv no_cache_dir("OSTREL_CACHE_DIR", nullptr);
      auto parsed = actuator::doc::parsed_cache_dir();
      ASSERT_FALSE(parsed.has_value()) << value;
      EXPECT_EQ(parsed.error().message(), "home dir not set");
    }
    fs::current_path(old);
    EXPECT_TRUE(fs::is_empty(working.path())) << "USERPROFILE=\"" << value << "\"";
  }
  EXPECT_FALSE(fs::exists(log_path()));
}

// A state item the system still shows open after it was closed is said on the console and in the daemon log,
// once, also when it is the daemon log's own folder.
TEST_F(StartupLogFile, AnItemLeftOpenIsToldOnTheConsoleAndInTheDaemonLog) {
  log::Capture console;
  platform::files::set_closing_report(report_closing);
  const auto logs = state_dir() / "logs";
  for (int i = 0; i < 2; ++i) {
    platform::files::report_closing(logs, platform::files::Closing::LeftOpen);
    platform::files::report_closing(state_dir() / "control.json", platform::files::Closing::LeftOpen);
  }
  platform::files::set_closing_report(nullptr);
  const std::string said = " is still open to other users after its rights were set to owner-only";
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"ERROR ostrel::files: " + logs.string() + said,
                                                       "ERROR ostrel::files: " + (state_dir() / "control.json").string() + said}));
  const auto text = read_file(log_path());
  EXPECT_NE(text.find("] ERROR " + logs.string() + said + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("] ERROR " + (state_dir() / "control.json").string() + said + "\n"), std::string::npos) << text;
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

// A state folder made open to others by hand (mkdir's 0755, as a first settings file's writer makes it) is closed
// at the first start and said once, as a warning that stays out of the daemon log; later starts find it closed
// and say nothing.
TEST_F(StartupLogFile, AFolderClosedAtStartIsToldOnceAsAWarning) {
  log::Capture console;
  platform::files::set_closing_report(report_closing);
  fs::create_directories(state_dir());
  fs::permissions(state_dir(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  for (int start = 1; start <= 3; ++start) {
    EXPECT_FALSE(platform::files::create_private_folders(state_dir() / "logs"));
    EXPECT_FALSE(platform::files::create_private_folders(state_dir()));
  }
  platform::files::set_closing_report(nullptr);
  EXPECT_EQ(console.lines(), (std::vector<std::string>{"WARN ostrel::files: " + state_dir().string() +
                                                       " was open to other users; its rights are set to owner-only now"}));
  struct stat st{};
  ASSERT_EQ(::stat(state_dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(fs::exists(log_path()));
}

TEST_F(StartupLogFile, ConcurrentWritersNeverInterleaveInsideALine) {
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < 100; ++i) append_startup_log("INFO writer " + std::to_string(t) + " " + std::string(200, 'x'));
      });
    }
  }
  std::istringstream in(read_file(log_path()));
  std::string line;
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    EXPECT_TRUE(line.starts_with("[") && line.ends_with(std::string(200, 'x'))) << line;
  }
  EXPECT_EQ(n, 800);
}

TEST_F(StartupLogFile, ErrorBoxesOnlyWhenSwitchedOnAndPanicsAreLogged) {
  SHOW_ERROR_DIALOGS = false;
  report_fatal("startup", "no box here");
  EXPECT_TRUE(desktop->dialogs->shown().empty());
  SHOW_ERROR_DIALOGS = true;
  report_fatal("startup", "boom");
  panic_hook({"<non-string panic payload>", "daemon/main.cpp:12"});
  SHOW_ERROR_DIALOGS = false;
  auto boxes = desktop->dialogs->shown();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, "Tamrivo");
  EXPECT_EQ(boxes[0].style, 0x50010u);
  EXPECT_EQ(boxes[0].text,
            "Tamrivo failed to start.\n\nboom\n\nDetails were written to:\n~/.ostrel/logs/startup_error.log");
  EXPECT_EQ(boxes[1].text,
            "Tamrivo hit an internal error and has to close.\n\n<non-string panic payload>\n(at daemon/main.cpp:12)\n\n"
            "Details were written to:\n~/.ostrel/logs/startup_error.log");
  auto text = read_file(log_path());
  EXPECT_NE(text.find("] FATAL [startup] no box here\n"), std::string::npos);
  EXPECT_NE(text.find("] FATAL [startup] boom\n"), std::string::npos);
  EXPECT_NE(text.find("] PANIC at daemon/main.cpp:12: <non-string panic payload>\n"), std::string::npos);
}

TEST(PanicLocation, FileFromTheSourceRootAndLine) {
  auto here = std::source_location::current();
  EXPECT_EQ(kit::location_text(here), "tests/daemon/main_test.cpp:" + std::to_string(here.line()));
  std::vector<kit::PanicInfo> seen;
  auto previous = kit::take_hook();
  kit::set_hook([&seen](const kit::PanicInfo& info) { seen.push_back(info); });
  const int line = __LINE__ + 1;
  EXPECT_THROW(kit::panic("broken invariant"), kit::Panic);
  kit::set_hook(previous);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].payload, "broken invariant");
  EXPECT_EQ(seen[0].location, "tests/daemon/main_test.cpp:" + std::to_string(line));
}

// The command line, through the built program.
class CommandLine : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::ProcessResult run(std::vector<std::string> args) {
    args.insert(args.begin(), testing::program_path());
    return run_process(args, {{"USERPROFILE", home.path().string()}, {"NO_COLOR", "1"}, {"OSTREL_LOG", "off"}});
  }
  std::string daemon_log() { return read_file(home.path() / ".ostrel" / "logs" / "startup_error.log"); }
};

const std::string kUsage =
    "usage: ostrel-windows <transcript...>\n"
    "       ostrel-windows --cog            (full voice loop)\n"
    "       ostrel-windows --task <goal...> (work on one goal in the background, printing its progress)\n"
    "       ostrel-windows --bench-uia      (time the UI Automation cache on the window in front)\n"
    "       ostrel-windows --draw-demo      (draw a figure on the screen and save two screenshots)\n"
    "       ostrel-windows --locate-demo <query...> (find what the words describe on the screen and frame it)\n"
    "       ostrel-windows -- <transcript...> (a request that starts with a dash)\n"
    "       ostrel-windows --help           (this text)\n"
    "example: ostrel-windows open notepad\n";

// Asking for help, a word meant as an option and a blank request never reach a mode: nothing is sent to the
// model, nothing is written to the profile.
TEST_F(CommandLine, UsageOptionsAndBlankRequestsRunNoMode) {
  const std::string ready = "[Tamrivo] ready\n";
  struct Case {
    std::vector<std::string> args;
    int exit_code;
    std::string out, err;
  } cases[] = {
      {{}, 0, ready + kUsage, ""},
      {{"--help"}, 0, ready + kUsage, ""},
      {{"-h"}, 0, ready + kUsage, ""},
      {{"--help", "me"}, 0, ready + kUsage, ""},
      {{"--version"}, 2, ready, "[Tamrivo] unknown option \"--version\"\n" + kUsage},
      {{"--COG"}, 2, ready, "[Tamrivo] unknown option \"--COG\"\n" + kUsage},
      {{"--cog=1"}, 2, ready, "[Tamrivo] unknown option \"--cog=1\"\n" + kUsage},
      {{"-x", "open", "notepad"}, 2, ready, "[Tamrivo] unknown option \"-x\"\n" + kUsage},
      {{"-"}, 2, ready, "[Tamrivo] unknown option \"-\"\n" + kUsage},
      {{"--\x1b[2J"}, 2, ready, "[Tamrivo] unknown option \"--\\u{1b}[2J\"\n" + kUsage},
      {{"--task"}, 2, ready, "usage: ostrel-windows --task <goal...>\n"},
      {{"--task", " ", "\t"}, 2, ready, "usage: ostrel-windows --task <goal...>\n"},
      {{"--locate-demo"}, 2, ready, "usage: --locate-demo <query...>\n"},
      {{"--locate-demo", "  "}, 2, ready, "usage: --locate-demo <query...>\n"},
      {{""}, 2, ready, "[Tamrivo] the request is blank\n" + kUsage},
      {{"   "}, 2, ready, "[Tamrivo] the request is blank\n" + kUsage},
      {{" ", "\t", ""}, 2, ready, "[Tamrivo] the request is blank\n" + kUsage},
      {{"--"}, 2, ready, "[Tamrivo] no request after --\n" + kUsage},
      {{"--", " "}, 2, ready, "[Tamrivo] no request after --\n" + kUsage},
  };
  for (const auto& c : cases) {
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    SCOPED_TRACE(shown);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.exit_code);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    EXPECT_FALSE(fs::exists(home.path() / ".ostrel")) << "the profile was touched";
  }
}

// Standard output on a full device: what the run printed never arrived, so the run does not end as a success.
TEST_F(CommandLine, OutputThatCannotBeWrittenIsReported) {
  auto r = run_process({"/bin/sh", "-c", "exec \"$0\" > /dev/full", testing::program_path()},
                       {{"USERPROFILE", home.path().string()}, {"NO_COLOR", "1"}, {"OSTREL_LOG", "off"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[Tamrivo] standard output could not be written\n");
}

TEST_F(CommandLine, FailingModeWritesTheFatalReportAndExitsOne) {
  auto r = run({"--bench-uia"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "[Tamrivo] ready\n");
  // The stand-in desktop of a bare start has no window in front to measure.
  const std::string msg = "no foreground window";
  EXPECT_EQ(r.err, "[Tamrivo] fatal [startup]: " + msg + "\n");
  EXPECT_NE(daemon_log().find("] FATAL [startup] " + msg + "\n"), std::string::npos);
}

TEST_F(CommandLine, BenchUiaMeasuresTheWindowInFront) {
  const fs::path scene = home.path() / "scene.json";
  std::ofstream(scene) << R"({"windows": [{"hwnd": 7, "title": "Form", "class": "F", "rect": [0, 0, 400, 300],
                                          "pid": 7100, "tid": 7101, "image": "C:\\form.exe"}],
                            "foreground": 7,
                            "automation": {"windows": [{"hwnd": 7, "elements": [
                              {"name": "Name", "role": "edit"}, {"name": "OK", "role": "button"}]}]}})";
  auto args = std::vector<std::string>{testing::program_path(), "--bench-uia"};
  auto r = run_process(args, {{"USERPROFILE", home.path().string()}, {"NO_COLOR", "1"}, {"OSTREL_LOG", "off"},
                              {"OSTREL_SIM_SCENE", scene.string()}});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("\\[Tamrivo\\] ready\n"
                                                 "cold walk: [0-9]+\\.[0-9] ms \\(2 items\\)\n"
                                                 "running 1000 cache hits\u2026\n"
                                                 "p50=[0-9.]+ ms  p95=[0-9.]+ ms  p99=[0-9.]+ ms  \\(n=1000\\)\n")))
      << r.out;
}

// The built program draws on its stand-in desktop, saves two screenshots and ends well.
TEST_F(CommandLine, DrawDemoPrintsItsLinesAndEndsWithZero) {
  auto r = run({"--draw-demo"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m,
                               std::regex("\\[Tamrivo\\] ready\n"
                                          "\\[draw-demo\\] SCREENSHOT-EARLY (.+\\.png) \\(([0-9]+)x([0-9]+)\\)\n"
                                          "\\[draw-demo\\] SCREENSHOT-FULL (.+\\.png) \\(([0-9]+)x([0-9]+)\\)\n"
                                          "\\[draw-demo\\] cleared\\. done\\.\n")))
      << r.out;
  EXPECT_TRUE(fs::exists(m[1].str())) << m[1];
  EXPECT_TRUE(fs::exists(m[4].str())) << m[4];
  EXPECT_FALSE(fs::exists(home.path() / ".ostrel" / "logs" / "startup_error.log"));
}

// A request that starts with a dash goes after "--"; a dash later in the words is part of the request. Without a
// speech service key the request fails as a configuration problem, after it has shown what it took as the request.
TEST_F(CommandLine, DashRequestsGoAfterTheDoubleDash) {
  struct Case {
    std::vector<std::string> args;
    std::string transcript;
  } cases[] = {
      {{"--", "--help"}, "--help"},
      {{"--", "-5", "degrees"}, "-5 degrees"},
      {{"--", "--"}, "--"},
      {{"open", "--help"}, "open --help"},
      {{"COG"}, "COG"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.transcript);
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "[Tamrivo] ready\n[Tamrivo] transcript: " + c.transcript + "\n");
    EXPECT_TRUE(r.err.starts_with("[Tamrivo] fatal [config]: open voice session: config: there is no settings file"))
        << r.err;
  }
}

TEST_F(CommandLine, ArgumentThatIsNotUnicodeIsRefused) {
  auto r = run({"open", "\xff"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "[Tamrivo] fatal [startup]: command-line argument is not valid Unicode text\n");
}

// The scene file's name is outside text: its error reaches the console without the terminal's controls.
TEST_F(CommandLine, SceneErrorQuotesItsPathWithoutControls) {
  const auto scene = home.path() / "scene\x1b]0;owned\x07\x1b[2J.json";
  auto r = run_process({testing::program_path()}, {{"USERPROFILE", home.path().string()}, {"NO_COLOR", "1"},
                                                  {"OSTREL_LOG", "off"}, {"OSTREL_SIM_SCENE", scene.string()}});
  EXPECT_NE(r.err.find("[Tamrivo] desktop scene not loaded: cannot read scene file "), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
}

TEST_F(CommandLine, BadWorkerOverrideStopsBeforeAnything) {
  // A count far above what the system starts threads for is refused like one that is no count at all.
  for (const char* value : {"zero", "0", "-1", "abc", "257", "100000"}) {
    SCOPED_TRACE(value);
    auto r = run_process({testing::program_path()},
                         {{"USERPROFILE", home.path().string()}, {"OSTREL_WORKER_THREADS", value}});
    EXPECT_EQ(r.exit_code, 101);
    EXPECT_EQ(r.err, "Failed building the Runtime: OSTREL_WORKER_THREADS must be a whole number from 1 to 256\n");
    EXPECT_EQ(r.out, "");
  }
}

// The settings file a run could not use is named with the reason wherever a missing key ends the run: the key may
// be right there in the file.
TEST_F(CommandLine, ARejectedSettingsFileIsNamedWithItsReason) {
  const auto file = home.path() / ".ostrel" / "settings.toml";
  const std::string not_used = "settings file " + file.string() + " was not used (";
  struct Case {
    std::string name, text, reason;
  } cases[] = {
      {"one key alone", "gemini_api_key = \"AIza-only-key\"\n",
       "missing fields `planner_max_steps`, `planner_replan_max`, `plan_timeout_ms`, `step_timeout_ms`, "
       "`agent_max_steps`, `agent_timeout_ms`, `llm_provider`, `openai_api_key`, `claude_api_key`, "
       "`ollama_endpoint`, `trace_enabled`, `trace_level`, `context_ttl_ms`"},
      {"a value of the wrong type", testing::settings_toml("AIza-typed-key").replace(0, 22, "planner_max_steps = \"15\""),
       "invalid type: string \"15\", expected u32 for key `planner_max_steps` at line 1, column 21"},
      {"a syntax error", testing::settings_toml("AIza-syntax-key") + "[agent\n", "at line 15"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
    for (const auto& args : std::vector<std::vector<std::string>>{{"open", "notepad"}, {"--locate-demo", "the logo"}}) {
      SCOPED_TRACE(args[0]);
      auto r = run(args);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find(not_used), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("is empty"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("not set in"), std::string::npos) << r.err;
    }
  }
}

// With no settings file at all, a run that wants a key says that the file is missing and what to copy there, so
// that a user does not write a file of one key, which the next run would set aside.
TEST_F(CommandLine, AMissingSettingsFileIsSaidWithWhatToCopyThere) {
  const std::string missing = "there is no settings file at " + (home.path() / ".ostrel" / "settings.toml").string() +
                              ": copy there the whole working file of the README (or docs/settings.example.toml)";
  for (const auto& args : std::vector<std::vector<std::string>>{{"open", "notepad"}, {"--task", "write a note"}}) {
    SCOPED_TRACE(args[0]);
    auto r = run(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(missing), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("is empty"), std::string::npos) << r.err;
  }
}

// Colour codes are for a terminal: a pipe, like a file, gets plain lines.
TEST_F(CommandLine, NoColourIntoAPipe) {
  auto args = std::vector<std::string>{testing::program_path(), "open", "notepad"};
  auto r = run_process(args, {{"USERPROFILE", home.path().string()}, {"NO_COLOR", std::nullopt},
                              {"OSTREL_LOG", "info"}, {"TERM", "xterm-256color"}});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.out.find(" INFO ostrel::"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
}

// A filter that does not parse is told once, naming the directive, and the default filter applies.
TEST_F(CommandLine, ABadLogFilterIsToldOnce) {
  struct Case {
    const char* filter;
    const char* directive;
  } cases[] = {{"bogus!!", "bogus!!"}, {"info,ostrel::boot=loud", "ostrel::boot=loud"}, {"=debug", "=debug"}};
  for (const auto& [filter, directive] : cases) {
    SCOPED_TRACE(filter);
    auto args = std::vector<std::string>{testing::program_path(), "open", "notepad"};
    auto r = run_process(args, {{"USERPROFILE", home.path().string()}, {"NO_COLOR", "1"}, {"OSTREL_LOG", filter}});
    const std::string warning = " WARN ostrel::log: OSTREL_LOG directive `" + std::string(directive) + "` is not";
    const auto at = r.out.find(warning);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(warning, at + 1), std::string::npos) << "told once";
    EXPECT_NE(r.out.find(" INFO ostrel::"), std::string::npos) << "the default filter shows the info lines";
  }
}

}  // namespace
}  // namespace ostrel::main
