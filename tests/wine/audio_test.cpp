// ostrel-windows.exe's sound under Wine, against the Windows stage's own PulseAudio daemon (scripts/test-win64):
// `system.volume` on the speaker, whose sink the test reads back with pactl; and the same tool with no sound
// server at all.
//
// From the environment, besides the fixture's: PULSE_SERVER (the stage's daemon) and OSTREL_PULSE_SINK (the null
// sink that is the speaker).
#include <gtest/gtest.h>

#include <regex>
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

class WindowsSound : public WindowsProgram {
 protected:
  void SetUp() override {
    WindowsProgram::SetUp();
    if (HasFatalFailure()) return;
    sink_ = env_or("OSTREL_PULSE_SINK");
    ASSERT_FALSE(env_or("PULSE_SERVER").empty()) << "PULSE_SERVER must name the stage's PulseAudio daemon";
    ASSERT_FALSE(sink_.empty()) << "OSTREL_PULSE_SINK must name the speaker's null sink";
  }

  std::string pactl(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/env", "pactl"};
    argv.insert(argv.end(), args.begin(), args.end());
    say("run " + shown(argv));
    auto r = run_process(argv, {}, 60000);
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return r.out;
  }
  // The sink's volume in percent, as pactl prints it ("Volume: mono: 19661 /  30% / ...").
  int sink_percent() {
    const auto out = pactl({"get-sink-volume", sink_});
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"((\d+)%)"))) {
      ADD_FAILURE() << "no volume in: " << out;
      return -1;
    }
    return std::stoi(m[1]);
  }
  bool sink_muted() { return pactl({"get-sink-mute", sink_}).find("yes") != std::string::npos; }

  // The typed request answered with the given system.volume calls, one after the other; the calls' records.
  json run_volume_calls(const std::vector<json>& calls, EnvChanges env = {}) {
    std::vector<GeminiLivePeer::Step> steps;
    for (std::size_t i = 0; i < calls.size(); ++i)
      steps.push_back({i == 0 ? Trigger::UserText : Trigger::ToolResponse,
                       {gl::tool_call({{"v" + std::to_string(i), "system_volume", calls[i]}})}});
    steps.push_back({Trigger::ToolResponse, {gl::output_transcription("Done."), gl::turn_complete()}});
    GeminiLivePeer peer;
    peer.script(std::move(steps));
    write_settings(profile());
    env["GEMINI_LIVE_ENDPOINT"] = peer.endpoint();
    auto r = run_windows({"change", "the", "volume"}, env);
    EXPECT_EQ(r.exit_code, 0) << lines_of(lf(r.out)) << r.err;
    std::printf("%s", lf(r.out).c_str());
    const json record = first_trace_record();
    EXPECT_TRUE(record.is_object()) << read_file(state() / "trace.jsonl");
    return record.is_object() ? record["function_calls"] : json::array();
  }

  std::string sink_;
};

// The level and the mute state reach the speaker's sink. Wine 8.0's endpoint volume does not pass them on: there
// the test checks that the tool reports exactly what Wine answers and that the sink is left alone, then says so.
TEST_F(WindowsSound, SystemVolumeSetsTheSpeakersLevelAndMute) {
  pactl({"set-sink-volume", sink_, "100%"});
  pactl({"set-sink-mute", sink_, "0"});
  const auto calls = run_volume_calls({{{"action", "set"}, {"level", 0.3}}, {{"action", "mute"}}});
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  const json& set = calls[0]["result"];
  const json& mute = calls[1]["result"];
  if (set.value("ok", false)) {
    EXPECT_EQ(calls[0]["verify"], "passed") << calls.dump();
    EXPECT_EQ(calls[1]["verify"], "passed") << calls.dump();
    EXPECT_NEAR(sink_percent(), 30, 2);
    EXPECT_TRUE(sink_muted());
    return;
  }
  // Wine's SetMasterVolumeLevelScalar is a stub, and each volume object keeps a mute state of its own that the
  // tool's check, reading a fresh object, does not see.
  EXPECT_EQ(set.value("error", ""), "tool error: external error: Not implemented. (0x80004001)") << calls.dump();
  EXPECT_EQ(mute.value("ok", false), true) << calls.dump();
  EXPECT_EQ(calls[1]["verify"], "failed: mute=false, expected true") << calls.dump();
  EXPECT_EQ(sink_percent(), 100);
  EXPECT_FALSE(sink_muted());
  GTEST_SKIP() << "Wine's IAudioEndpointVolume does not reach the sound server (SetMasterVolumeLevelScalar answers "
                  "E_NOTIMPL, the mute state stays in the object)";
}

// No sound server: no playback device, which the tool says in the system's words; the program goes on and ends
// as usual.
TEST_F(WindowsSound, SystemVolumeWithoutASoundServerSaysThereIsNoDevice) {
  pactl({"set-sink-volume", sink_, "100%"});
  const auto calls = run_volume_calls({{{"action", "set"}, {"level", 0.5}}, {{"action", "unmute"}}},
                                      {{"PULSE_SERVER", "unix:/nonexistent/ostrel-no-sound-server"}});
  ASSERT_EQ(calls.size(), 2u) << calls.dump();
  for (const auto& call : calls) {
    EXPECT_EQ(call["result"].value("error", ""), "tool error: external error: Element not found. (0x80070490)")
        << call.dump();
  }
  EXPECT_EQ(sink_percent(), 100);
}

}  // namespace
}  // namespace ostrel::testing
