#include <gtest/gtest.h>

#include "core/kit/async.hpp"
#include "core/tools/registry.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/tools/system/audio_devices.hpp"
#include "daemon/tools/system/brightness.hpp"
#include "daemon/tools/register_all.hpp"
#include "daemon/tools/system/system.hpp"
#include "daemon/cognition/dispatch.hpp"

namespace ostrel::actuator::system {
namespace {

using platform::AudioFlow;
using platform::sim::VolumeCall;
using tools::Json;
using tools::ToolError;
using tools::Verification;

tools::ToolSpec system_spec(std::string name) { return tools::ToolSpec{std::move(name), "", Json::object(), false}; }

class SystemTools : public testing::SimTest {
 protected:
  tools::ToolResult volume(const Json& params) { return kit::run_sync(vol.call(params, ctx)); }
  Verification check(const Json& params) { return kit::run_sync(vol.verify(params, ctx, tools::ToolOutput{})); }
  VolumeTool vol{system_spec("system.volume")};
  tools::ToolContext ctx;
};

TEST_F(SystemTools, VolumeActionsAndTheirChecks) {
  struct Case {
    float level_before;
    bool muted_before;
    Json params;
    float level_after;
    bool muted_after;
    Verification verdict;
  };
  const Verification relative = Verification::not_checked("relative volume change has no recorded pre-state");
  const Case cases[] = {
      {0.95f, false, {{"action", "up"}}, 1.0f, false, relative},
      {0.5f, false, {{"action", "up"}}, 0.6f, false, relative},
      {1.0f, false, {{"action", "up"}}, 1.0f, false, relative},
      {0.05f, false, {{"action", "down"}}, 0.0f, false, relative},
      {0.5f, false, {{"action", "set"}, {"level", 0}}, 0.0f, false, Verification::passed()},
      {0.5f, false, {{"action", "set"}, {"level", 0.3}}, 0.3f, false, Verification::passed()},
      {0.5f, false, {{"action", "set"}, {"level", 1.5}}, 1.0f, false,
       Verification::failed("level 1.000, expected 1.500 (±0.02)")},
      {0.5f, false, {{"action", "set"}, {"level", -2}}, 0.0f, false,
       Verification::failed("level 0.000, expected -2.000 (±0.02)")},
      {0.5f, false, {{"action", "mute"}}, 0.5f, true, Verification::passed()},
      {0.5f, true, {{"action", "mute"}}, 0.5f, true, Verification::passed()},
      {0.5f, true, {{"action", "unmute"}}, 0.5f, false, Verification::passed()},
  };
  for (const auto& c : cases) {
    desktop->audio->set_volume(c.level_before, c.muted_before);
    auto r = volume(c.params);
    ASSERT_TRUE(r) << c.params.dump() << ": " << r.error().text();
    EXPECT_EQ(r->summary, "Volume " + c.params["action"].get<std::string>() + ".");
    EXPECT_TRUE(r->ok);
    EXPECT_EQ(r->data, nullptr);
    EXPECT_FLOAT_EQ(desktop->audio->level(), c.level_after) << c.params.dump();
    EXPECT_EQ(desktop->audio->muted(), c.muted_after) << c.params.dump();
    EXPECT_EQ(check(c.params), c.verdict) << c.params.dump();
  }
  desktop->audio->set_volume(0.5f, false);
  EXPECT_EQ(check({{"action", "mute"}}), Verification::failed("mute=false, expected true"));
  EXPECT_EQ(check({{"action", "set"}}), Verification::not_checked());
  EXPECT_EQ(check({{"level", 1}}), Verification::not_checked());
  EXPECT_EQ(desktop->audio->live_objects(), 0) << "every control is released";
}

TEST_F(SystemTools, VolumeRefusals) {
  desktop->audio->set_volume(0.4f, false);
  struct Case {
    Json params;
    ToolError error;
  };
  const Case cases[] = {
      {Json::object(), ToolError::bad_params("system.volume requires action")},
      {{{"action", 3}}, ToolError::bad_params("system.volume requires action")},
      {Json::array(), ToolError::bad_params("system.volume requires action")},
      {{{"action", "set"}, {"level", "0.5"}}, ToolError::external("set requires level 0.0..1.0")},
      {{{"action", "set"}}, ToolError::external("set requires level 0.0..1.0")},
      {{{"action", "Mute"}}, ToolError::external("unknown volume action: Mute")},
  };
  for (const auto& c : cases) {
    auto r = volume(c.params);
    ASSERT_FALSE(r) << c.params.dump();
    EXPECT_EQ(r.error(), c.error) << c.params.dump();
  }
  EXPECT_FLOAT_EQ(desktop->audio->level(), 0.4f);
  EXPECT_FALSE(desktop->audio->muted());
}

TEST_F(SystemTools, SystemFailuresCarryTheirText) {
  desktop->audio->unplug(AudioFlow::Render);
  for (const char* action : {"up", "mute", "set", "Mute"}) {
    auto r = volume({{"action", action}, {"level", 0.5}});
    ASSERT_FALSE(r) << action;
    EXPECT_EQ(r.error(), ToolError::external("Element not found. (0x80070490)")) << "every action needs a device";
  }
  EXPECT_EQ(volume(Json::object()).error(), ToolError::bad_params("system.volume requires action"));
  EXPECT_EQ(check({{"action", "mute"}}), Verification::failed("muted-state read failed: Element not found. (0x80070490)"));
  EXPECT_EQ(check({{"action", "set"}, {"level", 0.5}}), Verification::failed("level read failed: Element not found. (0x80070490)"));
  desktop->audio->plug(AudioFlow::Render);

  // The error-information object's description takes the system's place, trailing white space removed.
  desktop->audio->set_volume(0.5f, false);
  desktop->audio->fail_volume(VolumeCall::SetLevel, 0x8889000A, "The device is busy right now. \r\n");
  EXPECT_EQ(volume({{"action", "up"}}).error(), ToolError::external("The device is busy right now. (0x8889000A)"));
  EXPECT_FLOAT_EQ(desktop->audio->level(), 0.5f) << "a failure leaves the level";
  desktop->audio->fail_volume(VolumeCall::GetLevel, 0x88890004);
  EXPECT_EQ(volume({{"action", "down"}}).error(), ToolError::external("0x88890004")) << "no message: the code alone";
  desktop->audio->fail_volume(VolumeCall::Activate, 0x80070005);
  EXPECT_EQ(volume({{"action", "mute"}}).error(), ToolError::external("Access is denied. (0x80070005)"));
  desktop->audio->fail_volume(VolumeCall::GetMute, 0x80004005, "Mute state unavailable");
  EXPECT_EQ(check({{"action", "unmute"}}), Verification::failed("muted-state read failed: Mute state unavailable (0x80004005)"));
  EXPECT_FALSE(desktop->audio->muted());
}

TEST_F(SystemTools, TheSpeakerFollowsLevelAndMute) {
  // What the program plays reaches the speaker scaled by the master level, and as silence while muted.
  ASSERT_TRUE(volume({{"action", "set"}, {"level", 0.5}}));
  auto enumerator = desktop->audio->create_enumerator();
  ASSERT_TRUE(enumerator);
  auto device = (*enumerator)->default_endpoint(AudioFlow::Render);
  ASSERT_TRUE(device);
  auto client = (*device)->activate();
  ASSERT_TRUE(client);
  const platform::StreamInit init{platform::kStreamFlagsAutoConvertPcm | platform::kStreamFlagsSrcDefaultQuality,
                                  2'000'000, 0, platform::WaveFormat{1, 1, 24000, 48000, 2, 16, 0}};
  ASSERT_EQ((*client)->initialize(init), platform::kSOk);
  auto render = (*client)->render_client();
  ASSERT_TRUE(render);
  auto play = [&](std::int16_t value) {
    auto room = (*render)->get_buffer(4);
    ASSERT_TRUE(room);
    std::fill(room->begin(), room->end(), value);
    ASSERT_EQ((*render)->release_buffer(4, 0), platform::kSOk);
  };
  play(1000);
  ASSERT_TRUE(volume({{"action", "mute"}}));
  play(1000);
  EXPECT_EQ(desktop->audio->rendered(), (std::vector<std::int16_t>{500, 500, 500, 500, 0, 0, 0, 0}));
}

TEST_F(SystemTools, LockRunsOnlyAfterTheUsersYes) {
  auto registry = std::make_shared<tools::ToolRegistry>();
  register_all(registry, nullptr);
  world_model::WorldModel world;
  auto dispatch = [&](std::string args) {
    return kit::run_sync(realtime_cog::dispatch_tool_call(registry, world, "system.lock", std::move(args)));
  };

  const auto unconfirmed = dispatch("{}");
  EXPECT_TRUE(unconfirmed.needs_confirm);
  EXPECT_EQ(desktop->dialogs->shown().size(), 0u);
  desktop->dialogs->script({platform::BoxAnswer::No});
  EXPECT_FALSE(dispatch(R"({"confirmed":true})").ok);
  EXPECT_EQ(desktop->system_status->locks(), 0);

  desktop->dialogs->script({platform::BoxAnswer::Yes});
  const auto locked = dispatch(R"({"confirmed":true})");
  EXPECT_TRUE(locked.ok) << locked.error;
  EXPECT_EQ(locked.action, "Locked.");
  EXPECT_EQ(locked.verification, "skipped");
  EXPECT_EQ(desktop->system_status->locks(), 1);

  desktop->system_status->fail_lock(5);
  desktop->dialogs->script({platform::BoxAnswer::Yes});
  const auto refused = dispatch(R"({"confirmed":true})");
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.error.find("Access is denied. (0x80070005)"), std::string::npos) << refused.error;
  EXPECT_EQ(desktop->system_status->locks(), 1);

