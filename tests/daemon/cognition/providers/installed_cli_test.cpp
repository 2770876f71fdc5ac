#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "tests/support/files.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/cognition/providers/installed_cli.hpp"
#include "daemon/cognition/providers/registration.hpp"

namespace ostrel::context_providers::installed_cli {
namespace {

struct ReasonCase {
  InstallFailReason reason;
  const char* text;
};

TEST(InstalledCli, ReasonTextIsTheDiagnosticForm) {
  const std::vector<ReasonCase> cases = {
      {NodeMissing{}, "NodeMissing"},
      {LitMissingAfterInstall{}, "LitMissingAfterInstall"},
      {WingetFailed{-1, "timed out after 600 s"}, "WingetFailed { code: -1, stderr_tail: \"timed out after 600 s\" }"},
      {NpmFailed{1, "npm ERR! \"EACCES\" C:\\npm\n\tat x\x01"},
       "NpmFailed { code: 1, stderr_tail: \"npm ERR! \\\"EACCES\\\" C:\\\\npm\\n\\tat x\\u{1}\" }"},
  };
  for (const auto& c : cases) EXPECT_EQ(reason_text(c.reason), c.text);
}

TEST(InstalledCli, BodyPerStateAndNoSectionWithoutAnInstaller) {
  EXPECT_EQ(body_for(Installed{"C:/npm/lit.cmd", "0.4.2"}),
            "doc.parse is READY (liteparse 0.4.2). Call doc_parse for PDF / DOCX / XLSX / PPTX / scanned-image reads.");
  EXPECT_EQ(body_for(Failed{NpmFailed{243, "ERR"}}),
            "doc.parse INSTALL FAILED (NpmFailed { code: 243, stderr_tail: \"ERR\" }). PDF/DOCX reads will not work "
            "this session. Tell the user once if asked; suggest the manual install in the docs.");

  EXPECT_EQ(body_for(Installing{}),
            "doc.parse is INSTALLING in the background (winget + npm bootstrap, typically ~25 s on a fresh box). If the "
            "user asks to read a PDF/DOCX right now, tell them it's coming up in a moment — do NOT call doc_parse yet; "
            "it will return a structured 'not ready' error.");

  // No installer in this process: nothing is installing, and the session hears nothing about the parser.
  InstalledCliProvider absent;
  auto s = kit::run_sync(absent.gather(false));
  EXPECT_EQ(s.body, "");
  EXPECT_EQ(s.name, "installed_cli");

  InstalledCliProvider installing([] { return InstallStatus{Installing{}}; });
  s = kit::run_sync(installing.gather(false));
  EXPECT_EQ(s.body.size(), 261u);
  EXPECT_EQ(s.budget, 256u);
  EXPECT_EQ(s.priority, 2);

  InstalledCliProvider ready([] { return InstallStatus{Installed{"lit", "1.0"}}; });
  EXPECT_TRUE(kit::run_sync(ready.gather(false)).body.starts_with("doc.parse is READY (liteparse 1.0)."));
}

// The section a process's own sources give, for the installer switch and the record an earlier run left.
TEST(InstalledCli, SectionFollowsTheInstallerSwitchAndTheRecord) {
  struct Case {
    const char* install_env;  // OSTREL_LITEPARSE_INSTALL; nullptr: unset
    std::optional<InstallStatus> record;
    const char* body_start;  // "": no section
  };
  const Case cases[] = {
      {"0", std::nullopt, ""},
      {"0", InstallStatus{Installing{}}, ""},
      {"0", InstallStatus{Installed{"/opt/lit", "1.5.3"}}, "doc.parse is READY (liteparse 1.5.3)."},
      {"0", InstallStatus{Failed{NodeMissing{}}}, "doc.parse INSTALL FAILED (NodeMissing)."},
      {nullptr, std::nullopt, "doc.parse is INSTALLING"},
      {"1", InstallStatus{Installing{}}, "doc.parse is INSTALLING"},
  };
  for (const auto& c : cases) {
    testing::TempDir state;
    testing::ScopedEnv dir("OSTREL_STATE_DIR", state.path().c_str());
    testing::ScopedEnv env("OSTREL_LITEPARSE_INSTALL", c.install_env);
    liteparse_install::reset_status_for_tests();
    if (c.record) {
      auto text = liteparse_install::serialize({*c.record, std::nullopt, 1'700'000'000});
      ASSERT_TRUE(text.has_value());
      testing::write_file(state.path() / "liteparse.json", *text);
    }
    InstalledCliProvider provider(main::parser_sources().parser_status);
    const auto body = kit::run_sync(provider.gather(false)).body;
    const std::string shown = c.install_env ? c.install_env : "unset";
    if (*c.body_start == '\0') {
      EXPECT_EQ(body, "") << shown << " " << c.record.has_value();
    } else {
      EXPECT_TRUE(body.starts_with(c.body_start)) << shown << ": " << body;
    }
  }
  liteparse_install::reset_status_for_tests();
}

}  // namespace
}  // namespace ostrel::context_providers::installed_cli
