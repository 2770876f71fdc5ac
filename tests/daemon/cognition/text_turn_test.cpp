#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "core/kit/background.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "tests/support/files.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/profile_env.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/watchers/ambient_emitter.hpp"
#include "daemon/boot.hpp"
#include "daemon/cognition/providers/registration.hpp"
#include "daemon/cognition/text_turn.hpp"

namespace ostrel::realtime_cog {
namespace {

using nlohmann::json;
using testing::GeminiLivePeer;
namespace gl = testing::gemini_live;
using Trigger = GeminiLivePeer::Trigger;

class TextTurn : public testing::SimTest {
 protected:
  void SetUp() override {
    testing::write_settings(profile_dir.path());
    settings = settings::load();
  }
  kit::Result<TextTurnOutcome> run(std::string request) {
    auto booted = kit::run_sync(main::boot(settings));
    world = booted.world;
    registry = booted.registry;
    auto layer = context_layer::ContextLayer::make();
    main::register_context_providers(*layer, world);
    std::shared_ptr<ambient::AmbientSink> sink;
    if (auto store = world_model::store_handle(world)) sink = ambient_emitter::init_sink(store);
    ::testing::internal::CaptureStdout();
    auto r = kit::run_sync(run_text_turn(settings, registry, world, layer, sink, std::move(request)));
    stdout_text = ::testing::internal::GetCapturedStdout();
    kit::run_sync(kit::background_writes().settle());
    return r;
  }
  std::shared_ptr<const settings::CoreSettings> settings;
  world_model::WorldModel world;
  std::shared_ptr<tools::ToolRegistry> registry;
  std::string stdout_text;
  GeminiLivePeer peer;
  testing::ScopedEnv endpoint{"GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str()};
};

TEST_F(TextTurn, ToolCallRunsAndTheTurnIsRecorded) {
  peer.script({{Trigger::UserText, {gl::tool_call({{"c1", "ambient_summary", json::object()}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Quiet "), gl::output_transcription("day. "),
                                        gl::turn_complete()}}});
  auto out = run("what did I do today");
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_EQ(out->reply, "Quiet day. ");
  ASSERT_EQ(out->calls.size(), 1u);
  EXPECT_EQ(out->calls[0].name, "ambient.summary");
  EXPECT_EQ(out->calls[0].result["ok"], true);

  auto sent = json::parse(peer.wait_client_message(1));
  EXPECT_EQ(sent["clientContent"]["turns"][0]["parts"][0]["text"], "what did I do today");
  auto response = json::parse(peer.wait_client_message(2));
  EXPECT_EQ(response["toolResponse"]["functionResponses"][0]["id"], "c1");

  // Two timing lines, summary then feel, with their keys in byte order.
  auto first = stdout_text.find("##OSTREL_PERF##{\"e2e_us\":");
  auto second = stdout_text.find("##OSTREL_PERF##{\"eot_eager_us\":0,\"eot_final_us\":");
  ASSERT_NE(first, std::string::npos) << stdout_text;
  ASSERT_NE(second, std::string::npos) << stdout_text;
  EXPECT_LT(first, second);
  EXPECT_NE(stdout_text.find("\"kind\":\"summary\",\"mode\":\"text\""), std::string::npos);
  EXPECT_NE(stdout_text.find("\"tool_count\":1,"), std::string::npos);

  auto trace = testing::read_file(state_dir() / "trace.jsonl");
  EXPECT_NE(trace.find("\"ambient.summary\""), std::string::npos) << trace;
  EXPECT_TRUE(std::filesystem::exists(state_dir() / "logs" / "conversation.log"));
  EXPECT_TRUE(std::filesystem::exists(state_dir() / "logs" / "interactions.log"));
  auto store = world_model::store_handle(world);
  auto runs = kit::run_sync(store->query_trace_runs(0, INT64_MAX, 10));
  ASSERT_TRUE(runs);
  ASSERT_EQ(runs->size(), 1u);
  EXPECT_EQ((*runs)[0].transcript, "what did I do today");
  auto tasks = kit::run_sync(store->list_tasks(std::nullopt, 10));
  ASSERT_TRUE(tasks);
  ASSERT_EQ(tasks->size(), 1u);
  EXPECT_EQ((*tasks)[0].status, "done") << "the ledger closes the turn's task";
  EXPECT_EQ(world_model::snapshot(world).last_action->intent, "ambient.summary");
}

TEST_F(TextTurn, UnknownToolIsAnsweredAndTheTurnGoesOn) {
  peer.script({{Trigger::UserText, {gl::tool_call({{"c9", "nonexistent_tool", json::object()}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Sorry."), gl::turn_complete()}}});
  auto out = run("do the impossible");
  ASSERT_TRUE(out) << out.error().chain();
  ASSERT_EQ(out->calls.size(), 1u);
  EXPECT_EQ(out->calls[0].name, "nonexistent.tool");
  EXPECT_EQ(out->calls[0].result["ok"], false);
  auto trace = testing::read_file(state_dir() / "trace.jsonl");
  EXPECT_NE(trace.find("step_failed"), std::string::npos) << trace;
}

TEST_F(TextTurn, AnswerWithoutCallsReportsZeroes) {
  peer.script({{Trigger::UserText, {gl::output_transcription("Hello!"), gl::turn_complete()}}});
  auto out = run("hi");
  ASSERT_TRUE(out) << out.error().chain();
  EXPECT_TRUE(out->calls.empty());
  EXPECT_NE(stdout_text.find("\"first_fc_us\":0,"), std::string::npos);
  EXPECT_NE(stdout_text.find("\"tool_count\":0,\"tool_total_us\":0,"), std::string::npos);
  EXPECT_NE(stdout_text.find("\"tts_ttfb_us\":0,"), std::string::npos);
}

TEST_F(TextTurn, SilentModelTimesOutSixtySecondsAfterTheRequestWasSent) {
  // Memory-only, so that no retention task sleeps on the clock beside the turn.
  testing::ScopedProfileEnv no_profile(nullptr);
  auto clk = std::make_shared<kit::ManualClock>();
  kit::set_clock(clk);
  auto booted = kit::run_sync(main::boot(settings));
  auto layer = context_layer::ContextLayer::make();
  std::atomic<bool> done{false};
  std::string error;
  std::jthread runner([&] {
    auto r = kit::run_sync(run_text_turn(settings, booted.registry, booted.world, layer, nullptr, "anyone there?"));
    if (!r) error = r.error().chain();
    done = true;
  });
  peer.wait_client_message(1);
  // The turn's own limit, not the send's write limit that may still be pending beside it.
  for (int i = 0; i < 2000 && !clk->has_sleeper(std::chrono::seconds(60)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clk->advance(std::chrono::milliseconds(59'999));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(done.load());
  clk->advance(std::chrono::milliseconds(1));
  runner.join();
  EXPECT_EQ(error, "text-mode turn timed out after 60s");
  kit::set_clock(nullptr);
}

TEST_F(TextTurn, ConnectionFailuresNameTheirStep) {
  {
    testing::ScopedEnv nowhere("GEMINI_LIVE_ENDPOINT", "ws://127.0.0.1:1/ws");
    auto out = run("hello");
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().chain().starts_with("open voice session: ")) << out.error().chain();
  }
  testing::write_settings(profile_dir.path(), "", "[voice]\nkind = \"carrier_pigeon\"\n");
  settings = settings::load();
  auto out = run("hello");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().chain(),
            "build voice agent: config: unknown voice.kind = \"carrier_pigeon\" \u2014 supported: \"openai_realtime\", "
            "\"gemini_live\"");
}

}  // namespace
}  // namespace ostrel::realtime_cog