  LockTool lock{system_spec("system.lock")};
  EXPECT_EQ(kit::run_sync(lock.verify(Json::object(), ctx, tools::ToolOutput{})),
            Verification::not_checked("locked workstation has no observable post-state"));
}

TEST_F(SystemTools, UnavailableToolsSaySo) {
  brightness::BrightnessTool bright{system_spec("system.brightness")};
  audio_devices::AudioDevicesTool devices{system_spec("audio.devices")};
  audio_devices::AudioSwitchTool change{system_spec("audio.switch")};
  const std::string disabled(audio_devices::kDisabledText);
  EXPECT_EQ(disabled.rfind("audio.devices/switch temporarily disabled — ", 0), 0u);

  for (const Json& params : {Json{{"action", "up"}}, Json{{"action", "down"}}, Json{{"action", "set"}},
                             Json{{"action", "set"}, {"level", 0.3}}}) {
    auto r = kit::run_sync(bright.call(params, ctx));
    ASSERT_TRUE(r) << params.dump();
    EXPECT_FALSE(r->ok);
    EXPECT_EQ(r->summary, "");
    EXPECT_EQ(r->error, "system.brightness not implemented yet (TODO N3.x)");
    EXPECT_EQ(r->data, nullptr);
  }
  const std::pair<Json, ToolError> refusals[] = {
      {Json{{"action", "dim"}}, ToolError::bad_params("system.brightness: unknown action dim")},
      {Json{{"action", "UP"}}, ToolError::bad_params("system.brightness: unknown action UP")},
      {Json::object(), ToolError::bad_params("system.brightness requires action")},
      {Json(nullptr), ToolError::bad_params("system.brightness requires action")},
  };
  for (const auto& [params, error] : refusals) EXPECT_EQ(kit::run_sync(bright.call(params, ctx)).error(), error);
  EXPECT_EQ(kit::run_sync(bright.verify(Json::object(), ctx, tools::ToolOutput{})),
            Verification::not_checked("brightness dispatch is a stub; real WMI impl in N3.x"));

  for (const Json& params : {Json::object(), Json{{"x", 1}}, Json(nullptr)})
    EXPECT_EQ(kit::run_sync(devices.call(params, ctx)).error(), ToolError::external(disabled));
  const std::pair<Json, ToolError> switches[] = {
      {Json{{"name", "Speakers"}}, ToolError::external(disabled)},
      {Json{{"deviceId", "{0.0.0.00000000}.{abc}"}}, ToolError::external(disabled)},
      {Json{{"deviceId", 7}, {"name", "Speakers"}}, ToolError::external(disabled)},
      {Json::object(), ToolError::bad_params("audio.switch requires at least one of deviceId or name")},
      {Json{{"deviceId", 7}}, ToolError::bad_params("audio.switch requires at least one of deviceId or name")},
      {Json::array(), ToolError::bad_params("audio.switch requires at least one of deviceId or name")},
  };
  for (const auto& [params, error] : switches) EXPECT_EQ(kit::run_sync(change.call(params, ctx)).error(), error) << params.dump();
}

}  // namespace
}  // namespace ostrel::actuator::system
