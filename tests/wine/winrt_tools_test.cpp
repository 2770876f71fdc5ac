// The tools on the Windows Runtime's classes, called by the scripted model in ostrel-windows.exe under Wine:
// screen.ocr on a PNG in the screens folder, media.sessions, media.switch and media.status. Wine 8 can activate
// none of the classes they need (RoGetActivationFactory answers REGDB_E_CLASSNOTREG, 0x80040154), so each tool
// answers with the failing step's text, the request ends normally, and nothing waits without limit. A system that
// has the classes answers them instead, and then the results must be successes.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/wine/wine_fixture.hpp"

namespace ostrel::testing {
namespace {

namespace gl = gemini_live;
using Trigger = GeminiLivePeer::Trigger;

// A 1x1 PNG.
constexpr char kPng[] =
    "\x89\x50\x4e\x47\x0d\x0a\x1a\x0a\x00\x00\x00\x0d\x49\x48\x44\x52\x00\x00\x00\x01\x00\x00\x00\x01\x08\x06\x00"
    "\x00\x00\x1f\x15\xc4\x89\x00\x00\x00\x0d\x49\x44\x41\x54\x78\xda\x63\x64\x60\xf8\x5f\x0f\x00\x02\x87\x01\x80"
    "\xeb\x47\xba\x92\x00\x00\x00\x00\x49\x45\x4e\x44\xae\x42\x60\x82";

// The tool's failure as the class that cannot be activated gives it: "{step}: {description} (0x80040154)", or the
// code alone where the system has no description for it.
std::regex failed_activation(const std::string& step) {
  return std::regex(step + R"(: (0x80040154|.+ \(0x80040154\)))");
}

TEST_F(WindowsProgram, RuntimeClassToolsAnswerWithTheFailingStep) {
  write_settings(profile());
  const auto screens = state() / "screens";
  fs::create_directories(screens);
  std::ofstream(screens / "shot.png", std::ios::binary).write(kPng, sizeof kPng - 1);

  GeminiLivePeer peer;
  peer.script({{Trigger::UserText, {gl::tool_call({{"c1", "screen_ocr", {{"path", win_profile() + "\\.ostrel\\screens\\shot.png"}}}})}},
               {Trigger::ToolResponse, {gl::tool_call({{"c2", "media_sessions", json::object()}})}},
               {Trigger::ToolResponse, {gl::tool_call({{"c3", "media_switch", {{"appName", "Spotify"}}}})}},
               {Trigger::ToolResponse, {gl::tool_call({{"c4", "media_status", json::object()}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Checked."), gl::turn_complete()}}});
  const auto start = std::chrono::steady_clock::now();
  auto r = run_windows({"what", "is", "playing"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});
  say("the request took " +
      std::to_string(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count()) +
      " s");
  capture("winrt-tools");
  const auto out = without_timings(lf(r.out));
  ASSERT_EQ(r.exit_code, 0) << lines_of(out) << r.err;
  EXPECT_NE(out.find("[Tamrivo] Checked.\n"), std::string::npos) << lines_of(out);

  const json record = first_trace_record();
  ASSERT_TRUE(record.is_object()) << read_file(state() / "trace.jsonl");
  const auto& calls = record["function_calls"];
  ASSERT_EQ(calls.size(), 4u) << record.dump();
  // media.status asks for the current session through the same manager request.
  const std::vector<std::pair<std::string, std::string>> expected{{"screen.ocr", "GetFileFromPathAsync"},
                                                                  {"media.sessions", "SMTC manager request"},
                                                                  {"media.switch", "SMTC manager request"},
                                                                  {"media.status", "SMTC manager request"}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const auto& call = calls[i];
    const auto& [name, step] = expected[i];
    EXPECT_EQ(call["name"], name) << call.dump();
    const auto& result = call["result"];
    say(name + " answered " + result.dump());
    if (result.value("ok", false)) {
      // Only a system that can activate the classes gets here.
      say(name + " ran on the system's classes");
      continue;
    }
    EXPECT_TRUE(std::regex_search(result.value("error", ""), failed_activation(step))) << name << ": " << result.dump();
  }
}

}  // namespace
}  // namespace ostrel::testing
