#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <future>

#include "core/kit/async.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/cognition/providers/installed_cli.hpp"
#include "platform/child_process.hpp"
#include "daemon/tools/files/liteparse_install.hpp"

namespace ostrel::liteparse_install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr std::uint64_t kNow = 1'700'000'000;

}  // namespace

// Readable failure messages.
void PrintTo(const InstallStatus& s, std::ostream* os) { *os << context_providers::installed_cli::body_for(s); }

namespace {

class InstallRecordTest : public ::testing::Test {
 protected:
  InstallRecordTest() : state_env("OSTREL_STATE_DIR", (dir.path() / "state").c_str()) {
    reset_status_for_tests();
    clock = std::make_shared<kit::ManualClock>(static_cast<std::int64_t>(kNow) * 1000);
    kit::set_clock(clock);
  }
  ~InstallRecordTest() override {
    kit::set_clock(kit::system_clock());
    reset_status_for_tests();
  }
  fs::path file() const { return dir.path() / "state" / "liteparse.json"; }

  testing::TempDir dir;
  testing::ScopedEnv state_env;
  std::shared_ptr<kit::ManualClock> clock;
};

TEST_F(InstallRecordTest, GoldenLayouts) {
  struct Case {
    InstallRecord record;
    std::string golden;
  } cases[] = {
      {{Installed{"/opt/npm/bin/lit", "1.5.3"}, kNow, kNow},
       "{\n  \"status\": \"installed\",\n  \"lit_path\": \"/opt/npm/bin/lit\",\n  \"version\": \"1.5.3\",\n"
       "  \"installed_at_unix\": 1700000000,\n  \"last_check_unix\": 1700000000\n}"},
      {{Installing{}, std::nullopt, 5},
       "{\n  \"status\": \"installing\",\n  \"installed_at_unix\": null,\n  \"last_check_unix\": 5\n}"},
      {{Failed{NpmFailed{-1, "npm ERR! \"x\"\n\u00e9"}}, std::nullopt, 7},
       "{\n  \"status\": \"failed\",\n  \"reason\": {\n    \"kind\": \"npm_failed\",\n    \"code\": -1,\n"
       "    \"stderr_tail\": \"npm ERR! \\\"x\\\"\\n\u00e9\"\n  },\n  \"installed_at_unix\": null,\n"
       "  \"last_check_unix\": 7\n}"},
      {{Failed{NodeMissing{}}, std::nullopt, 0},
       "{\n  \"status\": \"failed\",\n  \"reason\": {\n    \"kind\": \"node_missing\"\n  },\n"
       "  \"installed_at_unix\": null,\n  \"last_check_unix\": 0\n}"},
  };
  for (const auto& c : cases) {
    auto text = serialize(c.record);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, c.golden);
    EXPECT_EQ(parse_record(c.golden), c.record) << c.golden;
  }
  EXPECT_EQ(serialize({Installed{fs::path("/x/\xff/lit"), "1"}, 1, 1}).error(), "path contains invalid UTF-8 characters");
}

