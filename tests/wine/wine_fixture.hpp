#pragma once
// What the end-to-end runs of ostrel-windows.exe under Wine share: the environment the Windows stage sets
// (WINEPREFIX, OSTREL_WINE, OSTREL_WIN_BIN, OSTREL_WIN_HELPER, OSTREL_BIN, OSTREL_WIN_PICTURES, DISPLAY), a
// fixture with an empty profile state per test, running the program and the helper under Wine, and captures of
// the X display.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/process.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::testing {

namespace fs = std::filesystem;
using nlohmann::json;

// Wine starts slowly on a loaded machine, and a box waits for its answer: limits are generous.
inline constexpr int kRunMs = 180'000;

inline std::string env_or(const char* name, std::string fallback = {}) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

inline std::string shown(const std::vector<std::string>& argv) {
  std::string out;
  for (const auto& a : argv) {
    if (!out.empty()) out += ' ';
    const bool plain = !a.empty() && a.find_first_of(" \\'\"$&|;<>*?") == std::string::npos;
    out += plain ? a : "'" + a + "'";
  }
  return out;
}

inline void say(const std::string& line) {
  std::printf("[wine-stage] %s\n", line.c_str());
  std::fflush(stdout);
}

// Windows programs end their lines with CR LF; the text is compared with the Linux build's in LF form, so any
// other CR is kept and shows.
inline std::string lf(std::string s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

// Timings vary from run to run; everything else must match.
inline std::string without_timings(std::string s) {
  s = std::regex_replace(s, std::regex(R"(_us":\d+)"), R"(_us":N)");
  s = std::regex_replace(s, std::regex(R"(\(\d+ ms\))"), "(N ms)");
  return std::regex_replace(s, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d+Z)"), "TIME");
}

inline std::string lines_of(const std::string& s) { return "\n--- output ---\n" + s + "--- end ---"; }

template <class P>
inline bool within(std::chrono::seconds limit, P done) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One Wine prefix for the whole stage; every test starts from an empty profile state.
class WindowsProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    prefix_ = env_or("WINEPREFIX");
    wine_ = env_or("OSTREL_WINE", "/usr/lib/wine/wine64");
    exe_ = env_or("OSTREL_WIN_BIN");
    helper_ = env_or("OSTREL_WIN_HELPER");
    pictures_ = env_or("OSTREL_WIN_PICTURES", fs::temp_directory_path().string());
    // A stage that is set up wrong fails; it never passes without running.
    ASSERT_FALSE(prefix_.empty()) << "WINEPREFIX is not set";
    ASSERT_TRUE(fs::exists(prefix_ / "system.reg")) << "no Wine prefix at " << prefix_;
    ASSERT_TRUE(fs::exists(wine_)) << wine_;
    ASSERT_TRUE(fs::exists(exe_)) << "OSTREL_WIN_BIN: " << exe_;
    ASSERT_TRUE(fs::exists(helper_)) << "OSTREL_WIN_HELPER: " << helper_;
    // Else the Recycle Bin would be the person's own.
    ASSERT_FALSE(env_or("XDG_DATA_HOME").empty()) << "XDG_DATA_HOME must name a folder of the stage's own";
    for (const auto& e : fs::directory_iterator(prefix_ / "drive_c" / "users")) {
      if (e.is_directory() && e.path().filename() != "Public") user_ = e.path().filename().string();
    }
    ASSERT_FALSE(user_.empty()) << "no user folder in " << prefix_ / "drive_c" / "users";
    fs::remove_all(state());
    fs::remove_all(trash());
    for (auto folder : {"Desktop", "Documents", "Downloads", "Music", "Pictures", "Videos"}) {
      fs::remove_all(profile() / folder);
      fs::create_directories(profile() / folder);
    }
    fs::remove_all(prefix_ / "drive_c" / "outside");
  }

  // The Wine user's profile folder, %USERPROFILE% inside the prefix, on both sides.
  fs::path profile() const { return prefix_ / "drive_c" / "users" / user_; }
  std::string win_profile() const { return "C:\\users\\" + user_; }
  fs::path state() const { return profile() / ".ostrel"; }
  // Where Wine's Recycle Bin puts what it is given (the stage points XDG_DATA_HOME into the build folder).
  fs::path trash() const { return fs::path(env_or("XDG_DATA_HOME", "/nonexistent")) / "Trash"; }

  EnvChanges windows_env(EnvChanges extra = {}) const {
    // Wine gives the program its own %USERPROFILE%; the Linux one must not leak in.
    EnvChanges env{{"USERPROFILE", std::nullopt}, {"NO_COLOR", "1"}, {"OSTREL_LITEPARSE_INSTALL", "0"}};
    for (auto& [k, v] : extra) env[k] = v;
    return env;
  }
  std::vector<std::string> windows_argv(const std::vector<std::string>& args, const fs::path& program) const {
    std::vector<std::string> argv{wine_.string(), program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }

  ProcessResult run_windows(const std::vector<std::string>& args, EnvChanges extra = {}) {
    auto argv = windows_argv(args, exe_);
    say("run " + shown(argv));
    auto r = run_process(argv, windows_env(std::move(extra)), kRunMs);
    say_ended(r);
    return r;
  }
  // Who ended a run that did not end by itself: the test's own kill at its limit, or a signal from elsewhere (Wine's
  // server ends a process it gives up on).
  static std::string ended_by(const ProcessResult& r) {
    if (!r.signal) return "";
    return " (ended by signal " + std::to_string(r.signal) + ", " + strsignal(r.signal) +
           (r.killed_at_limit ? ": the test's own kill at its limit)" : ", not the test's kill at its limit)");
  }
  void say_ended(const ProcessResult& r) {
    say("exit code " + std::to_string(r.exit_code) + ended_by(r));
    if (r.exit_code == 1 && r.out.empty() && r.err.empty())
      say("status 1 and no output: how Wine ends a program it could not start (no X display, or no room for the "
          "shared user data page), silently under WINEDEBUG=-all");
  }
  std::unique_ptr<ChildProcess> start_windows(const std::vector<std::string>& args, EnvChanges extra = {}) {
    auto argv = windows_argv(args, exe_);
    say("start " + shown(argv));
    return std::make_unique<ChildProcess>(argv, windows_env(std::move(extra)));
  }
  ProcessResult run_helper(const std::vector<std::string>& args) {
    auto argv = windows_argv(args, helper_);
    say("run " + shown(argv));
    auto r = run_process(argv, windows_env(), kRunMs);
    r.out = lf(r.out);
    std::printf("%s", r.out.c_str());
    // A helper answers with its status too; any status but 0 is shown, so a helper that never started shows.
    if (r.exit_code != 0 || r.signal) say_ended(r);
    return r;
  }
  ProcessResult run_linux(const std::vector<std::string>& args, const fs::path& home, EnvChanges extra = {}) {
    std::vector<std::string> argv{program_path()};
    argv.insert(argv.end(), args.begin(), args.end());
    say("run " + shown(argv) + " (the Linux build)");
    EnvChanges env{{"USERPROFILE", home.string()}, {"NO_COLOR", "1"}, {"OSTREL_LITEPARSE_INSTALL", "0"}};
    for (auto& [k, v] : extra) env[k] = v;
    return run_process(argv, env, kRunMs);
  }

  // The X display as it stands, for a person to look at.
  void capture(const std::string& name) {
    fs::create_directories(pictures_);
    const auto file = pictures_ / (name + ".png");
    const std::vector<std::string> argv{"/usr/bin/env", "import", "-window", "root", file.string()};
    say("run " + shown(argv));
    auto r = run_process(argv, {}, 60000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    if (r.exit_code == 0) say("screen captured to " + file.string());
  }

  // Waits for the next confirmation box, checks its text and captures the screen, runs `while_up`, then
  // presses `button`.
  void answer_box(const std::string& text, const std::string& button, const std::string& picture,
                  const std::function<void()>& while_up = [] {}) {
    auto shown_box = run_helper({"box", "show", "1", "120000"});
    ASSERT_EQ(shown_box.exit_code, 0) << shown_box.out << shown_box.err;
    EXPECT_EQ(shown_box.out, "box: " + text + "\n");
    capture(picture);
    while_up();
    auto pressed = run_helper({"box", button, "1", "30000"});
    ASSERT_EQ(pressed.exit_code, 0) << pressed.out << pressed.err;
  }

  json first_trace_record() const {
    const auto trace = read_file(state() / "trace.jsonl");
    if (trace.empty()) return json();
    return json::parse(trace.substr(0, trace.find('\n')), nullptr, false);
  }

  void require_display() {
    if (env_or("DISPLAY").empty()) GTEST_SKIP() << "no X display for the confirmation box (run under xvfb-run)";
  }

  fs::path prefix_, wine_, exe_, helper_, pictures_;
  std::string user_;
};


}  // namespace ostrel::testing
