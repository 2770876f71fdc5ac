#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "daemon/cognition/providers/installed_cli.hpp"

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

}  // namespace
}  // namespace ostrel::context_providers::installed_cli
