// The locate demo as the built program runs it, on its own stand-in desktop, reaching the vision model through
// the hosted broker on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <nlohmann/json.hpp>

#include "tests/support/http_server.hpp"
#include "tests/support/model_server.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/sim_fixture.hpp"

namespace ostrel::main {
namespace {

namespace fs = std::filesystem;

class LocateDemoProgram : public ::testing::Test {
 protected:
  testing::TempDir home;
  testing::ProcessResult run(std::vector<std::string> args) {
    const fs::path scene = home.path() / "scene.json";
    std::ofstream(scene) << R"({"monitors": [{"handle": 1, "rect": [0, 0, 1920, 1080]}]})";
    args.insert(args.begin(), testing::program_path());
    return testing::run_process(args, {{"USERPROFILE", home.path().string()},
                                       {"NO_COLOR", "1"},
                                       {"OSTREL_LOG", "off"},
                                       {"OSTREL_SIM_SCENE", scene.string()}});
  }
  std::string daemon_log() {
    std::ifstream in(home.path() / ".ostrel" / "logs" / "startup_error.log");
    return {std::istreambuf_iterator<char>(in), {}};
  }
};

TEST_F(LocateDemoProgram, FindsThroughTheBrokerMarksShootsAndEndsWithZero) {
  testing::BrokerServer broker;
  broker.llm_reply(testing::ModelServer::gemini_reply(R"({"found": true, "box_2d": [100, 200, 300, 400]})"));
  testing::write_settings(home.path(), "  ",
                          "[account]\nbackend_url = \"" + broker.base_url() + "/\"\ndevice_token = \"dev-token\"\n");
  auto r = run({"--locate-demo", "the", "logo"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // On 1920 x 1080 the box (200..400, 100..300 of 1000) is x 384..768, y 108..324, widened by 15 and 9 pixels.
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      r.out, m,
      std::regex("\\[Tamrivo\\] ready\n"
                 "\\[locate-demo\\] result: \\{\"cx\":576,\"cy\":216,\"found\":true,\"height\":234,\"label\":\"the logo\","
                 "\"latency_ms\":[0-9]+,\"model\":\"gemini-3.5-flash\",\"width\":414,\"x\":369,\"y\":99\\}\n"
                 "\\[locate-demo\\] SCREENSHOT (.+\\.png) \\(1920x1080\\) box=\\(369,99,414,234\\) center=\\(576,216\\)\n"
                 "\\[locate-demo\\] done\\.\n")))
      << r.out;
  EXPECT_TRUE(fs::exists(m[1].str())) << m[1];
  ASSERT_EQ(broker.requests().size(), 1u);
  EXPECT_EQ(broker.requests()[0].target, "/v1/llm");
  EXPECT_EQ(broker.requests()[0].header("authorization"), "Bearer dev-token");
  EXPECT_EQ(nlohmann::json::parse(broker.requests()[0].body)["model"], "gemini-3.5-flash");
}

TEST_F(LocateDemoProgram, WithoutAVisionKeyOrAccountTheToolsErrorIsFatal) {
  testing::write_settings(home.path(), " ");
  auto r = run({"--locate-demo", "the logo"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "[Tamrivo] ready\n");
  const std::string msg =
      "vision.locate failed: external error: gemini_api_key not set in ~/.ostrel/settings.toml and no Tamrivo account "
      "is signed in \u2014 add a key or sign in to Tamrivo";
  EXPECT_EQ(r.err, "[Tamrivo] fatal [startup]: " + msg + "\n");
  EXPECT_NE(daemon_log().find("] FATAL [startup] " + msg + "\n"), std::string::npos) << daemon_log();
  // What the request needs is checked before a screenshot is taken for it.
  const auto screens = home.path() / ".ostrel" / "screens";
  EXPECT_TRUE(!fs::exists(screens) || fs::is_empty(screens));
}

}  // namespace
}  // namespace ostrel::main