TEST_F(InstallRecordTest, StrictReader) {
  const std::string ok_failed = R"({"status":"failed","reason":{"kind":"winget_failed","code":-1,"stderr_tail":"t"},"last_check_unix":1})";
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {R"({"status":"installed","lit_path":"/l","version":"v","last_check_unix":3})", true},
      {R"({"status":"installed","lit_path":"/l","version":"v","installed_at_unix":null})", false},
      {R"({"status":"Installed","lit_path":"/l","version":"v","last_check_unix":3})", false},
      {R"({"status":"failed","reason":{"kind":"other"},"last_check_unix":1})", false},
      {R"({"status":"failed","reason":{"kind":"winget_failed","stderr_tail":"t"},"last_check_unix":1})", false},
      {R"({"status":"failed","reason":{"kind":"node_missing","extra":1},"last_check_unix":1})", true},
      {ok_failed, true},
      {R"({"status":"failed","reason":{"kind":"npm_failed","code":2147483648,"stderr_tail":"t"},"last_check_unix":1})", false},
      {R"({"status":"installing","installed_at_unix":-1,"last_check_unix":1})", false},
      {R"({"status":"installing","last_check_unix":-1})", false},
      {R"({"status":"installing","last_check_unix":1.5})", false},
      {R"({"status":"installing","last_check_unix":1,"last_check_unix":2})", false},
      {R"({"status":"installing","last_check_unix":1,"lit_path":7})", true},
      {"\r\n\t " + ok_failed + "\n", true},
      {ok_failed + "{}", false},
      {"[]", false},
      {"{\"status\":\"installing\",\"last_check_unix\":1,\"x\":\"\xff\"}", false},
      {R"({"status":"installing","last_check_unix":1,"x":)" + testing::deep_array(200'000) + "}", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_record(c.text).has_value(), c.reads) << c.text;
  EXPECT_EQ(parse_record(ok_failed)->status, InstallStatus(Failed{WingetFailed{-1, "t"}}));
}

TEST_F(InstallRecordTest, CurrentStatusPrecedenceAndWrites) {
  EXPECT_EQ(current_status(), InstallStatus(Installing{}));
  write_file(file(), R"({"status":"failed","reason":{"kind":"node_missing"},"last_check_unix":1})");
  EXPECT_EQ(current_status(), InstallStatus(Failed{NodeMissing{}}));

  const mode_t old_mask = ::umask(022);
  const bool written = write_status(Installed{"/l/lit", "1.5.3"}).has_value();
  ::umask(old_mask);
  ASSERT_TRUE(written);
  struct stat st{};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "the record is its owner's alone";
  EXPECT_FALSE(fs::exists(file().parent_path() / "liteparse.json.tmp"));
  EXPECT_EQ(read_status(), (InstallRecord{Installed{"/l/lit", "1.5.3"}, kNow, kNow}));
  // The memory copy wins over the file from now on.
  fs::remove(file());
  EXPECT_EQ(current_status(), InstallStatus(Installed{"/l/lit", "1.5.3"}));

  // A failed rename keeps the old file and the memory copy; the temporary file stays behind.
  fs::create_directories(file());
  EXPECT_FALSE(write_status(Installing{}));
  EXPECT_TRUE(fs::is_directory(file()));
  EXPECT_EQ(read_file(file().parent_path() / "liteparse.json.tmp"),
            "{\n  \"status\": \"installing\",\n  \"installed_at_unix\": null,\n  \"last_check_unix\": 1700000000\n}");
  EXPECT_EQ(current_status(), InstallStatus(Installed{"/l/lit", "1.5.3"}));
}

TEST_F(InstallRecordTest, ContextLineAndReasonForms) {
  namespace cli = context_providers::installed_cli;
  EXPECT_EQ(cli::body_for(Installed{"/l", "1.5.3"}),
            "doc.parse is READY (liteparse 1.5.3). Call doc_parse for PDF / DOCX / XLSX / PPTX / scanned-image reads.");
  EXPECT_EQ(reason_text(NpmFailed{1, "npm ERR! \"x\""}), R"(NpmFailed { code: 1, stderr_tail: "npm ERR! \"x\"" })");
  EXPECT_EQ(reason_json(WingetFailed{-5, "t"}), (tools::Json{{"kind", "winget_failed"}, {"code", -5}, {"stderr_tail", "t"}}));
  EXPECT_EQ(reason_json(LitMissingAfterInstall{}), (tools::Json{{"kind", "lit_missing_after_install"}}));
  const std::string long_err = std::string(1500, 'a') + std::string(500, 'b');
  EXPECT_EQ(stderr_tail(long_err), std::string(500, 'b'));
  EXPECT_EQ(stderr_tail("x\xff"), "x\ufffd");
  // What npm says went wrong stays ahead of the end of its output.
  const std::string npm_err = "npm ERR! code ENOTFOUND\nnpm ERR! network request failed\n" + long_err;
  EXPECT_EQ(stderr_tail(npm_err), "npm ERR! network request failed\n" + std::string(468, 'b'));
}

// Fake outside programs on a search path of their own.
class InstallerTest : public InstallRecordTest {
 public:
  InstallerTest() {
    fs::create_directories(bin());
    options.search_path = bin().string();
    allow_time();
  }
  // A fake program that answers may be slow to start on a loaded machine: it gets far more than it needs.
  void allow_time() {
    options.version_limit = options.npm_query_limit = options.winget_limit = options.npm_limit = kAnswers;
  }
  static constexpr std::chrono::milliseconds kAnswers{30'000};
  // A program that hangs is cut this soon, whatever the load.
  static constexpr std::chrono::milliseconds kHangs{400};
  fs::path bin() const { return dir.path() / "bin"; }
  void script(const std::string& name, const std::string& body) {
    write_file(bin() / name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(bin() / name, fs::perms::owner_all);
  }
  // A node whose npm-cli.js is found through the `npm` command; the install puts `lit` in place (or not).
  void node_with_npm(const std::string& install_body) {
    script("node", "if [ \"$1\" = \"-e\" ]; then echo /nowhere; exit 0; fi\n" + install_body);
    write_file(dir.path() / "npm" / "bin" / "npm-cli.js", "");
    fs::permissions(dir.path() / "npm" / "bin" / "npm-cli.js", fs::perms::owner_all);
    fs::create_symlink(dir.path() / "npm" / "bin" / "npm-cli.js", bin() / "npm");
  }
  std::string lit_install() const {
    return "printf '#!/bin/sh\\necho 1.5.3\\n' > " + (bin() / "lit").string() + "; chmod +x " + (bin() / "lit").string();
  }
  InstallStatus run_installer() { return kit::run_sync(run(options)); }
  std::vector<std::string> install_lines() const {
    std::vector<std::string> out;
    for (auto& l : logs.lines())
      if (l.find("ostrel::install::liteparse") != std::string::npos) out.push_back(l);
    return out;
  }

  testing::ScopedEnv profile_env{"USERPROFILE", dir.path().c_str()};
  Options options;
  log::Capture logs;
};

TEST_F(InstallerTest, OutcomeTable) {
  const std::string w = "WARN ostrel::install::liteparse: ";
  struct Case {
    std::string name;
    std::function<void(InstallerTest&)> setup;
    InstallStatus status;
    std::vector<std::string> warnings;
  } cases[] = {
      {"no winget", [](InstallerTest&) {}, Failed{NodeMissing{}},
       {w + "winget spawn failed: No such file or directory (os error 2)", w + "node install failed, doc.parse disabled"}},
      {"winget hangs",
       [](InstallerTest& t) {
         t.script("winget", "exec sleep 60");
         t.options.winget_limit = kHangs;
       },
       Failed{WingetFailed{-1, "timeout after 90s"}},
       {w + "winget timed out (90s)", w + "node install failed, doc.parse disabled"}},
      {"winget fails", [](InstallerTest& t) { t.script("winget", "echo nope >&2; exit 3"); },
       Failed{WingetFailed{3, "nope\n"}}, {w + "node install failed, doc.parse disabled"}},
      {"winget succeeds, node still missing", [](InstallerTest& t) { t.script("winget", "exit 0"); },
       Failed{NodeMissing{}}, {w + "liteparse install failed, doc.parse disabled"}},
      {"npm-cli.js missing", [](InstallerTest& t) { t.script("node", "echo /nowhere"); }, Failed{NodeMissing{}},
       {w + "liteparse install failed, doc.parse disabled"}},
      {"npm fails", [](InstallerTest& t) { t.node_with_npm("echo 'npm ERR! 404' >&2; exit 1"); },
       Failed{NpmFailed{1, "npm ERR! 404\n"}}, {w + "liteparse install failed, doc.parse disabled"}},
      {"npm hangs",
       [](InstallerTest& t) {
         t.node_with_npm("exec sleep 60");
         t.options.npm_limit = kHangs;
       },
       Failed{NpmFailed{-1, "timeout after 120s"}}, {w + "liteparse install failed, doc.parse disabled"}},
      {"lit missing after npm", [](InstallerTest& t) { t.node_with_npm("exit 0"); }, Failed{LitMissingAfterInstall{}},
       {w + "liteparse install failed, doc.parse disabled"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin());
    fs::create_directories(bin());
    fs::remove_all(dir.path() / "npm");
    reset_status_for_tests();
    logs.clear();
    allow_time();
    c.setup(*this);
    const auto got = run_installer();
    EXPECT_EQ(got, c.status) << context_providers::installed_cli::body_for(got);
    EXPECT_EQ(read_status()->status, c.status);
    EXPECT_EQ(current_status(), c.status);
    std::vector<std::string> warnings;
    for (auto& l : install_lines())
      if (l.starts_with("WARN")) warnings.push_back(l);
    EXPECT_EQ(warnings, c.warnings) << ::testing::PrintToString(install_lines());
  }
}

TEST_F(InstallerTest, InstallsWithNodeOnPath) {
  node_with_npm(lit_install());
  const auto lit = bin() / "lit";
  EXPECT_EQ(run_installer(), InstallStatus(Installed{lit, "1.5.3"}));
  EXPECT_EQ(read_status(), (InstallRecord{Installed{lit, "1.5.3"}, kNow, kNow}));
  const std::string i = "INFO ostrel::install::liteparse: ";
  EXPECT_EQ(install_lines(),
            (std::vector<std::string>{i + "running: " + (bin() / "node").string() + " " +
                                          (dir.path() / "npm" / "bin" / "npm-cli.js").string() +
                                          " install -g @llamaindex/liteparse@^1.5.0",
                                      i + "liteparse 1.5.3 installed at " + lit.string()}));
}

TEST_F(InstallerTest, FreshRecordsAndDetection) {
  script("lit", "echo '  1.5.3  '");
  const auto lit = bin() / "lit";
  // Found on the search path: recorded with both times.
  EXPECT_EQ(run_installer(), InstallStatus(Installed{lit, "1.5.3"}));
  EXPECT_TRUE(logs.contains("INFO ostrel::install::liteparse: lit detected at " + lit.string()));

  // Fresh up to 86400 s: trusted without running anything, the file untouched.
  reset_status_for_tests();
  script("lit", "exit 1");
  clock->advance(std::chrono::seconds(86'400));
  EXPECT_EQ(run_installer(), InstallStatus(Installed{lit, "1.5.3"}));
  EXPECT_EQ(read_status()->last_check_unix, kNow);
  // Stale: checked again; the version query fails and reads "unknown".
  clock->advance(std::chrono::seconds(1));
  EXPECT_EQ(run_installer(), InstallStatus(Installed{lit, "unknown"}));
  EXPECT_EQ(read_status()->last_check_unix, kNow + 86'401);

  // A recorded lit that is gone leads to the full check; a hanging version query reads "unknown" too.
  ASSERT_TRUE(write_status(Installed{dir.path() / "gone" / "lit", "1"}));
  script("lit", "exec sleep 60");
  options.version_limit = kHangs;
  EXPECT_EQ(run_installer(), InstallStatus(Installed{lit, "unknown"}));
  allow_time();
  // A check time in the future counts as fresh.
  reset_status_for_tests();
  write_file(file(), R"({"status":"installed","lit_path":")" + lit.string() + R"(","version":"9","last_check_unix":1800000000})");
  EXPECT_EQ(run_installer(), InstallStatus(Installed{lit, "9"}));
}

// The version comes from the package's manifest where npm put one, so a busy machine, on which `lit --version`
// outlives its limit, still reads it; without a manifest of this package the query's answer counts.
TEST_F(InstallerTest, TheVersionIsReadFromThePackageWhateverTheLoad) {
  const fs::path lit = bin() / "lit";
  const fs::path unix_package = dir.path() / "lib" / "node_modules" / "@llamaindex" / "liteparse";
  const fs::path windows_package = bin() / "node_modules" / "@llamaindex" / "liteparse";
  auto manifest = [](const fs::path& folder, const std::string& name, const std::string& version) {
    write_file(folder / "package.json", R"({"name": ")" + name + R"(", "version": ")" + version + R"("})");
  };
  struct Case {
    std::string name;
    std::function<void(InstallerTest&)> setup;
    std::string version;
    bool query_hangs = true;
  } cases[] = {
      {"a link into the package",
       [&](InstallerTest& t) {
         manifest(unix_package, kPackage, " 1.5.3 ");
         t.script("hang", "exec sleep 60");
         fs::create_directories(unix_package / "dist" / "src");
         fs::rename(bin() / "hang", unix_package / "dist" / "src" / "index.js");
         fs::create_symlink(unix_package / "dist" / "src" / "index.js", lit);
       },
       "1.5.3"},
      {"a script beside node_modules",
       [&](InstallerTest& t) {
         manifest(windows_package, kPackage, "1.6.0");
         t.script("lit", "exec sleep 60");
       },
       "1.6.0"},
      {"another package's manifest",
       [&](InstallerTest& t) {
         manifest(windows_package, "left-pad", "9.9.9");
         t.script("lit", "exec sleep 60");
       },
       "unknown"},
      {"no manifest, a quick answer", [](InstallerTest& t) { t.script("lit", "echo 1.5.4"); }, "1.5.4", false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(bin());
    fs::remove_all(dir.path() / "lib");
    fs::remove(file());
    fs::create_directories(bin());
    reset_status_for_tests();
    allow_time();
    c.setup(*this);
    if (c.query_hangs) options.version_limit = kHangs;
    EXPECT_EQ(run_installer(), InstallStatus(Installed{lit, c.version}));
  }
}

// At exit every wait on a child ends at once: the version check gives up on a `lit` that has not answered (which
// the exit kills), and nothing is recorded from that.
TEST_F(InstallerTest, TheExitEndsTheVersionCheckWithoutWaitingOrRecording) {
  const auto started = dir.path() / "started";
  const auto release = dir.path() / "release";
  script("lit", "touch '" + started.string() + "'; while [ ! -e '" + release.string() +
                    "' ]; do sleep 0.05; done; echo 1.5.3");
  options.version_limit = std::chrono::minutes(10);
  auto installing = std::async(std::launch::async, [this] { return run_installer(); });
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(started); }));
  platform::child::abandon_all_runs();
  const bool ended = installing.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  platform::child::reset_abandoned_runs_for_tests();
  write_file(release, "");
  ASSERT_TRUE(ended) << "the wait outlived the exit";
  EXPECT_EQ(installing.get(), InstallStatus(Installing{}));
  EXPECT_FALSE(fs::exists(file())) << "no record from an abandoned check";

  // Once the runs wait again, the same check answers.
  EXPECT_EQ(run_installer(), InstallStatus(Installed{bin() / "lit", "1.5.3"}));
}

TEST_F(InstallerTest, UnwritableStateStillInstalls) {
  node_with_npm(lit_install());
  write_file(dir.path() / "state", "a file, not a folder");
  EXPECT_EQ(run_installer(), InstallStatus(Installed{bin() / "lit", "1.5.3"}));
  int marker_warnings = 0;
  for (auto& l : install_lines()) marker_warnings += l.starts_with("WARN ostrel::install::liteparse: marker write failed: ");
  EXPECT_EQ(marker_warnings, 2);
  EXPECT_EQ(current_status(), InstallStatus(Installing{}));
}

// An empty or relative profile counts as unset: no record, and neither winget nor npm runs (npm would keep its
// cache and global folder below the working folder).
TEST_F(InstallerTest, WithoutAProfileNothingIsInstalledOrWrittenBelowTheWorkingFolder) {
  const auto ran = dir.path() / "ran";
  script("winget", "touch '" + ran.string() + "'");
  node_with_npm("touch '" + ran.string() + "'; " + lit_install());
  const auto old = fs::current_path();
  for (const char* value : {"", "rel", "."}) {
    SCOPED_TRACE(value);
    testing::TempDir working;
    fs::current_path(working.path());
    testing::ScopedProfileEnv profile(value);
    testing::ScopedEnv no_state_dir("OSTREL_STATE_DIR", nullptr);
    reset_status_for_tests();
    logs.clear();
    EXPECT_FALSE(state_dir().has_value());
    EXPECT_EQ(run_installer(), InstallStatus(Installing{}));
    EXPECT_FALSE(write_status(Installing{}).has_value());
    EXPECT_FALSE(read_status().has_value());
    fs::current_path(old);
    EXPECT_TRUE(fs::is_empty(working.path()));
    EXPECT_FALSE(fs::exists(ran)) << "an installer ran";
    EXPECT_TRUE(logs.contains("ERROR ostrel::install::liteparse: liteparse not installed: home dir not set"))
        << ::testing::PrintToString(install_lines());
  }
}

TEST_F(InstallerTest, SetupParserIsFoundReady) {
  // The setup's parser, when the tests run with it on PATH.
  auto lit = platform::child::find_program("lit", platform::child::startup_search_path());
  if (!lit) GTEST_SKIP() << "the setup's lit is not on PATH";
  options = Options::defaults();
  auto status = run_installer();
  ASSERT_TRUE(std::holds_alternative<Installed>(status));
  EXPECT_EQ(std::get<Installed>(status).lit_path, *lit);
  EXPECT_TRUE(context_providers::installed_cli::body_for(status).starts_with("doc.parse is READY (liteparse 1."));
}

}  // namespace
}  // namespace ostrel::liteparse_install
