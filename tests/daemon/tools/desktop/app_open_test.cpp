#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "tests/support/files.hpp"
#include "tests/support/recording_clock.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/desktop/apps.hpp"

namespace ostrel::actuator {
namespace {

using platform::BoxAnswer;
using platform::sim::SimShell;
using tools::Json;
using tools::ToolError;
using tools::ToolOutput;
using tools::Verification;

// A loopback port: listening (connections complete in the backlog, never accepted) or closed (refused).
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof at);
    socklen_t len = sizeof at;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&at), &len);
    port_ = ntohs(at.sin_port);
    if (listening) {
      ::listen(fd_, 16);
    } else {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~LoopbackPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

Json catalogued(std::uint32_t pid, const std::string& exe, std::uint64_t hwnd, std::int64_t after_ms) {
  return {{"pid", pid},
          {"image", "C:\\Program Files\\" + exe},
          {"after_ms", after_ms},
          {"window", {{"hwnd", hwnd}, {"title", exe}, {"rect", {100, 100, 900, 700}}, {"tid", pid + 1}}}};
}

class AppOpen : public testing::SimTest {
 protected:
  AppOpen() {
    kit::set_clock(clock);
    desktop->set_time_source([c = clock] { return c->steady_ms(); });
    desktop->apply_scene(
        {{"windows",
          {{{"hwnd", 0x900u}, {"pid", 900}, {"tid", 901}, {"title", "Files"}, {"image", "C:\\Windows\\explorer.exe"},
            {"rect", {0, 0, 800, 600}}}}},
         {"foreground", 0x900u},
         {"shell",
          {{"applications",
            {{"notepad", catalogued(4100, "notepad.exe", 0x4100, 0)},
             {"slowpad", catalogued(4200, "slowpad.exe", 0x4200, 4000)},
             {"chrome", catalogued(4300, "Google\\Chrome\\Application\\chrome.exe", 0x4300, 0)}}}}}});
    tool.set_debug_port(port.port());
  }
  ~AppOpen() override { kit::set_clock(nullptr); }

  tools::ToolResult run(const Json& params) { return kit::run_sync(tool.call(params, ctx)); }
  Verification check(const Json& params, const ToolOutput& out) { return kit::run_sync(tool.verify(params, ctx, out)); }
  std::vector<SimShell::Request> launches() const {
    std::vector<SimShell::Request> out;
    for (auto& r : desktop->shell->requests())
      if (r.kind == SimShell::Request::Kind::OpenProgram) out.push_back(r);
    return out;
  }

  std::shared_ptr<testing::PassingClock> clock = std::make_shared<testing::PassingClock>();
  LoopbackPort port{true};
  testing::ScopedEnv local{"LOCALAPPDATA", "C:\\Users\\ada\\AppData\\Local"};
  tools::ToolContext ctx;
  apps::OpenTool tool{tools::ToolSpec{"app.open", "", Json::object(), false}};
};

TEST_F(AppOpen, AWindowFoundAtOnceComesToTheFront) {
  auto out = run({{"appName", "notepad"}});
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(out->summary, "Opened notepad.");
  EXPECT_EQ(out->data, (Json{{"app", "notepad"}, {"foregrounded", true}, {"visible_after_ms", 0},
                             {"window_visible", true}}));
  EXPECT_EQ(out->data.dump(), R"({"app":"notepad","foregrounded":true,"visible_after_ms":0,"window_visible":true})");
  EXPECT_EQ(desktop->windowing->foreground_window(), 0x4100u);
  ASSERT_EQ(launches().size(), 1u);
  // The shell gets the program the system finds by the name.
  EXPECT_EQ(launches()[0].file, u"C:\\Program Files\\notepad.exe");
  EXPECT_EQ(launches()[0].parameters, u"");
  EXPECT_EQ(check({{"appName", "notepad"}}, *out).kind, Verification::Kind::Passed);
}

TEST_F(AppOpen, AWindowAfterFourSecondsIsReportedPendingAndTheCheckLooksOnce) {
  auto out = run({{"appName", "slowpad"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->ok);
  EXPECT_EQ(out->summary, "Opened slowpad (window not yet visible).");
  EXPECT_EQ(out->data, (Json{{"app", "slowpad"}, {"foregrounded", false}, {"visible_after_ms", 3000},
                             {"window_visible", false}}));
  EXPECT_EQ(desktop->windowing->foreground_window(), 0x900u);
  auto late = check({{"appName", "slowpad"}}, *out);
  EXPECT_EQ(late.kind, Verification::Kind::Failed);
  EXPECT_EQ(late.message, "no visible window for slowpad after 3000ms");
  clock->advance(std::chrono::milliseconds(1000));
  EXPECT_EQ(check({{"appName", "slowpad"}}, *out).kind, Verification::Kind::Passed);
  // A result that saw the window passes without looking.
  ToolOutput seen = ToolOutput::success("Opened ghost.", Json{{"window_visible", true}});
  EXPECT_EQ(check({{"appName", "ghost"}}, seen).kind, Verification::Kind::Passed);
  EXPECT_EQ(check({{"appName", 7}}, seen).kind, Verification::Kind::NotChecked);
}

TEST_F(AppOpen, TheShellsRefusalEndsTheCallWithoutWaiting) {
  const auto before = clock->steady_ms();
  auto out = run({{"appName", "nosuchapp"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ToolError::Kind::External);
  EXPECT_EQ(out.error().message(), "ShellExecuteW(open, nosuchapp) failed: code 2");
  EXPECT_EQ(clock->steady_ms(), before);
  // An empty name is passed on as it is.
  auto empty = run({{"appName", ""}});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().message(), "ShellExecuteW(open, ) failed: code 2");
}

TEST_F(AppOpen, MalformedNamesAreRefusedBeforeTheShell) {
  for (const Json& params : {Json::object(), Json{{"appName", 5}}, Json{{"appName", nullptr}}}) {
    auto out = run(params);
    ASSERT_FALSE(out.has_value()) << params;
    EXPECT_EQ(out.error().text(), "bad params: app.open requires appName");
  }
  for (const char* name : {"notepad\" --evil", "notepad\r\ncalc", "note\tpad", "calc\x7f"}) {
    auto out = run({{"appName", name}});
    ASSERT_FALSE(out.has_value()) << name;
    EXPECT_EQ(out.error().kind(), ToolError::Kind::BadParams) << name;
  }
  EXPECT_TRUE(launches().empty());
  EXPECT_TRUE(desktop->dialogs->shown().empty());
}

TEST_F(AppOpen, PathsProtocolsAndInterpretersWaitForTheUsersYes) {
  const char* risky[] = {"C:\\Windows\\System32\\notepad.exe", "..\\tools\\x", "ms-settings:display",
                         "https://example.com", "run.bat", "setup.MSI", "cmd", "CMD.EXE", "cmd.", "PowerShell",
                         "pwsh.exe", "wscript", "cscript", "mshta", "job.ps1", "a.vbs", "b.js", "c.wsf", "d.hta",
                         "e.cmd"};
  for (const char* name : risky) {
    desktop->dialogs->script({BoxAnswer::No});
    auto out = run({{"appName", name}});
    ASSERT_TRUE(out.has_value()) << name;
    EXPECT_FALSE(out->ok) << name;
    EXPECT_EQ(out->error, fmt::format("The user declined opening {}.", name));
  }
  EXPECT_TRUE(launches().empty());
  EXPECT_EQ(desktop->dialogs->shown().size(), std::size(risky));
  EXPECT_NE(desktop->dialogs->shown().back().text.find("e.cmd"), std::string::npos);

  // Yes hands a path to the shell unchanged; a bare name the system does not find is not found.
  desktop->dialogs->script({BoxAnswer::Yes, BoxAnswer::Yes});
  auto yes = run({{"appName", "cmd"}});
  ASSERT_FALSE(yes.has_value());
  EXPECT_EQ(yes.error().message(), "ShellExecuteW(open, cmd) failed: code 2");
  auto path = run({{"appName", "C:\\Windows\\System32\\notepad.exe"}});
  ASSERT_FALSE(path.has_value());
  ASSERT_EQ(launches().size(), 1u);
  EXPECT_EQ(launches()[0].file, u"C:\\Windows\\System32\\notepad.exe");

  // Plain names ask nobody.
  const auto boxes = desktop->dialogs->shown().size();
  (void)run({{"appName", "notepad"}});
  (void)run({{"appName", "calculator"}});
  EXPECT_EQ(desktop->dialogs->shown().size(), boxes);
}

TEST_F(AppOpen, ChromeStartsWithItsProfileAndWaitsForItsPort) {
  const auto expected_parameters = fmt::format(
      "--remote-debugging-port={} --user-data-dir=\"C:\\Users\\ada\\AppData\\Local\\Ostrel\\ChromeProfile\"",
      port.port());
  for (const char* name : {"chrome", "CHROME", "Google Chrome"}) {
    desktop->windowing->remove_window(0x4300);
    auto out = run({{"appName", name}});
    ASSERT_TRUE(out.has_value()) << name << ": " << out.error().text();
    EXPECT_EQ(out->summary, fmt::format("Opened {}.", name));
    EXPECT_EQ(out->data, (Json{{"app", name}, {"cdp_ready", true}, {"cdp_ready_after_ms", 0}, {"foregrounded", true},
                               {"visible_after_ms", 0}, {"window_visible", true}}))
        << name;
    EXPECT_EQ(desktop->windowing->foreground_window(), 0x4300u);
    EXPECT_EQ(check({{"appName", name}}, ToolOutput::success("x")).kind, Verification::Kind::Passed) << name;
  }
  const std::u16string chrome_exe = u"C:\\Program Files\\Google\\Chrome\\Application\\chrome.exe";
  for (const auto& r : launches()) {
    EXPECT_EQ(r.file, chrome_exe);
    EXPECT_EQ(r.parameters, text::to_utf16(expected_parameters));
  }
  // The executable's own name is an ordinary launch: no profile, no port.
  auto exe = run({{"appName", "chrome.exe"}});
  ASSERT_TRUE(exe.has_value());
  EXPECT_EQ(launches().back().file, chrome_exe);
  EXPECT_EQ(launches().back().parameters, u"");
  EXPECT_EQ(exe->data.size(), 4u);
  EXPECT_FALSE(exe->data.contains("cdp_ready"));
}

TEST_F(AppOpen, AClosedPortIsReportedAsStillWarming) {
  LoopbackPort closed{false};
  tool.set_debug_port(closed.port());
  auto out = run({{"appName", "chrome"}});
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->ok);
  EXPECT_EQ(out->summary, "Opened chrome (window up but CDP port still warming).");
  EXPECT_EQ(out->data["cdp_ready"], false);
  EXPECT_EQ(out->data["cdp_ready_after_ms"], 5000);

  // Neither the window nor the port.
  desktop->shell->add_application("chrome", {4300, "C:\\chrome.exe", {.hwnd = 0x4301, .title = "Chrome"}, 10000});
  desktop->windowing->remove_window(0x4300);
  auto neither = run({{"appName", "chrome"}});
  ASSERT_TRUE(neither.has_value());
  EXPECT_EQ(neither->summary, "Opened chrome (window not yet visible; CDP port still warming).");
  EXPECT_EQ(neither->data["window_visible"], false);
  EXPECT_EQ(neither->data["foregrounded"], false);
}

TEST_F(AppOpen, ChromeNeedsAUsableLocalAppData) {
  {
    testing::ScopedEnv unset{"LOCALAPPDATA", nullptr};
    auto out = run({{"appName", "chrome"}});
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), "external error: %LOCALAPPDATA% not set; can't pick a Ostrel Chrome profile dir");
    EXPECT_TRUE(launches().empty());
    // Other applications do not need it.
    auto notepad = run({{"appName", "notepad"}});
    ASSERT_TRUE(notepad.has_value());
    EXPECT_TRUE(notepad->data["window_visible"].get<bool>());
  }
  testing::ScopedEnv quoted{"LOCALAPPDATA", "C:\\x\" --renderer-cmd-prefix=calc \""};
  auto out = run({{"appName", "Google Chrome"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), ToolError::Kind::External);
  EXPECT_EQ(launches().size(), 1u);  // notepad's only
}

// The shell call blocks: it runs on the blocking pool, never on one of the runtime's task workers.
TEST_F(AppOpen, TheShellIsCalledOnTheBlockingPool) {
  struct Seen {
    std::mutex mu;
    int calls = 0;
    int on_pool = 0;
  };
  auto seen = std::make_shared<Seen>();
  desktop->shell->set_open_probe([seen] {
    const bool on_pool = kit::runtime().in_blocking_pool();
    std::lock_guard lock(seen->mu);
    ++seen->calls;
    if (on_pool) ++seen->on_pool;
  });
  for (const char* name : {"notepad", "chrome", "nosuchapp", "evil.pif"}) (void)run({{"appName", name}});
  desktop->shell->set_open_probe({});
  std::lock_guard lock(seen->mu);
  EXPECT_GE(seen->calls, 4);
  EXPECT_EQ(seen->on_pool, seen->calls);
}

// A bare name of a type that runs code asks as file.open asks, unless the system finds it by that name as a
// program of its own; a script or shortcut it finds that way still asks.
TEST_F(AppOpen, EveryCodeRunningBareNameAsks) {
  desktop->shell->add_application("tools.bat", {4500, "C:\\bin\\tools.bat", {.hwnd = 0x4500, .title = "t"}, 0});
  desktop->shell->set_program_types({".ostrel-runner"});
  const char* asking[] = {"evil.pif", "s.scr",      "c.com",       "x.lnk",   "y.url",   "z.reg",
                          "w.cpl",    "q.appref-ms", "r.scf",       "tool.exe", "EVIL.PIF", "setup.exe.",
                          "tools.bat", "a.ostrel-runner"};
  for (const char* name : asking) {
    desktop->dialogs->script({BoxAnswer::No});
    auto out = run({{"appName", name}});
    ASSERT_TRUE(out.has_value()) << name;
    EXPECT_EQ(out->error, fmt::format("The user declined opening {}.", name));
  }
  EXPECT_EQ(desktop->dialogs->shown().size(), std::size(asking));
  EXPECT_TRUE(launches().empty());

  // Programs the system finds by their names, and names that are no file type, ask nobody.
  for (const char* name : {"notepad", "notepad.exe", "NOTEPAD.EXE", "report.txt"}) (void)run({{"appName", name}});
  EXPECT_EQ(desktop->dialogs->shown().size(), std::size(asking));
}

// The shell would take a bare name from the working folder first; such a file is never what starts, said yes
// to or not.
TEST_F(AppOpen, AFileOfTheWorkingFolderIsNeverRun) {
  testing::TempDir cwd;
  const char* planted[] = {"p.pif", "s.scr", "c.com", "tool.exe", "notepad.exe", "notepad", "report.txt"};
  for (const char* name : planted) testing::write_file(cwd.path() / name, "MZ");
  desktop->shell->set_working_folder(cwd.path());
  for (const char* name : planted) {
    desktop->dialogs->script({BoxAnswer::Yes});
    (void)run({{"appName", name}});
  }
  for (const auto& r : launches()) EXPECT_TRUE(r.started.empty()) << r.started;
  // Notepad by either name is the installed one.
  const auto l = launches();
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].file, u"C:\\Program Files\\notepad.exe");
  EXPECT_EQ(l[1].file, u"C:\\Program Files\\notepad.exe");
  auto other = run({{"appName", "tool.exe"}});
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "ShellExecuteW(open, tool.exe) failed: code 2");
}

