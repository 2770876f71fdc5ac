// The tools that read and act on UI elements, called by the scripted model in ostrel-windows.exe under Wine.
// Wine 8.0 does not register CUIAutomation: each tool answers the client's creation failure with the system's
// words for the code, the next call tries again and fails alike, and the run goes on to the next tool and ends
// normally. Where the class can be created (a later Wine), the failure path cannot be reached and the test says
// so and skips.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/process.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/wine/wine_fixture.hpp"

namespace ostrel::testing {
namespace {

namespace gl = gemini_live;
using Trigger = GeminiLivePeer::Trigger;

TEST_F(WindowsProgram, AutomationToolsAnswerTheClassCannotBeCreated) {
  require_display();
  write_settings(profile());
  // Wine 8.0 has no message for REGDB_E_CLASSNOTREG, so the code stands alone in the text.
  const std::string failed = "CoCreateInstance(CUIAutomation) failed: 0x80040154";

  struct Call {
    std::string name;
    json args;
    std::string error;  // empty: the call succeeds
  };
  const std::string external = "tool error: external error: ";
  const std::vector<Call> calls = {
      {"ui.list", json::object(), external + failed},
      {"ui.click", {{"name", "Save"}}, external + failed},
      {"ui.fill", {{"name", "Text Editor"}, {"value", "typed by the model"}}, external + failed},
      {"ui.read", {{"automationId", "15"}, {"scope", "desktop"}}, external + failed},
      {"screen.read", json::object(), external + "UIA list: " + failed},
      // The slot stays empty after a failure: the next call tries the class again.
      {"ui.list", {{"scope", "desktop"}, {"role", "Button"}}, external + failed},
      // Something that needs no UI Automation still works afterwards.
      {"file.list", json::object(), ""},
  };
  std::vector<GeminiLivePeer::Step> steps;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    std::string wire = calls[i].name;
    std::replace(wire.begin(), wire.end(), '.', '_');
    steps.push_back({i == 0 ? Trigger::UserText : Trigger::ToolResponse,
                     {gl::tool_call({{"c" + std::to_string(i), wire, calls[i].args}})}});
  }
  steps.push_back({Trigger::ToolResponse, {gl::output_transcription("No controls to read."), gl::turn_complete()}});
  GeminiLivePeer peer;
  peer.script(std::move(steps));

  auto r = run_windows({"what", "can", "I", "press"}, {{"GEMINI_LIVE_ENDPOINT", peer.endpoint()}});
  capture("automation-tools-under-wine");
  const auto out = without_timings(lf(r.out));
  ASSERT_EQ(r.exit_code, 0) << lines_of(out) << r.err;
  EXPECT_NE(out.find("[Tamrivo] No controls to read.\n"), std::string::npos) << lines_of(out);

  const json record = first_trace_record();
  ASSERT_TRUE(record.is_object()) << read_file(state() / "trace.jsonl");
  const auto& made = record["function_calls"];
  ASSERT_EQ(made.size(), calls.size()) << record.dump();
  if (made[0]["result"]["ok"] == true) GTEST_SKIP() << "CUIAutomation is registered in this Wine: its failure path cannot be reached";
  for (std::size_t i = 0; i < calls.size(); ++i) {
    SCOPED_TRACE(calls[i].name + " " + calls[i].args.dump());
    const auto& result = made[i]["result"];
    EXPECT_EQ(made[i]["name"], calls[i].name);
    if (calls[i].error.empty()) {
      EXPECT_EQ(result["ok"], true) << result.dump();
    } else {
      EXPECT_EQ(result["ok"], false) << result.dump();
      EXPECT_EQ(result.value("error", ""), calls[i].error) << result.dump();
    }
  }
}

}  // namespace
}  // namespace ostrel::testing