// Debug lines show the name through the same masking step as everything else a tool hands out.
TEST_F(AppOpen, DebugLinesMaskACredentialInTheName) {
  ASSERT_TRUE(log::set_filter("info,ostrel::actuator=debug"));
  log::Capture cap;
  desktop->dialogs->script({BoxAnswer::No});
  (void)run({{"appName", "password=hunter2"}});
  apps::FocusTool focus{tools::ToolSpec{"app.focus", "", Json::object(), false}};
  (void)kit::run_sync(focus.call({{"appName", "token: s3cr3t-v4lue"}}, ctx));
  ASSERT_TRUE(log::set_filter("info"));
  const auto shown = fmt::format("{}", fmt::join(cap.lines(), "\n"));
  EXPECT_TRUE(cap.contains("DEBUG ostrel::actuator: app.open: spawning \"password=<redacted-key>\"")) << shown;
  EXPECT_TRUE(cap.contains("DEBUG ostrel::actuator: app.focus: \"token: <redacted-key>\"")) << shown;
}

TEST_F(AppOpen, AScriptedShellFailureCarriesItsCode) {
  desktop->apply_scene({{"shell", {{"open_error", 31}}}});
  auto out = run({{"appName", "notepad"}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "ShellExecuteW(open, notepad) failed: code 31");
}

}  // namespace
}  // namespace ostrel::actuator
