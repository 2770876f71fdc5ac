#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <sstream>
#include <thread>

#include <boost/asio/use_future.hpp>

#include "core/kit/background.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/voice/audio.hpp"
#include "core/voice/base64.hpp"
#include "platform/sim/sound/audio.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/openai_realtime_peer.hpp"
#include "tests/support/overlay_windows.hpp"
#include "tests/support/settings_file.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/files.hpp"
#include "tests/support/scripted_voice.hpp"
#include "tests/support/sim_fixture.hpp"
#include "daemon/cognition/cog.hpp"
#include "daemon/cognition/driver.hpp"
#include "daemon/cognition/state.hpp"
#include "daemon/senses/audio/playback.hpp"
#include "daemon/senses/ptt.hpp"
#include "daemon/tools/tutor/tutorial_session.hpp"

namespace ostrel::realtime_cog {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedAgent;
using testing::ScriptedSession;
using voice::VoiceError;
using Ops = std::vector<std::string>;

using testing::eventually;  // the driver runs on the runtime's workers

// A per-turn section, so that a commit has context to send.
class TurnNote : public context_layer::ContextProvider {
 public:
  std::string name() const override { return "turn_note"; }
  context_layer::ContextCadence cadence() const override { return context_layer::ContextCadence::EveryTurn; }
  kit::Task<context_layer::ContextSection> gather(bool) override {
    co_return context_layer::ContextSection{"foreground: notepad.exe", "turn_note", 256, 1};
  }
};

hud::UtteranceEvent frame(std::vector<std::int16_t> samples = {1, 2, 3}) {
  return {hud::UtteranceEvent::Frame{hud::AudioFrame{std::move(samples)}}};
}
void begin_walkthrough() {
  tutorial_session::TutorSession walkthrough;
  walkthrough.goal = "learn pivot tables";
  tutorial_session::begin(std::move(walkthrough));
}

// A Gemini live peer that confirms every set-up and then closes the session.
testing::GeminiLivePeer::Options dropping_every_session() {
  testing::GeminiLivePeer::Options refusing;
  refusing.close_after_setup = true;
  refusing.close_code = 1011;
  refusing.close_reason = "internal error";
  return refusing;
}

hud::UtteranceEvent end() { return {hud::UtteranceEvent::End{}}; }
hud::UtteranceEvent cancel() { return {hud::UtteranceEvent::Cancel{}}; }

class SessionDriver : public testing::SimTest {
 protected:
  SessionDriver() {
    kit::set_clock(clock);
    REALTIME_CONNECTED.store(false);
    tutorial_session::clear();
    ctx.settings = std::make_shared<settings::CoreSettings>();
    ctx.registry = tools::ToolRegistry::make();
    ctx.layer = context_layer::ContextLayer::make();
    ctx.conversation = context_layer::ConversationBuffer::make();
    ctx.playback = kit::Channel<hud::AudioFrame>::bounded(200);
    ctx.indicator = indicator.handle();
    ctx.sidecar = panel.handle();
  }
  ~SessionDriver() override {
    if (done.valid()) {
      in.utterances->close();
      // A driver still backing off between opens ends at its next attempt.
      for (int i = 0; i < 100 && done.wait_for(50ms) != std::future_status::ready; ++i) clock->advance(5s);
      (void)done.get();
    }
    kit::run_sync(kit::background_writes().settle());
    tutorial_session::clear();
    kit::set_clock(nullptr);
  }

  // Runs the driver with the test's scripted agent, or with the agent the settings build.
  void start(bool scripted = true) {
    AgentFactory build;
    if (scripted) build = [agent = agent] { return std::shared_ptr<voice::VoiceAgent>(agent); };
    done = boost::asio::co_spawn(kit::runtime().task_executor(), run(ctx, in, std::move(build)),
                                 boost::asio::use_future);
  }
  // Closes `utterances` and returns the driver's result.
  kit::Result<void> finish() {
    in.utterances->close();
    if (done.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "the driver did not return";
      return kit::fail("hung");
    }
    return done.get();
  }
  // The `i`th session the agent handed out, once it has.
  std::shared_ptr<ScriptedSession> session(std::size_t i) {
    EXPECT_TRUE(eventually([&] { return agent->sessions().size() > i; })) << "no session " << i;
    auto all = agent->sessions();
    return i < all.size() ? all[i] : ScriptedSession::make();
  }
  void put(hud::UtteranceEvent e) { ASSERT_TRUE(in.utterances->offer(std::move(e))); }
  bool sent(const std::shared_ptr<ScriptedSession>& s, const std::string& op, std::size_t count = 1) {
    return eventually([&] {
      auto ops = s->ops();
      return static_cast<std::size_t>(std::count(ops.begin(), ops.end(), op)) >= count;
    });
  }
  bool shown(std::vector<int> numbers) {
    return eventually([&] { return indicator.numbers() == numbers; });
  }
  bool logged(std::string_view line) {
    return eventually([&] { return logs.contains(line); });
  }
  std::string daemon_log() { return testing::read_file(state_dir() / "logs" / "startup_error.log"); }
  // Runs the driver on real time against a local OpenAI realtime peer, for as long as the returned setting lives.
  std::unique_ptr<testing::ScopedEnv> run_on_openai(const testing::OpenAIRealtimePeer& peer) {
    kit::set_clock(nullptr);
    auto endpoint = std::make_unique<testing::ScopedEnv>("OPENAI_REALTIME_ENDPOINT", peer.endpoint().c_str());
    testing::write_settings(profile_dir.path(), "local-peer-key",
                            "[voice]\nkind = \"openai_realtime\"\n"
                            "[voice.openai_realtime]\napi_key = \"local-peer-key\"\n");
    ctx.settings = settings::load();
    start(false);
    return endpoint;
  }
  // Runs the driver on real time against a local Gemini live peer (for as long as the returned setting lives)
  // and asks it one spoken question.
  std::unique_ptr<testing::ScopedEnv> answer_on_gemini(const testing::GeminiLivePeer& peer) {
    kit::set_clock(nullptr);
    auto endpoint = std::make_unique<testing::ScopedEnv>("GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str());
    testing::write_settings(profile_dir.path());
    ctx.settings = settings::load();
    start(false);
    put(frame());
    put(end());
    return endpoint;
  }
  // Once the driver has handled every event the session sent so far: an error event marks the point.
  bool handled_everything(ScriptedSession& s) {
    const std::string marker = "marker " + std::to_string(++markers_);
    if (!s.push(voice::VoiceEvent::Error{1, voice::VoiceError::backend(marker)})) return false;
    return logged("ERROR ostrel::realtime: voice agent error: backend: " + marker);
  }
  int markers_ = 0;

  std::shared_ptr<kit::ManualClock> clock = std::make_shared<kit::ManualClock>();
  testing::IndicatorWindow indicator{*desktop};
  testing::SidecarWindow panel{*desktop};
  std::shared_ptr<ScriptedAgent> agent = ScriptedAgent::make();
  CogContext ctx;
  CogInputs in{kit::Channel<hud::UtteranceEvent>::bounded(256), kit::Channel<bool>::unbounded(),
               kit::Channel<SystemEventText>::unbounded()};
  log::Capture logs;
  std::future<kit::Result<void>> done;
};

TEST_F(SessionDriver, OpensBeforeAnySpeechAndClosesTheSessionWhenUtterancesEnd) {
  start();
  auto s = session(0);
  ASSERT_TRUE(logged("INFO ostrel::realtime: voice session open — tools=0, input_resample_24k_to_16k=false"));
  EXPECT_TRUE(REALTIME_CONNECTED.load());
  EXPECT_TRUE(s->ops().empty());

  auto result = finish();
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(s->ops(), Ops{"close"});
  EXPECT_FALSE(REALTIME_CONNECTED.load());
  EXPECT_EQ(agent->connects(), 1u);
}

TEST_F(SessionDriver, AnAgentThatCannotBeBuiltEndsTheDriverAtOnce) {
  auto settings = std::make_shared<settings::CoreSettings>();
  settings->voice.kind = "carrier_pigeon";
  ctx.settings = settings;
  put(frame());
  auto result = kit::run_sync(run(ctx, in));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message,
            "build voice agent: config: unknown voice.kind = \"carrier_pigeon\" — supported: \"openai_realtime\", "
            "\"gemini_live\"");
  EXPECT_EQ(in.utterances->size(), 1u);  // nothing was read
  EXPECT_FALSE(REALTIME_CONNECTED.load());
}

TEST_F(SessionDriver, SpokenTurnIsSentResampledThenCommittedWithItsContext) {
  agent = ScriptedAgent::make({900, true});
  ctx.layer->register_(std::make_shared<TurnNote>());
  start();
  auto s = session(0);
  ASSERT_TRUE(logged("voice session open — tools=0, input_resample_24k_to_16k=true"));

  put(frame({100, 200, 300, -2, -4, -6}));
  ASSERT_TRUE(sent(s, "audio"));
  EXPECT_TRUE(ctx.turn->busy());
  put(frame({7, 8, 9}));
  put(end());
  ASSERT_TRUE(sent(s, "end_audio_turn"));

  EXPECT_EQ(s->ops(), (Ops{"audio", "audio", "context", "end_audio_turn"}));
  // Six samples at 24 kHz become four at 16 kHz, each two bytes, low byte first.
  const std::vector<std::uint8_t> first{0x64, 0x00, 0xFA, 0x00, 0xFE, 0xFF, 0xFB, 0xFF};
  EXPECT_EQ(s->audio().at(0), first);
  const std::vector<std::int16_t> second{7, 8, 9};
  EXPECT_EQ(s->audio().at(1), voice::audio::to_le_bytes(voice::audio::resample_24k_to_16k(second)));
  const auto context = s->sent().at(2).text;
  EXPECT_EQ(context.rfind("Per-turn context:\n", 0), 0u) << context;
  EXPECT_NE(context.find("foreground: notepad.exe"), std::string::npos) << context;
  // The reply is now awaited.
  EXPECT_TRUE(shown({3}));
  EXPECT_TRUE(eventually([&] { return clock->has_sleeper(45s); }));
}

TEST_F(SessionDriver, FramesGoOutUnchangedAndATurnWithoutContextIsOnlyEnded) {
  start();
  auto s = session(0);
  put(end());  // an empty tap sends nothing
  put(frame({1, -1, 256}));
  put(end());
  ASSERT_TRUE(sent(s, "end_audio_turn"));
  EXPECT_EQ(s->ops(), (Ops{"audio", "end_audio_turn"}));
  EXPECT_EQ(s->audio().at(0), (std::vector<std::uint8_t>{1, 0, 0xFF, 0xFF, 0, 1}));
  EXPECT_TRUE(shown({0, 3}));
}

TEST_F(SessionDriver, AFailedSendEndsTheSessionAndTheNextOpensAtOnce) {
  struct Case {
    std::string failing;
    std::string warning;
    Ops first_session;
  };
  const std::vector<Case> cases{
      {"audio", "WARN ostrel::realtime: push_audio: transport: socket gone; reconnecting", {"audio", "close"}},
      {"context", "WARN ostrel::realtime: push_context: transport: socket gone; reconnecting",
       {"audio", "context", "close"}},
      {"end_audio_turn", "WARN ostrel::realtime: end_audio_turn: transport: socket gone; reconnecting",
       {"audio", "context", "end_audio_turn", "close"}},
  };
  ctx.layer->register_(std::make_shared<TurnNote>());
  start();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].failing);
    auto s = session(i);
    ASSERT_TRUE(eventually([&] { return REALTIME_CONNECTED.load(); }));
    clock->advance(5s);  // a session in use, not one dropped right after its open
    s->fail(cases[i].failing, VoiceError::transport("socket gone"));
    put(frame());
    put(end());
    ASSERT_TRUE(logged(cases[i].warning));
    auto next = session(i + 1);
    EXPECT_EQ(s->ops(), cases[i].first_session);
    EXPECT_TRUE(s->closed());
    EXPECT_TRUE(eventually([&] { return REALTIME_CONNECTED.load(); }));
    // The frame of the failed session is gone; the End that follows a failed frame is an empty tap.
    EXPECT_TRUE(next->ops().empty());
  }
}

TEST_F(SessionDriver, CancelInterruptsAndTracesTheCutTurnAsCutByTheKey) {
  start();
  auto s = session(0);
  put(frame());
  put(end());
  ASSERT_TRUE(sent(s, "end_audio_turn"));
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(45s); }));
  {
    std::lock_guard lock(ctx.turn->mu);
    ctx.turn->transcript = "open the downloads folder";
  }
  {
    std::lock_guard lock(ctx.barge_in->mu);
    ctx.barge_in->text = "open the";
  }
  put(cancel());
  ASSERT_TRUE(sent(s, "interrupt"));
  EXPECT_TRUE(eventually([&] { return ctx.turn->idle(); }));
  {
    std::lock_guard lock(ctx.barge_in->mu);
    EXPECT_TRUE(ctx.barge_in->text.empty());
  }
  // The cancel stopped the reply watchdog.
  EXPECT_TRUE(eventually([&] { return clock->sleepers() == 0; }));

  // A cancel with nothing said and nothing done writes no record.
  put(cancel());
  ASSERT_TRUE(sent(s, "interrupt", 2));
  kit::run_sync(kit::background_writes().settle());
  const auto trace = testing::read_file(state_dir() / "trace.jsonl");
  EXPECT_EQ(std::count(trace.begin(), trace.end(), '\n'), 1) << trace;
  EXPECT_NE(trace.find("\"cancel_reason\":\"cancel_key\""), std::string::npos) << trace;
  EXPECT_NE(trace.find("\"transcript\":\"open the downloads folder\""), std::string::npos) << trace;
  EXPECT_EQ(s->ops(), (Ops{"audio", "end_audio_turn", "interrupt", "interrupt"}));
  EXPECT_TRUE(shown({3, 0, 0}));
}

TEST_F(SessionDriver, GoAwayRotatesOnlyAtTheNextIdlePass) {
  start();
  auto s = session(0);
  put(frame());
  ASSERT_TRUE(sent(s, "audio"));
  ASSERT_TRUE(s->push(voice::VoiceEvent::GoAway{30}));
  ASSERT_TRUE(eventually([&] { return ctx.goaway_pending->load(); }));

  // Mid-turn the session stays: the next frame still goes to it.
  put(frame());
  ASSERT_TRUE(sent(s, "audio", 2));
  EXPECT_FALSE(s->closed());
  EXPECT_EQ(agent->connects(), 1u);

  // The turn ends; the next input handled leads into a pass that finds it idle.
  ctx.turn->reset();
  in.system_events->offer("the screen changed");  // no walkthrough: dropped, but it makes a pass
  auto next = session(1);
  EXPECT_TRUE(s->closed());
  EXPECT_TRUE(logged("INFO ostrel::realtime: rotating voice session (provider goAway)"));
  EXPECT_TRUE(eventually([&] { return !ctx.goaway_pending->load(); }));
  EXPECT_TRUE(next->ops().empty());
}

TEST_F(SessionDriver, SessionPastItsAgeLimitIsRotatedAtAnIdlePass) {
  agent = ScriptedAgent::make({120, false});  // rotated after 60 s
  start();
  auto s = session(0);
  put(frame());
  ASSERT_TRUE(sent(s, "audio"));  // the open is complete
  clock->advance(59'999ms);
  put(frame());
  ASSERT_TRUE(sent(s, "audio", 2));
  EXPECT_FALSE(s->closed());

  clock->advance(1ms);
  ctx.turn->reset();
  in.system_events->offer("the screen changed");  // no walkthrough: dropped, but it makes a pass
  session(1);
  EXPECT_TRUE(s->closed());
  EXPECT_TRUE(logged("INFO ostrel::realtime: rotating voice session (backstop limit)"));
}

TEST_F(SessionDriver, ThreeFailedOpensBackOffThenWaitOfflineForTheNextFrame) {
  agent->will_fail(VoiceError::transport("connection refused"));
  agent->will_fail(VoiceError::transport("connection refused"));
  agent->will_fail(VoiceError::backend("Quota exceeded for this project"));
  start();
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(1000ms); }));
  EXPECT_EQ(agent->connects(), 1u);
  clock->advance(999ms);
  EXPECT_EQ(agent->connects(), 1u);
  clock->advance(1ms);
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(2000ms); }));
  EXPECT_EQ(agent->connects(), 2u);
  clock->advance(2000ms);
  ASSERT_TRUE(logged("WARN ostrel::realtime: voice session open failed (attempt 3): open voice session: backend: "
                     "Quota exceeded for this project"));
  EXPECT_TRUE(logs.contains(
      "WARN ostrel::realtime: voice session open failed (attempt 1): open voice session: transport: connection "
      "refused"));
  ASSERT_TRUE(eventually([&] { return daemon_log().find("(attempt 3)") != std::string::npos; }));
  const auto daemon = daemon_log();
  EXPECT_NE(daemon.find("Z] ERROR voice session open (attempt 1): open voice session: transport: connection "
                        "refused\n"),
            std::string::npos)
      << daemon;
  EXPECT_NE(daemon.find("Z] ERROR voice session open (attempt 2): "), std::string::npos) << daemon;
  EXPECT_NE(daemon.find("Z] ERROR voice session open (attempt 3): open voice session: backend: Quota exceeded"),
            std::string::npos)
      << daemon;
  EXPECT_EQ(clock->sleepers(), 0u);  // no back-off after the third failure
  EXPECT_FALSE(REALTIME_CONNECTED.load());

  // Offline, a release or a cancel opens nothing; the next frame opens a session and goes out first.
  put(end());
  put(cancel());
  put(frame({4, 5}));
  auto s = session(0);
  ASSERT_TRUE(sent(s, "audio"));
  EXPECT_EQ(agent->connects(), 4u);
  EXPECT_EQ(s->audio().at(0), (std::vector<std::uint8_t>{4, 0, 5, 0}));
  EXPECT_TRUE(REALTIME_CONNECTED.load());
  EXPECT_TRUE(ctx.turn->busy());
  EXPECT_TRUE(shown({6, 0, 0, 1}));
  EXPECT_EQ(indicator.states().at(0), hud::HudState::error("Voice limit reached for now — it resets automatically."));
}

TEST_F(SessionDriver, SessionsEndedRightAfterTheirOpenCountAsFailedOpens) {
  for (int i = 0; i < 3; ++i) {
    auto refused = ScriptedSession::make();
    refused->end_events();
    agent->will_open(refused);
  }
  start();
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(1000ms); }));
  EXPECT_EQ(agent->connects(), 1u);
  EXPECT_TRUE(logs.contains(
      "WARN ostrel::realtime: voice session open failed (attempt 1): session ended 0 ms after it opened"));
  clock->advance(1000ms);
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(2000ms); }));
  EXPECT_EQ(agent->connects(), 2u);
  clock->advance(2000ms);
  ASSERT_TRUE(shown({6}));
  EXPECT_EQ(indicator.states().at(0), hud::HudState::error("Can't reach the voice service — check your internet; "
                                                           "Tamrivo will retry on your next press."));
  EXPECT_EQ(agent->connects(), 3u);
  EXPECT_EQ(clock->sleepers(), 0u);
  ASSERT_TRUE(eventually([&] { return daemon_log().find("(attempt 3)") != std::string::npos; }));
  EXPECT_NE(daemon_log().find("Z] ERROR voice session open (attempt 3): session ended 0 ms after it opened\n"),
            std::string::npos)
      << daemon_log();

  // The next press starts a new sequence; a session that served for a while is replaced at once.
  put(frame());
  auto served = session(3);
  ASSERT_TRUE(sent(served, "audio"));
  clock->advance(5s);
  served->end_events();
  auto next = session(4);
  EXPECT_TRUE(served->closed());
  EXPECT_EQ(agent->connects(), 5u);
  EXPECT_FALSE(logs.contains("(attempt 4)"));
  EXPECT_TRUE(shown({6, 1}));
}

TEST_F(SessionDriver, AGeminiServiceThatDropsEverySessionIsSetUpThreeTimesNotInALoop) {
  testing::GeminiLivePeer peer(dropping_every_session());
  testing::ScopedEnv endpoint("GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str());
  testing::write_settings(profile_dir.path());
  ctx.settings = settings::load();
  start(false);
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(1000ms); }));
  clock->advance(1000ms);
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(2000ms); }));
  clock->advance(2000ms);
  ASSERT_TRUE(shown({6}));
  EXPECT_EQ(peer.server().connection_count(), 3u);
  EXPECT_FALSE(REALTIME_CONNECTED.load());
  std::size_t open_lines = 0;
  for (const auto& l : logs.lines()) open_lines += l.find("voice session open —") != std::string::npos;
  EXPECT_EQ(open_lines, 3u);
}

// With the service down, a press held for two seconds (and its 200 frames) sets the session up three times, once
// its sequence has failed the rest of the press is dropped, and the next press makes a sequence of its own.
TEST_F(SessionDriver, OnePressWhileTheServiceIsDownIsOneRetrySequence) {
  testing::GeminiLivePeer peer(dropping_every_session());
  testing::ScopedEnv endpoint("GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str());
  testing::write_settings(profile_dir.path());
  ctx.settings = settings::load();
  // The push-to-talk gate feeds the driver, as in the daemon.
  auto keys = hotkeys::HotkeyChannel::unbounded();
  auto mic = kit::Channel<hud::AudioFrame>::bounded(100);
  kit::spawn(ptt::run_gate(keys, mic, in.utterances, nullptr));
  auto fail_sequence = [&](std::size_t connections) {
    ASSERT_TRUE(eventually([&] { return clock->has_sleeper(1000ms); }));
    clock->advance(1000ms);
    ASSERT_TRUE(eventually([&] { return clock->has_sleeper(2000ms); }));
    clock->advance(2000ms);
    ASSERT_TRUE(eventually([&] { return peer.server().connection_count() == connections; }));
  };
  auto press = [&](int frames) {
    ASSERT_TRUE(keys->offer(hotkeys::HotkeyEvent::PttDown));
    for (int i = 0; i < frames; ++i)
      ASSERT_TRUE(eventually([&] { return mic->offer(hud::AudioFrame{std::vector<std::int16_t>(240, 5)}); }));
    ASSERT_TRUE(eventually([&] { return mic->size() == 0; }));
    ASSERT_TRUE(keys->offer(hotkeys::HotkeyEvent::PttUp));
  };
  // The sequence has failed (its notice is up), and every frame and the release were served.
  std::size_t notices = 0;
  auto settled = [&] {
    ++notices;
    return eventually([&] {
      const auto n = std::ranges::count(indicator.numbers(), static_cast<int>(hud::HudState::Kind::Error));
      return static_cast<std::size_t>(n) == notices && in.utterances->size() == 0 && clock->sleepers() == 0;
    });
  };
  start(false);
  fail_sequence(3);  // at start
  ASSERT_TRUE(settled());

  press(200);
  fail_sequence(6);
  ASSERT_TRUE(settled());
  EXPECT_EQ(peer.server().connection_count(), 6u);

  press(40);
  fail_sequence(9);
  ASSERT_TRUE(settled());
  EXPECT_EQ(peer.server().connection_count(), 9u);
  std::size_t sequences = 0;
  for (const auto& l : logs.lines()) sequences += l.find("open failed (attempt 1)") != std::string::npos;
  EXPECT_EQ(sequences, 3u);
  keys->close();
}

// Reply audio of `n` samples, all of `value`.
voice::VoiceEvent reply_audio(std::size_t n, std::int16_t value, std::uint64_t turn = 1) {
  return voice::VoiceEvent::Audio{
      voice::make_bytes(voice::audio::to_le_bytes(std::vector<std::int16_t>(n, value))), turn};
}

// The speaker thread on the stand-in's engine, which moves only when the test steps it.
struct Speaker {
  Speaker(std::shared_ptr<kit::Channel<hud::AudioFrame>> chunks, platform::sim::SimAudio& engine)
      : engine(engine), chunks(chunks) {
    thread = std::thread([this, chunks] {
      audio::playback::thread_main(chunks, status);
      ended = true;
    });
  }
  // Without its channel the thread ends at its next event.
  ~Speaker() {
    chunks->close();
    const bool over = eventually([&] {
      engine.step(platform::AudioFlow::Render);
      return ended.load();
    });
    if (over) {
      thread.join();
    } else {
      ADD_FAILURE() << "the speaker thread did not end";
      thread.detach();
    }
  }
  bool running() {
    return eventually([&] { return status->latest() == audio::AudioDeviceStatus::running(); });
  }
  // Once a reply has started the stream and the thread waits on the engine.
  bool started() {
    constexpr auto kRender = platform::AudioFlow::Render;
    return eventually([&] { return engine.running(kRender); }) && engine.await_wait(kRender, engine.waits(kRender));
  }
  // Plays `periods` periods of 10 ms, ten at a time; a stream at rest stays so.
  bool play(int periods) {
    constexpr auto kRender = platform::AudioFlow::Render;
    for (int i = 0; i < periods; i += 10) {
      const std::size_t waits = engine.waits(kRender);
      engine.step(kRender, 10);
      if (!eventually([&] { return engine.waits(kRender) > waits || !engine.running(kRender); })) return false;
      if (engine.running(kRender) && !engine.await_wait(kRender, waits + 1)) return false;
    }
    return true;
  }
  std::vector<std::int16_t> heard_from(std::size_t at) {
    const auto all = engine.rendered();
    return {all.begin() + static_cast<std::ptrdiff_t>(std::min(at, all.size())), all.end()};
  }

  platform::sim::SimAudio& engine;
  std::shared_ptr<kit::Channel<hud::AudioFrame>> chunks;
  std::shared_ptr<audio::DeviceStatusWatch> status =
      audio::DeviceStatusWatch::make(audio::AudioDeviceStatus::starting());
  std::atomic<bool> ended{false};
  std::thread thread;
};

// A service answers faster than the speaker plays: a cancel one second into a six-second answer stops it at
// once, nothing more of it plays, its later tool call is not run, and the next answer plays whole.
TEST_F(SessionDriver, ACancelledAnswerStopsWholeAndTheNextPlaysWhole) {
  Speaker speaker(ctx.playback, *desktop->audio);
  ASSERT_TRUE(speaker.running());
  start();
  auto s = session(0);
  put(frame());
  put(end());
  ASSERT_TRUE(sent(s, "end_audio_turn"));
  ASSERT_TRUE(s->push(voice::VoiceEvent::UserTranscript{"tell me a story", 1, 1.0f, true}));
  for (int i = 0; i < 60; ++i) ASSERT_TRUE(s->push(reply_audio(2400, 1000)));
  ASSERT_TRUE(handled_everything(*s));
  ASSERT_TRUE(speaker.started());
  ASSERT_TRUE(speaker.play(100));
  const std::size_t played = speaker.engine.rendered().size();
  EXPECT_LT(played, 2u * 24000) << "about a second of the answer";

  put(cancel());
  ASSERT_TRUE(sent(s, "interrupt"));
  // The service goes on with the cut turn.
  ASSERT_TRUE(s->push(reply_audio(2400, 1000)));
  ASSERT_TRUE(s->push(voice::VoiceEvent::ToolCall{"c9", "notes_add", {{"text", "x"}}, 1}));
  ASSERT_TRUE(s->push(voice::VoiceEvent::TurnDone{"", "", 1, 1}));
  ASSERT_TRUE(sent(s, "decline_tool_call"));
  ASSERT_TRUE(handled_everything(*s));
  ASSERT_TRUE(speaker.play(100));
  ASSERT_TRUE(eventually([&] { return !speaker.engine.running(platform::AudioFlow::Render); }));
  EXPECT_EQ(speaker.engine.rendered().size(), played) << "nothing of the cut answer plays after the cancel";
  EXPECT_EQ(speaker.engine.resets(platform::AudioFlow::Render), 1u) << "what the device held is dropped too";
  const auto ops = s->ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "tool_result"), 0) << "the cut turn's call is not run";
  EXPECT_EQ(s->sent().back(), (ScriptedSession::Sent{"decline_tool_call", "c9"}));

  // The next answer plays whole.
  const std::size_t mark = speaker.engine.rendered().size();
  put(frame());
  put(end());
  ASSERT_TRUE(sent(s, "end_audio_turn", 2));
  ASSERT_TRUE(s->push(voice::VoiceEvent::UserTranscript{"and another", 2, 1.0f, true}));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(s->push(reply_audio(2400, static_cast<std::int16_t>(-100 * (i + 1)), 2)));
  ASSERT_TRUE(handled_everything(*s));
  ASSERT_TRUE(speaker.started());
  ASSERT_TRUE(speaker.play(150));
  // Behind the 100 ms lead-in of a stream that starts from rest, and before the silence of its tail.
  std::vector<std::int16_t> want(2400, 0);
  for (int i = 0; i < 5; ++i) want.insert(want.end(), 2400, static_cast<std::int16_t>(-100 * (i + 1)));
  auto heard = speaker.heard_from(mark);
  while (!heard.empty() && heard.back() == 0) heard.pop_back();
  EXPECT_EQ(heard, want) << "from its first sample, with nothing of the cut answer before it";
  EXPECT_TRUE(finish().has_value());
}

// A tool that works for 20 s of the injected clock unless its call is cut; one that asks the user first when
// risky.
class SlowTool : public tools::Tool {
 public:
  explicit SlowTool(std::string name, bool risky = false)
      : Tool(tools::ToolSpec{std::move(name), "works long", nlohmann::json::object(), risky}) {}
  std::optional<std::uint64_t> timeout_ms() const override { return 30000; }
  boost::asio::awaitable<tools::ToolResult> call(const nlohmann::json&, tools::ToolContext& ctx) override {
    cancel = ctx.cancel;
    started = true;
    try {
      co_await kit::sleep_ms(20000);
    } catch (...) {
      cut_short = true;
      throw;
    }
    finished = true;
    co_return tools::ToolOutput::success("parsed");
  }
  std::shared_ptr<std::atomic<bool>> cancel;  // written before `started`
  std::atomic<bool> started{false};
  std::atomic<bool> cut_short{false};
  std::atomic<bool> finished{false};
};

// Ctrl+Shift+F9 two seconds into a long tool call ends the call as its time limit would, at once: its work
// stops, nothing of it reaches the model, the answer is cut and the call stays in the cut turn's record. A
// call waiting on the user's Yes/No is stopped the same way: the box closes as No and the tool never runs.
TEST_F(SessionDriver, ACancelDuringAToolCallStopsTheCallAtOnce) {
  struct Case {
    const char* name;
    bool risky;
    const char* recorded;  // the call's error in the trace
  };
  const Case cases[] = {
      {"a parse running", false, "tool slow.parse stopped by the user after 2000ms"},
      {"a box waiting for the user", true, "slow.delete cancelled — not confirmed by the user."},
  };
  auto parse = std::make_shared<SlowTool>("slow.parse");
  auto remove = std::make_shared<SlowTool>("slow.delete", true);
  tools::register_(*ctx.registry, parse);
  tools::register_(*ctx.registry, remove);
  start();
  auto s = session(0);
  std::uint64_t turn = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto& tool = c.risky ? *remove : *parse;
    const std::string id = "c" + std::to_string(++turn);
    put(frame());
    put(end());
    ASSERT_TRUE(sent(s, "end_audio_turn", turn));
    desktop->dialogs->set_held(c.risky);
    nlohmann::json args = c.risky ? nlohmann::json{{"confirmed", true}} : nlohmann::json::object();
    ASSERT_TRUE(s->push(voice::VoiceEvent::UserTranscript{"read the report", turn, 1.0f, true}));
    ASSERT_TRUE(s->push(voice::VoiceEvent::ToolCall{id, c.risky ? "slow_delete" : "slow_parse", args, turn}));
    ASSERT_TRUE(eventually([&] { return c.risky ? desktop->dialogs->up() == 1 : tool.started.load(); }));
    clock->advance(2s);
    put(cancel());
    ASSERT_TRUE(sent(s, "interrupt", turn)) << "the cancel is served while the call would still run";
    if (c.risky) {
      EXPECT_EQ(desktop->dialogs->up(), 0u);
      EXPECT_FALSE(tool.started.load());
    } else {
      EXPECT_TRUE(tool.cut_short.load()) << "the call's work stops";
      EXPECT_TRUE(tool.cancel->load()) << "work handed elsewhere is told";
    }
    clock->advance(20s);
    ASSERT_TRUE(handled_everything(*s));
    EXPECT_FALSE(tool.finished.load());
    const auto ops = s->ops();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "tool_result"), 0) << "nothing of the call reaches the model";
    const auto sent_ops = s->sent();
    const auto declined = std::find(sent_ops.begin(), sent_ops.end(), ScriptedSession::Sent{"decline_tool_call", id});
    ASSERT_NE(declined, sent_ops.end()) << "the call is answered as cancelled where the service waits for it";
    kit::run_sync(kit::background_writes().settle());
    std::istringstream trace(testing::read_file(state_dir() / "trace.jsonl"));
    std::string last;
    for (std::string l; std::getline(trace, l);) last = l;
    ASSERT_FALSE(last.empty());
    const auto record = nlohmann::json::parse(last);
    EXPECT_EQ(record["cancel_reason"], "cancel_key");
    ASSERT_EQ(record["function_calls"].size(), 1u);
    EXPECT_EQ(record["function_calls"][0]["result"]["error"], c.recorded);
  }
  desktop->dialogs->set_held(false);
  EXPECT_TRUE(finish().has_value());
}

// While a tool runs, the driver keeps taking the push-to-talk items: a long press made meanwhile loses none
// of its sound (the gate never waits on a full queue); its audio goes out as it comes, in order, so that the
// service hears it, and its release is served once the call has answered, as over a playing answer.
TEST_F(SessionDriver, APressWhileAToolRunsKeepsAllItsAudio) {
  auto parse = std::make_shared<SlowTool>("slow.parse");
  tools::register_(*ctx.registry, parse);
  start();
  auto s = session(0);
  put(frame());
  put(end());
  ASSERT_TRUE(sent(s, "end_audio_turn"));
  ASSERT_TRUE(s->push(voice::VoiceEvent::ToolCall{"c1", "slow_parse", nlohmann::json::object(), 1}));
  // The parser is asleep on the clock, so the clock's move below ends it.
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(20s); }));
  constexpr int kFrames = 600;  // more than the queue holds
  for (int i = 0; i < kFrames; ++i)
    ASSERT_TRUE(eventually([&] { return in.utterances->offer(frame({static_cast<std::int16_t>(i)})); }))
        << "frame " << i << " finds no room";
  ASSERT_TRUE(eventually([&] { return in.utterances->offer(end()); }));
  ASSERT_TRUE(eventually([&] { return s->audio().size() == kFrames + 1u; })) << "the press is heard meanwhile";
  const auto meanwhile = s->ops();
  EXPECT_EQ(std::count(meanwhile.begin(), meanwhile.end(), "end_audio_turn"), 1) << "its release waits for the call";
  clock->advance(20s);
  ASSERT_TRUE(sent(s, "end_audio_turn", 2));
  const auto ops = s->ops();
  const auto answered = std::find(ops.begin(), ops.end(), "tool_result");
  ASSERT_NE(answered, ops.end());
  EXPECT_EQ(std::find(answered, ops.end(), "end_audio_turn") - answered, 1) << "the release after the call's result";
  const auto audio = s->audio();
  ASSERT_EQ(audio.size(), kFrames + 1u);
  for (int i = 0; i < kFrames; ++i)
    EXPECT_EQ(audio[i + 1], voice::audio::to_le_bytes(std::vector<std::int16_t>{static_cast<std::int16_t>(i)}))
        << "frame " << i;
  EXPECT_TRUE(parse->finished.load());
  EXPECT_TRUE(finish().has_value());
}

// However a turn ends (a cancel, a spoken stop, the service's interruption, with or without a tool call), it
// is recorded once: one trace line, one conversation-log entry, and nothing of it plays after its end.
TEST_F(SessionDriver, ACutTurnIsRecordedOnce) {
  using voice::VoiceEvent;
  struct Case {
    const char* name;
    std::string heard;
    std::function<void(ScriptedSession&)> before;  // the answer up to its end
    bool cancel;                                   // Ctrl+Shift+F9 ends it; else `before` does
    std::vector<VoiceEvent> after;                 // what the service still sends of it
    std::size_t calls;
    const char* reason;                            // what its record says cut it
  };
  // Each case is the next turn of one session, and its events carry that turn.
  auto call = [](const char* id, std::uint64_t turn) {
    return VoiceEvent::ToolCall{id, "sys_status", nlohmann::json::object(), turn};
  };
  const std::vector<Case> cases{
      {"a cancel after a tool call", "open the report",
       [&](ScriptedSession& s) { ASSERT_TRUE(s.push(call("c1", 1))); },
       true, {call("c2", 1), VoiceEvent::Interrupted{"", 1}, VoiceEvent::TurnDone{"open the report", "", 2, 1}}, 1,
       "cancel_key"},
      {"a cancel without a tool call", "what time is it",
       [&](ScriptedSession& s) { ASSERT_TRUE(s.push(reply_audio(480, 9, 2))); },
       true, {reply_audio(480, 9, 2), VoiceEvent::Interrupted{"", 2}}, 0, "cancel_key"},
      {"the service's interruption after a tool call", "play some music",
       [&](ScriptedSession& s) {
         ASSERT_TRUE(s.push(call("c3", 3)));
         ASSERT_TRUE(s.push(VoiceEvent::Interrupted{"", 3}));
       },
       false,
       {VoiceEvent::AssistantTranscript{"more", 3}, reply_audio(480, 9, 3),
        VoiceEvent::TurnDone{"play some music", "more", 1, 3}},
       1, "barge_in"},
      {"a spoken stop while the answer plays", "open the door",
       [&](ScriptedSession& s) {
         ASSERT_TRUE(s.push(VoiceEvent::UserTranscript{"open the door", 4, 1.0f, true}));
         ASSERT_TRUE(s.push(reply_audio(480, 9, 4)));
         ASSERT_TRUE(s.push(VoiceEvent::UserTranscript{"stop", 4, 0.0f, false}));
       },
       false, {reply_audio(480, 9, 4), VoiceEvent::Interrupted{"", 4}, VoiceEvent::TurnDone{"stop", "", 0, 4}}, 0,
       "spoken_stop"},
  };
  auto trace_lines = [&] {
    kit::run_sync(kit::background_writes().settle());
    std::vector<nlohmann::json> lines;
    std::istringstream in(testing::read_file(state_dir() / "trace.jsonl"));
    for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
    return lines;
  };
  start();
  auto s = session(0);
  std::size_t turns = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(frame());
    put(end());
    ASSERT_TRUE(sent(s, "end_audio_turn", ++turns));
    ASSERT_TRUE(s->push(VoiceEvent::UserTranscript{c.heard, turns, 0.0f, false}));
    c.before(*s);
    if (c.cancel) put(cancel());  // the session's events are served first
    ASSERT_TRUE(eventually([&] { return trace_lines().size() == turns; }));
    for (const auto& e : c.after) ASSERT_TRUE(s->push(e));
    ASSERT_TRUE(handled_everything(*s));

    const auto lines = trace_lines();
    ASSERT_EQ(lines.size(), turns);
    EXPECT_EQ(lines.back()["cancel_reason"], c.reason);
    EXPECT_EQ(lines.back()["transcript"], c.heard);
    EXPECT_EQ(lines.back()["function_calls"].size(), c.calls);
    const auto convo = testing::read_file(state_dir() / "logs" / "conversation.log");
    std::size_t entries = 0;
    for (auto at = convo.find(": " + c.heard + "\n"); at != std::string::npos; at = convo.find(": " + c.heard + "\n", at + 1))
      ++entries;
    EXPECT_EQ(entries, 1u) << convo;
    // The end flushed the speaker's queue; nothing came after it.
    while (auto chunk = ctx.playback->try_recv()) EXPECT_TRUE(chunk->flush);
  }
}

TEST_F(SessionDriver, CancelledGeminiAnswerStopsAndIsTracedOnce) {
  kit::set_clock(nullptr);  // real sockets on real time
  namespace gl = testing::gemini_live;
  using Trigger = testing::GeminiLivePeer::Trigger;
  testing::GeminiLivePeer peer;
  peer.script({{Trigger::Audio, {gl::input_transcription("open the report")}},
               {Trigger::ActivityEnd, {gl::tool_call({{"c1", "notes_add", {{"text", "x"}}}})}},
               {Trigger::ToolResponse, {gl::model_audio({1, 0}), gl::output_transcription("Opening")}}});
  testing::ScopedEnv endpoint("GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str());
  testing::write_settings(profile_dir.path());
  ctx.settings = settings::load();
  auto trace_lines = [&] {
    kit::run_sync(kit::background_writes().settle());
    const auto trace = testing::read_file(state_dir() / "trace.jsonl");
    return std::count(trace.begin(), trace.end(), '\n');
  };
  start(false);
  put(frame());
  put(end());
  ASSERT_TRUE(eventually([&] { return ctx.playback->size() == 1; }));

  put(cancel());
  ASSERT_TRUE(eventually([&] { return trace_lines() == 1; }));
  // The service was not told and goes on with the answer.
  peer.send(gl::model_audio({2, 0}));
  peer.send(gl::output_transcription(" it now"));
  peer.send(gl::turn_complete());
  peer.send(gl::go_away("50s"));  // the session is rotated once all of the above was handled
  ASSERT_TRUE(logged("INFO ostrel::realtime: rotating voice session (provider goAway)"));

  EXPECT_EQ(ctx.playback->size(), 1u) << "the rest of the answer is not played";
  EXPECT_EQ(trace_lines(), 1);
  const auto trace = testing::read_file(state_dir() / "trace.jsonl");
  EXPECT_NE(trace.find("\"cancel_reason\":\"cancel_key\""), std::string::npos) << trace;
  EXPECT_TRUE(ctx.turn->idle());
  EXPECT_TRUE(finish().has_value());
}

// The trace's lines so far, once its writes have settled.
std::vector<nlohmann::json> settled_trace(const std::filesystem::path& state) {
  kit::run_sync(kit::background_writes().settle());
  std::vector<nlohmann::json> lines;
  std::istringstream in(testing::read_file(state / "trace.jsonl"));
  for (std::string l; std::getline(in, l);) lines.push_back(nlohmann::json::parse(l));
  return lines;
}

// The settled trace's records by transcript. Turns recorded close together (a cut turn and the one that cut it)
// may land in either order; a transcript recorded twice leaves fewer entries than records.
std::map<std::string, nlohmann::json> traced_turns(const std::filesystem::path& state) {
  std::map<std::string, nlohmann::json> turns;
  for (auto& record : settled_trace(state)) turns.emplace(record.value("transcript", ""), std::move(record));
  return turns;
}

// Samples the speaker was handed after its last flush.
std::vector<std::int16_t> played_after_flush(kit::Channel<hud::AudioFrame>& playback) {
  std::vector<std::int16_t> after;
  while (auto chunk = playback.try_recv()) {
    if (chunk->flush) after.clear();
    after.insert(after.end(), chunk->samples.begin(), chunk->samples.end());
  }
  return after;
}

// "Stop" said in a press of its own over a playing Gemini answer cuts it: nothing more of it plays, its later
// tool call is not run, the turn is recorded once without the stop word, and the next press is heard anew.
TEST_F(SessionDriver, ASpokenStopOverAPlayingGeminiAnswerCutsIt) {
  namespace gl = testing::gemini_live;
  using Trigger = testing::GeminiLivePeer::Trigger;
  testing::GeminiLivePeer peer;
  peer.script({{Trigger::Audio, {gl::input_transcription("tell me a long story please")}},
               {Trigger::ActivityEnd, {gl::model_audio({1, 0}), gl::output_transcription("Once upon a time")}},
               {Trigger::Audio, {gl::input_transcription("Stop")}},
               // The service was not told and goes on with the answer once the press has ended.
               {Trigger::ActivityEnd,
                {gl::model_audio({2, 0}), gl::tool_call({{"c1", "notes_add", {{"text", "x"}}}}), gl::turn_complete()}},
               {Trigger::Audio, {gl::input_transcription("St"), gl::input_transcription("op.")}}});
  auto endpoint = answer_on_gemini(peer);
  ASSERT_TRUE(eventually([&] { return ctx.playback->size() == 1; })) << "the first answer plays";

  put(frame());
  ASSERT_TRUE(logged("WARN ostrel::realtime: barge-in detected — interrupting in-flight response"));
  put(end());
  const auto declined = R"({"toolResponse":{"functionResponses":[{"id":"c1","name":"notes_add","response":{"result":{"error":"cancelled: the user stopped this answer","ok":false}}}]}})";
  ASSERT_TRUE(eventually([&] {
    const auto sent = peer.client_messages();
    return std::find(sent.begin(), sent.end(), declined) != sent.end();
  }));

  // The next press says it again, in two pieces.
  logs.clear();
  put(frame());
  ASSERT_TRUE(logged("WARN ostrel::realtime: barge-in detected — interrupting in-flight response"));
  put(end());

  const auto lines = settled_trace(state_dir());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["cancel_reason"], "spoken_stop");
  EXPECT_EQ(lines[0]["transcript"], "tell me a long story please");
  EXPECT_EQ(played_after_flush(*ctx.playback), std::vector<std::int16_t>{}) << "nothing of the cut answer plays";
  for (const auto& m : peer.client_messages())
    EXPECT_EQ(m.find("toolResponse") == std::string::npos || m == declined, true) << "the cut call is not run: " << m;
  EXPECT_TRUE(finish().has_value());
}

// A word said over a Gemini answer in a press shorter than the gate's hold goes out in one burst; the service's
// interruption of the old answer comes after it. It cuts the old answer; the new one plays whole and is recorded.
TEST_F(SessionDriver, ALateGeminiInterruptionCutsTheOldAnswerNotTheNewOne) {
  namespace gl = testing::gemini_live;
  using Trigger = testing::GeminiLivePeer::Trigger;
  testing::GeminiLivePeer peer;
  peer.script({{Trigger::Audio, {gl::input_transcription("tell me a long story please")}},
               {Trigger::ActivityEnd, {gl::model_audio({1, 0}), gl::output_transcription("Once upon a time")}},
               {Trigger::ActivityEnd,
                {gl::interrupted(), gl::input_transcription("next"), gl::model_audio({3, 0}),
                 gl::tool_call({{"c1", "notes_add", {{"text", "x"}}}})}},
               {Trigger::ToolResponse, {gl::output_transcription("Here is the next one"), gl::turn_complete()}}});
  auto endpoint = answer_on_gemini(peer);
  ASSERT_TRUE(eventually([&] { return ctx.playback->size() == 1; })) << "the first answer plays";
  put(frame());
  put(end());
  ASSERT_TRUE(eventually([&] { return settled_trace(state_dir()).size() == 2; }));

  auto turns = traced_turns(state_dir());
  ASSERT_EQ(turns.size(), 2u);
  const auto& cut = turns["tell me a long story please"];
  const auto& next = turns["next"];
  EXPECT_EQ(cut.value("cancel_reason", ""), "barge_in") << cut;
  EXPECT_FALSE(next.contains("cancel_reason")) << next;
  EXPECT_EQ(next.value("function_calls", nlohmann::json::array()).size(), 1u) << "the new answer's call was run";
  EXPECT_EQ(played_after_flush(*ctx.playback), std::vector<std::int16_t>{3}) << "the new answer plays whole";
  EXPECT_TRUE(finish().has_value());
}

// The old answer's interruption comes late, in an order the service may send it around the new utterance's
// transcription, with or without the old answer's own turnComplete after it: the old turn is recorded cut, the
// new one whole with its own words and reply.
class LateGeminiInterruption : public SessionDriver {
 protected:
  void after_the_word(std::vector<nlohmann::json> late) {
    namespace gl = testing::gemini_live;
    using Trigger = testing::GeminiLivePeer::Trigger;
    testing::GeminiLivePeer peer;
    for (auto m : {gl::model_audio({3, 0}), gl::output_transcription("Here it is"), gl::turn_complete()})
      late.push_back(m);
    peer.script({{Trigger::Audio, {gl::input_transcription("tell me a long story please")}},
                 {Trigger::ActivityEnd, {gl::model_audio({1, 0}), gl::output_transcription("Once upon a time")}},
                 {Trigger::ActivityEnd, late}});
    auto endpoint = answer_on_gemini(peer);
    ASSERT_TRUE(eventually([&] { return ctx.playback->size() == 1; })) << "the first answer plays";
    put(frame());
    put(end());
    ASSERT_TRUE(eventually([&] { return settled_trace(state_dir()).size() == 2; }));
    const auto lines = settled_trace(state_dir());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0]["transcript"], "tell me a long story please");
    EXPECT_EQ(lines[0]["cancel_reason"], "barge_in");
    EXPECT_EQ(lines[1]["transcript"], "next");
    EXPECT_EQ(lines[1]["final_speak"], "Here it is");
    EXPECT_EQ(played_after_flush(*ctx.playback), std::vector<std::int16_t>{3}) << "the new answer plays whole";
    EXPECT_TRUE(finish().has_value());
  }
};

TEST_F(LateGeminiInterruption, AfterTheNewWordsThenTheOldEnd) {
  namespace gl = testing::gemini_live;
  after_the_word({gl::input_transcription("next"), gl::interrupted(), gl::turn_complete()});
}
TEST_F(LateGeminiInterruption, BeforeTheNewWordsThenTheOldEnd) {
  namespace gl = testing::gemini_live;
  after_the_word({gl::interrupted(), gl::input_transcription("next"), gl::turn_complete()});
}
TEST_F(LateGeminiInterruption, AfterTheNewWordsWithoutTheOldEnd) {
  namespace gl = testing::gemini_live;
  after_the_word({gl::input_transcription("next"), gl::interrupted()});
}

// The connection is cut in the middle of an answer (no Close frame): the turn is recorded as cut by it; the next
// question, on a new session, is recorded apart: neither its reply nor its words are glued to the cut turn's.
TEST_F(SessionDriver, AGeminiConnectionCutMidAnswerKeepsEachTurnsWordsApart) {
  namespace gl = testing::gemini_live;
  testing::GeminiLivePeer peer;
  auto endpoint = answer_on_gemini(peer);
  peer.wait_client_message(3);  // setup, activityStart, audio, activityEnd
  peer.send(gl::input_transcription("tell me a story"));
  peer.send(gl::model_audio({1, 0}));
  peer.send(gl::output_transcription("a sto"));
  ASSERT_TRUE(eventually([&] { return ctx.playback->size() == 1; })) << "the answer plays";
  peer.connection(0)->drop();
  ASSERT_TRUE(logged("WARN ostrel::realtime: voice agent event channel closed; reconnecting"));
  put(frame());
  put(end());
  peer.wait_client_message(3, 1);
  peer.send(gl::input_transcription("second question"));
  peer.send(gl::output_transcription("second answer."));
  peer.send(gl::turn_complete());
  ASSERT_TRUE(eventually([&] { return settled_trace(state_dir()).size() == 2; }));
  const auto lines = settled_trace(state_dir());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["transcript"], "tell me a story");
  EXPECT_EQ(lines[0]["stopped"], "cancelled") << "an answer the connection cut did not end";
  EXPECT_EQ(lines[0]["cancel_reason"], "disconnected");
  EXPECT_EQ(lines[1]["transcript"], "second question");
  EXPECT_EQ(lines[1]["final_speak"], "second answer.");
  EXPECT_TRUE(finish().has_value());
}

// Transcription runs beside the response: a question's words may come after its answer has ended, and a question
// said over a running answer has words of its own. Each turn is recorded once with its own words and reply.
TEST_F(SessionDriver, OpenAITurnsKeepTheirOwnWordsWhateverTheOrderOfTranscripts) {
  namespace oai = testing::openai_realtime;
  testing::OpenAIRealtimePeer peer;
  peer.script({{"response.create", {oai::response_created(), oai::transcript_delta("One."), oai::response_done(),
                                    oai::input_transcript_completed("first question")}},
               {"response.create", {oai::response_created(), oai::transcript_delta("Once upon a time"),
                                    oai::audio_delta({1, 0})}},
               // The question over the answer: the cut answer ends, the old words come late, the new answer runs.
               {"response.cancel",
                {oai::response_done("cancelled"), oai::input_transcript_completed("tell me a story", "item_2")}},
               {"response.create", {oai::input_transcript_completed("what time is it"), oai::response_created(),
                                    oai::transcript_delta("Noon."), oai::response_done()}}});
  auto endpoint = run_on_openai(peer);
  put(frame());
  put(end());
  ASSERT_TRUE(eventually([&] { return settled_trace(state_dir()).size() == 1; }));
  put(frame());
  put(end());
  ASSERT_TRUE(eventually([&] { return ctx.playback->size() > 0; })) << "the story plays";
  put(frame());
  put(end());
  ASSERT_TRUE(eventually([&] { return settled_trace(state_dir()).size() == 3; }));
  const auto lines = settled_trace(state_dir());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["transcript"], "first question");
  EXPECT_EQ(lines[0]["final_speak"], "One.");
  EXPECT_EQ(lines[1]["transcript"], "tell me a story");
  EXPECT_EQ(lines[1]["cancel_reason"], "barge_in");
  EXPECT_EQ(lines[2]["transcript"], "what time is it");
  EXPECT_EQ(lines[2]["final_speak"], "Noon.");
  EXPECT_FALSE(logs.contains("voice agent error")) << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(finish().has_value());
}

// A question over a running OpenAI answer: the service, which refuses a second active response, sees that
// answer cancelled and the new one asked for after its end. Every turn is recorded once, the cut one as such.
TEST_F(SessionDriver, AQuestionOverARunningOpenAIAnswerLosesNoTurn) {
  namespace oai = testing::openai_realtime;
  testing::OpenAIRealtimePeer peer;
  peer.script({{"input_audio_buffer.commit", {oai::input_transcript_completed("tell me a story")}},
               {"response.create", {oai::response_created(), oai::transcript_delta("Once upon a time"),
                                    oai::audio_delta({1, 0})}},
               {"input_audio_buffer.commit", {}},
               {"response.cancel", {oai::response_done("cancelled"), oai::input_transcript_completed("what time is it")}},
               {"response.create", {oai::response_created(), oai::transcript_delta("Noon."), oai::response_done()}},
               {"input_audio_buffer.commit", {oai::input_transcript_completed("thanks")}},
               {"response.create",
                {oai::response_created(), oai::transcript_delta("You're welcome."), oai::response_done()}}});
  auto endpoint = run_on_openai(peer);
  put(frame());
  put(end());
  ASSERT_TRUE(eventually([&] { return ctx.playback->size() == 1; })) << "the first answer plays";
  for (std::size_t turn : {2u, 3u}) {
    put(frame());
    put(end());
    ASSERT_TRUE(eventually([&] { return settled_trace(state_dir()).size() == turn; })) << turn;
  }

  auto turns = traced_turns(state_dir());
  ASSERT_EQ(turns.size(), 3u);
  EXPECT_EQ(turns["tell me a story"].value("cancel_reason", ""), "barge_in") << turns["tell me a story"];
  for (const char* said : {"what time is it", "thanks"}) EXPECT_FALSE(turns[said].contains("cancel_reason")) << said;
  EXPECT_FALSE(logs.contains("voice agent error")) << ::testing::PrintToString(logs.lines());
  const auto convo = testing::read_file(state_dir() / "logs" / "conversation.log");
  for (const char* said : {": tell me a story\n", ": what time is it\n", ": thanks\n", ": Noon.\n"}) {
    std::size_t entries = 0;
    for (auto at = convo.find(said); at != std::string::npos; at = convo.find(said, at + 1)) ++entries;
    EXPECT_EQ(entries, 1u) << said << convo;
  }
  EXPECT_TRUE(finish().has_value());
}

TEST_F(SessionDriver, InputsQueuedWhileOpeningAreServedUtterancesBeforeResets) {
  agent->will_fail(VoiceError::transport("connection refused"));
  auto first = ScriptedSession::make();
  ASSERT_TRUE(first->push(voice::VoiceEvent::SpeechStarted{0}));
  agent->will_open(first);
  start();
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(1000ms); }));
  // Nothing is read while the driver backs off; all of these wait for the open.
  in.reset_requests->offer(true);
  put(frame());
  clock->advance(1000ms);
  auto second = session(1);
  ASSERT_TRUE(eventually([&] { return first->closed(); }));
  EXPECT_EQ(first->ops(), (Ops{"audio", "close"}));
  EXPECT_TRUE(second->ops().empty());
}

TEST_F(SessionDriver, ThirdFailureNoticeIsPickedByWordsOfTheError) {
  const std::string limit = "Voice limit reached for now — it resets automatically.";
  const std::string sign_in = "Sign-in problem — open the Tamrivo app and sign in.";
  const std::string offline =
      "Can't reach the voice service — check your internet; Tamrivo will retry on your next press.";
  const std::vector<std::pair<std::string, std::string>> cases{
      {"open voice session: backend: quota exceeded", limit},
      {"open voice session: backend: 401 rate LIMIT", limit},  // the first row wins; case is ignored
      {"open voice session: backend: Unlimited plans only", limit},
      {"open voice session: backend: monthly budget spent", limit},
      {"open voice session: transport: HTTP 401", sign_in},
      {"open voice session: backend: UNAUTHORIZED", sign_in},
      {"open voice session: config: API key is empty", sign_in},
      {"open voice session: config: apikey rejected", sign_in},
      {"open voice session: config: missing key", sign_in},
      {"open voice session: transport: connection refused", offline},
      {"", offline},
  };
  for (const auto& [error, notice] : cases) EXPECT_EQ(open_failure_notice(error), notice) << error;
}

TEST_F(SessionDriver, RotationAgeIsAMinuteShortOfTheLimitAndNeverBelowAMinute) {
  const std::vector<std::pair<std::optional<std::uint64_t>, std::optional<std::uint64_t>>> cases{
      {900, 840}, {121, 61}, {120, 60}, {90, 60}, {59, 60}, {0, 60}, {std::nullopt, std::nullopt}};
  for (const auto& [limit, age] : cases) EXPECT_EQ(rotate_after_secs(limit), age) << limit.value_or(-1);
}

TEST_F(SessionDriver, WatchdogReplacesASessionThatStaysSilentAfterACommit) {
  start();
  auto s = session(0);
  put(frame());
  put(end());
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(45s); }));

  // Any event stops the watchdog.
  clock->advance(10s);
  ASSERT_TRUE(s->push(voice::VoiceEvent::SpeechStarted{1}));
  ASSERT_TRUE(eventually([&] { return clock->sleepers() == 0; }));

  // A frame in between does not restart it: it still runs from the commit.
  put(end());
  put(frame());
  put(end());
  ASSERT_TRUE(sent(s, "end_audio_turn", 2));
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(45s); }));
  clock->advance(20s);
  put(frame());
  ASSERT_TRUE(sent(s, "audio", 3));
  ASSERT_TRUE(eventually([&] { return clock->has_sleeper(25s); }));
  clock->advance(24'999ms);
  EXPECT_FALSE(s->closed());
  clock->advance(1ms);
  auto next = session(1);
  EXPECT_TRUE(s->closed());
  EXPECT_TRUE(logged(
      "WARN ostrel::realtime: no response 45s after committing the turn — assuming zombie session; reconnecting"));
  EXPECT_EQ(s->ops().back(), "close");
  EXPECT_TRUE(next->ops().empty());
  EXPECT_TRUE(shown({3, 0, 3, 0}));
}

TEST_F(SessionDriver, ResetKeepsTheOldSessionWhenNoNewOneOpensAndClearsEverythingWhenOneDoes) {
  start();
  auto s = session(0);
  ASSERT_TRUE(logged("voice session open"));
  context_layer::conversation::push(*ctx.conversation, context_layer::Speaker::User, "hello");
  begin_walkthrough();
  {
    std::lock_guard lock(ctx.turn->mu);
    ctx.turn->transcript = "hello";
  }

  agent->will_fail(VoiceError::backend("busy"));
  in.reset_requests->offer(true);
  ASSERT_TRUE(logged("WARN ostrel::realtime: session reset failed to open new session: open voice session: "
                     "backend: busy; keeping old session"));
  put(frame());
  ASSERT_TRUE(sent(s, "audio"));
  EXPECT_FALSE(s->closed());
  EXPECT_EQ(ctx.conversation->last(16).size(), 1u);
  EXPECT_TRUE(tutorial_session::snapshot().has_value());
  EXPECT_TRUE(indicator.numbers().empty());

  in.reset_requests->offer(true);
  auto fresh = session(1);
  ASSERT_TRUE(eventually([&] { return s->closed(); }));
  EXPECT_TRUE(eventually([&] { return ctx.turn->idle(); }));
  EXPECT_TRUE(eventually([&] { return !tutorial_session::snapshot().has_value(); }));
  EXPECT_TRUE(ctx.conversation->last(16).empty());
  EXPECT_TRUE(REALTIME_CONNECTED.load());
  put(frame());
  ASSERT_TRUE(sent(fresh, "audio"));
  EXPECT_EQ(s->ops(), (Ops{"audio", "close"}));
  EXPECT_TRUE(shown({0}));
  EXPECT_EQ(panel.indices(), (std::vector<std::size_t>{9}));
  // A reset opens without the open line.
  std::size_t open_lines = 0;
  for (const auto& l : logs.lines()) open_lines += l.find("voice session open —") != std::string::npos;
  EXPECT_EQ(open_lines, 1u);
}

class SessionDriverIdle : public SessionDriver {
 protected:
  // Lets the session die after `idle` without activity, so that the driver waits offline, then speaks.
  std::shared_ptr<ScriptedSession> speak_after(std::chrono::milliseconds idle) {
    start();
    auto s = session(0);
    // The session's age starts when the driver takes it in, not when the agent hands it out.
    EXPECT_TRUE(eventually([] { return REALTIME_CONNECTED.load(); }));
    context_layer::conversation::push(*ctx.conversation, context_layer::Speaker::User, "earlier words");
    begin_walkthrough();
    clock->advance(idle);
    s->end_events();
    EXPECT_TRUE(logged("WARN ostrel::realtime: voice agent event channel closed; reconnecting"));
    EXPECT_TRUE(eventually([&] { return s->closed(); }));
    EXPECT_FALSE(REALTIME_CONNECTED.load());
    EXPECT_EQ(agent->connects(), 1u);  // offline: nothing opens until the user speaks
    put(frame());
    auto next = session(1);
    EXPECT_TRUE(sent(next, "audio"));
    return next;
  }
};

TEST_F(SessionDriverIdle, SpeakingAfterFifteenIdleMinutesStartsAFreshContext) {
  speak_after(900s);
  EXPECT_TRUE(shown({0, 1}));
  EXPECT_EQ(panel.indices(), (std::vector<std::size_t>{9}));
  EXPECT_TRUE(ctx.conversation->last(16).empty());
  EXPECT_FALSE(tutorial_session::snapshot().has_value());
  const auto lines = logs.lines();
  auto idle = std::find(lines.begin(), lines.end(),
                        "INFO ostrel::realtime: idle 900s — starting a fresh context for the new activity");
  ASSERT_NE(idle, lines.end());
  EXPECT_NE(std::find_if(idle, lines.end(), [](const std::string& l) { return l.find("voice session open —") !=
                                                                              std::string::npos; }),
            lines.end());
}

TEST_F(SessionDriverIdle, SpeakingAfterAShorterPauseKeepsTheConversation) {
  speak_after(899'999ms);
  EXPECT_TRUE(shown({0, 1}));
  EXPECT_TRUE(panel.indices().empty());
  EXPECT_EQ(ctx.conversation->last(16).size(), 1u);
  EXPECT_TRUE(tutorial_session::snapshot().has_value());
  EXPECT_FALSE(logs.contains("starting a fresh context"));
}

TEST_F(SessionDriver, AClosedBackgroundQueueIsNoLongerWaitedOn) {
  start();
  auto s = session(0);
  in.system_events->close();
  in.reset_requests->close();
  put(frame());
  ASSERT_TRUE(sent(s, "audio"));
  put(end());
  ASSERT_TRUE(sent(s, "end_audio_turn"));
  EXPECT_TRUE(finish().has_value());
}

TEST_F(SessionDriver, SpokenTurnReachesTheGeminiServiceResampled) {
  kit::set_clock(nullptr);  // real sockets on real time
  testing::GeminiLivePeer peer;
  testing::ScopedEnv endpoint("GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str());
  testing::write_settings(profile_dir.path());
  ctx.settings = settings::load();
  start(false);
  put(frame({100, 200, 300, -2, -4, -6}));
  put(end());

  // setup, activityStart, the frame, activityEnd.
  auto audio = nlohmann::json::parse(peer.wait_client_message(2));
  auto& chunk = audio["realtimeInput"]["audio"];
  EXPECT_EQ(chunk["mimeType"], "audio/pcm;rate=16000");
  auto bytes = voice::base64::decode(chunk["data"].get<std::string>());
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x64, 0x00, 0xFA, 0x00, 0xFE, 0xFF, 0xFB, 0xFF}));
  EXPECT_NE(peer.wait_client_message(3).find("activityEnd"), std::string::npos);
  EXPECT_TRUE(REALTIME_CONNECTED.load());

  EXPECT_TRUE(finish().has_value());
  EXPECT_FALSE(REALTIME_CONNECTED.load());
}

TEST_F(SessionDriver, SpokenTurnReachesTheOpenAIServiceAsItWasRecorded) {
  testing::OpenAIRealtimePeer peer;
  auto endpoint = run_on_openai(peer);
  put(frame({100, 200, 300, -2, -4, -6}));
  put(end());

  // session.update, the frame at 24 kHz as recorded, the commit.
  auto audio = nlohmann::json::parse(peer.wait_client_message(1));
  EXPECT_EQ(audio["type"], "input_audio_buffer.append");
  auto bytes = voice::base64::decode(audio["audio"].get<std::string>());
  ASSERT_TRUE(bytes.has_value()) << bytes.error();
  EXPECT_EQ(*bytes,
            (std::vector<std::uint8_t>{0x64, 0x00, 0xC8, 0x00, 0x2C, 0x01, 0xFE, 0xFF, 0xFC, 0xFF, 0xFA, 0xFF}));
  EXPECT_EQ(nlohmann::json::parse(peer.wait_client_message(2))["type"], "input_audio_buffer.commit");
  EXPECT_TRUE(REALTIME_CONNECTED.load());

  EXPECT_TRUE(finish().has_value());
  EXPECT_FALSE(REALTIME_CONNECTED.load());
}

// Right Alt and the microphone wired to the driver through the push-to-talk gate, as in the daemon.
struct PushToTalk {
  explicit PushToTalk(std::shared_ptr<kit::Channel<hud::UtteranceEvent>> utterances) {
    kit::spawn(ptt::run_gate(keys, mic, std::move(utterances), nullptr, listening));
  }
  ~PushToTalk() { keys->close(); }
  // Right Alt goes down, and the gate has seen it.
  bool down() { return keys->offer(hotkeys::HotkeyEvent::PttDown) && eventually([&] { return listening->load() == audio::capture::kKeyHeld; }); }
  bool key(hotkeys::HotkeyEvent e) { return keys->offer(e); }
  // One 10-ms packet all of `level`, taken by the gate.
  bool speak(std::int16_t level) {
    return mic->offer(hud::AudioFrame{std::vector<std::int16_t>(240, level)}) &&
           eventually([&] { return mic->size() == 0; });
  }

  std::shared_ptr<hotkeys::HotkeyChannel> keys = hotkeys::HotkeyChannel::unbounded();
  std::shared_ptr<kit::Channel<hud::AudioFrame>> mic = kit::Channel<hud::AudioFrame>::bounded(100);
  std::shared_ptr<audio::capture::HeardUntil> listening =
      std::make_shared<audio::capture::HeardUntil>(audio::capture::kNothingHeard);
};

std::vector<std::int16_t> samples_of_base64(const nlohmann::json& text) {
  std::vector<std::int16_t> out;
  auto bytes = voice::base64::decode(text.get<std::string>());
  EXPECT_TRUE(bytes.has_value());
  if (!bytes) return out;
  for (std::size_t i = 0; i + 1 < bytes->size(); i += 2)
    out.push_back(static_cast<std::int16_t>((*bytes)[i] | ((*bytes)[i + 1] << 8)));
  return out;
}

// A client message as far as the user's speech goes: audio, the service's input starting from empty, or the
// service asked to answer what its input holds (which empties it).
struct Speech {
  enum Kind { Other, Audio, Fresh, Answer } kind = Other;
  std::vector<std::int16_t> samples;
};
using Wire = std::function<Speech(const nlohmann::json&)>;

Speech gemini_speech(const nlohmann::json& m) {
  if (!m.contains("realtimeInput")) return {};
  const auto& in = m["realtimeInput"];
  if (in.contains("activityStart")) return {Speech::Fresh, {}};
  if (in.contains("activityEnd")) return {Speech::Answer, {}};
  if (in.contains("audio")) return {Speech::Audio, samples_of_base64(in["audio"]["data"])};
  return {};
}

Speech openai_speech(const nlohmann::json& m) {
  const auto type = m.value("type", "");
  if (type == "input_audio_buffer.clear") return {Speech::Fresh, {}};
  if (type == "input_audio_buffer.commit") return {Speech::Answer, {}};
  if (type == "input_audio_buffer.append") return {Speech::Audio, samples_of_base64(m["audio"])};
  return {};
}

class LateChord : public SessionDriver {
 protected:
  static constexpr std::int16_t kChordSound = 1111;
  static constexpr std::int16_t kQuestion = -2222;

  // A press whose first two packets straddle the chord window.
  void hold_and_speak(PushToTalk& ptt, std::int16_t level) {
    ASSERT_TRUE(ptt.down());
    ASSERT_TRUE(ptt.speak(level));
    clock->advance(std::chrono::milliseconds(ptt::kChordWindowMs));
    ASSERT_TRUE(ptt.speak(level));
  }
  // The next question's answer has been recorded.
  bool answered() {
    return eventually([&] {
      kit::run_sync(kit::background_writes().settle());
      return testing::read_file(state_dir() / "trace.jsonl").find("what time is it") != std::string::npos;
    });
  }
  // Nothing of the chord's answer played or was recorded; the question's answer was.
  void expect_only_the_answer_to_the_question() {
    bool answer_played = false;
    while (auto chunk = ctx.playback->try_recv()) {
      for (auto v : chunk->samples) {
        EXPECT_NE(v, 7) << "the chord's answer plays";
        answer_played = answer_played || v == 9;
      }
    }
    EXPECT_TRUE(answer_played);
    const auto trace = testing::read_file(state_dir() / "trace.jsonl");
    const auto convo = testing::read_file(state_dir() / "logs" / "conversation.log");
    EXPECT_EQ(trace.find("chord"), std::string::npos) << trace;
    EXPECT_EQ(convo.find("chord"), std::string::npos) << convo;
    EXPECT_NE(convo.find("It is noon"), std::string::npos) << convo;
  }
  // With the settings written for the peer: a press whose audio goes out, a chord, `after_chord`, then the
  // question and its answer. `second_packet`: the index of the client message with the press's second packet.
  template <class Peer>
  void chord_then_question(Peer& peer, std::size_t second_packet, const Wire& wire,
                           const std::function<void()>& after_chord,
                           const std::function<void(PushToTalk&)>& after_answer = {}) {
    ctx.settings = settings::load();
    start(false);
    PushToTalk ptt(in.utterances);
    hold_and_speak(ptt, kChordSound);
    peer.wait_client_message(second_packet);
    ASSERT_TRUE(ptt.key(hotkeys::HotkeyEvent::PttChord));
    ASSERT_TRUE(ptt.key(hotkeys::HotkeyEvent::PttUp));
    after_chord();
    hold_and_speak(ptt, kQuestion);
    ASSERT_TRUE(ptt.key(hotkeys::HotkeyEvent::PttUp));
    EXPECT_TRUE(answered());
    expect_on_the_wire(wire, peer.client_messages());
    expect_only_the_answer_to_the_question();
    if (after_answer) after_answer(ptt);
    EXPECT_TRUE(finish().has_value());
  }
  // The chord's audio went out, and nothing of it is in the last turn the service was asked to answer.
  void expect_on_the_wire(const Wire& wire, const std::vector<std::string>& messages) {
    std::vector<std::int16_t> all, input, answered;
    for (const auto& m : messages) {
      auto speech = wire(nlohmann::json::parse(m));
      if (speech.kind == Speech::Fresh) input.clear();
      if (speech.kind == Speech::Answer) answered = std::exchange(input, {});
      input.insert(input.end(), speech.samples.begin(), speech.samples.end());
      all.insert(all.end(), speech.samples.begin(), speech.samples.end());
    }
    EXPECT_NE(std::find(all.begin(), all.end(), kChordSound), all.end()) << "the chord came after its window";
    EXPECT_FALSE(answered.empty());
    EXPECT_EQ(std::count(answered.begin(), answered.end(), kQuestion), static_cast<std::ptrdiff_t>(answered.size()))
        << "only the question is in the turn that was answered";
  }
};

// AltGr held a second before the key it types: the press's audio has gone out when it turns out to be a chord.
// It is taken back, the service's answer to it is neither played nor recorded, and the next question reaches
// the service alone.
TEST_F(LateChord, LeavesNothingOfItsAudioInTheNextGeminiTurn) {
  namespace gl = testing::gemini_live;
  using Trigger = testing::GeminiLivePeer::Trigger;
  log::set_filter("info,ostrel::voice::gemini=debug");
  testing::GeminiLivePeer peer;
  peer.script({{Trigger::ActivityEnd, {}},
               {Trigger::ActivityEnd,
                {gl::input_transcription("what time is it"), gl::model_audio({9, 0}),
                 gl::output_transcription("It is noon"), gl::turn_complete()}}});
  testing::ScopedEnv endpoint("GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str());
  testing::write_settings(profile_dir.path());
  // setup, activityStart, the two packets
  chord_then_question(peer, 3, gemini_speech, [&] {
    EXPECT_EQ(peer.wait_client_message(4), R"({"realtimeInput":{"activityEnd":{}}})");
    // The service answers what it heard; the next press comes once that answer has been read.
    peer.send(gl::input_transcription("the chord"));
    peer.send(gl::model_audio({7, 0}));
    peer.send(gl::output_transcription("About the chord"));
    peer.send(gl::turn_complete());
    peer.send(nlohmann::json{{"marker", 1}});
    EXPECT_TRUE(logged(R"(DEBUG ostrel::voice::gemini: unhandled server message: {"marker":1})"));
  });
  log::set_filter("info");
}

// After a taken-back chord the session goes on as before: the chord's answer calls a tool, which is declined and
// not run; the next question is answered and recorded; a short word said over a later answer, whose interruption
// comes after the word, gets its own answer. Each turn is recorded once, with its own words.
TEST_F(LateChord, TheGeminiSessionGoesOnWholePastTheChord) {
  namespace gl = testing::gemini_live;
  using Trigger = testing::GeminiLivePeer::Trigger;
  testing::GeminiLivePeer peer;
  peer.script({{Trigger::ActivityEnd,
                {gl::input_transcription("the chord"), gl::model_audio({7, 0}),
                 gl::tool_call({{"c7", "notes_add", {{"text", "chord"}}}})}},
               {Trigger::ToolResponse, {gl::output_transcription("About the chord"), gl::turn_complete()}},
               {Trigger::ActivityEnd,
                {gl::input_transcription("what time is it"), gl::model_audio({9, 0}),
                 gl::output_transcription("It is noon"), gl::turn_complete()}},
               {Trigger::ActivityEnd,
                {gl::input_transcription("tell me a story"), gl::model_audio({5, 0}),
                 gl::output_transcription("Once upon a time")}},
               // The word's press goes out in one burst; the old answer's interruption and end come after it.
               {Trigger::ActivityEnd,
                {gl::input_transcription("thanks"), gl::interrupted(), gl::turn_complete(), gl::model_audio({6, 0}),
                 gl::output_transcription("You are welcome"), gl::turn_complete()}}});
  testing::ScopedEnv endpoint("GEMINI_LIVE_ENDPOINT", peer.endpoint().c_str());
  testing::write_settings(profile_dir.path());
  chord_then_question(peer, 3, gemini_speech, [&] {
    const auto declined =
        R"({"toolResponse":{"functionResponses":[{"id":"c7","name":"notes_add","response":{"result":{"error":"cancelled: the user stopped this answer","ok":false}}}]}})";
    EXPECT_TRUE(eventually([&] {
      const auto sent = peer.client_messages();
      return std::find(sent.begin(), sent.end(), declined) != sent.end();
    })) << "the chord's call is declined";
  }, [&](PushToTalk& ptt) {
    hold_and_speak(ptt, kQuestion);
    ASSERT_TRUE(ptt.key(hotkeys::HotkeyEvent::PttUp));
    ASSERT_TRUE(eventually([&] { return ctx.playback->size() > 0; })) << "the story plays";
    hold_and_speak(ptt, kQuestion);
    ASSERT_TRUE(ptt.key(hotkeys::HotkeyEvent::PttUp));
    ASSERT_TRUE(eventually([&] { return settled_trace(state_dir()).size() == 3; }));
    const auto lines = settled_trace(state_dir());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0]["transcript"], "what time is it");
    EXPECT_EQ(lines[0]["final_speak"], "It is noon");
    EXPECT_EQ(lines[1]["transcript"], "tell me a story");
    EXPECT_EQ(lines[1]["cancel_reason"], "barge_in");
    EXPECT_EQ(lines[2]["transcript"], "thanks");
    EXPECT_EQ(lines[2]["final_speak"], "You are welcome");
    for (const auto& l : lines) EXPECT_EQ(l.value("function_calls", nlohmann::json::array()).size(), 0u) << l;
    EXPECT_EQ(played_after_flush(*ctx.playback), std::vector<std::int16_t>{6}) << "the word's answer plays whole";
  });
}

TEST_F(LateChord, LeavesNothingOfItsAudioInTheNextOpenAITurn) {
  namespace oai = testing::openai_realtime;
  testing::OpenAIRealtimePeer peer;
  peer.script({{"response.create",
                {oai::input_transcript_completed("what time is it"), oai::response_created(),
                 oai::transcript_delta("It is noon"), oai::audio_delta({9, 0}), oai::response_done()}}});
  testing::ScopedEnv endpoint("OPENAI_REALTIME_ENDPOINT", peer.endpoint().c_str());
  testing::write_settings(profile_dir.path(), "local-peer-key",
                          "[voice]\nkind = \"openai_realtime\"\n"
                          "[voice.openai_realtime]\napi_key = \"local-peer-key\"\n");
  // session.update, the two packets
  chord_then_question(peer, 2, openai_speech, [] {});
}

// Gemini's transcription of a question keeps no order with its answer: its words may come before the answer,
// after the answer's turnComplete, or after the next press has begun. Each turn is recorded once, with its own
// words and its own answer, whatever the order.
class GeminiWordsOrder : public SessionDriver {
 protected:
  // `first`: the script of the first question's answer (and, as the order puts them, its words); `next_start`:
  // what the service sends when the next press begins.
  void two_questions(std::vector<nlohmann::json> first, std::vector<nlohmann::json> next_start) {
    namespace gl = testing::gemini_live;
    using Trigger = testing::GeminiLivePeer::Trigger;
    testing::GeminiLivePeer peer;
    peer.script({{Trigger::ActivityEnd, std::move(first)},
                 {Trigger::ActivityStart, std::move(next_start)},
                 {Trigger::ActivityEnd,
                  {gl::input_transcription("what is the weather"), gl::output_transcription("It is sunny."),
                   gl::turn_complete()}}});
    auto endpoint = answer_on_gemini(peer);
    peer.wait_client_message(3);  // setup, activityStart, audio, activityEnd
    std::this_thread::sleep_for(100ms);  // the first answer is under way or done
    put(frame());
    // A press long enough to hold words of its own, with room for a slow machine to begin it late.
    std::this_thread::sleep_for(1500ms);
    put(end());
    ASSERT_TRUE(eventually([&] { return settled_trace(state_dir()).size() == 2; }));
    std::this_thread::sleep_for(200ms);
    const auto lines = settled_trace(state_dir());
    ASSERT_EQ(lines.size(), 2u);
    auto turns = traced_turns(state_dir());
    ASSERT_EQ(turns.count("in Paris"), 1u) << lines[0] << lines[1];
    ASSERT_EQ(turns.count("what is the weather"), 1u) << lines[0] << lines[1];
    EXPECT_EQ(turns["in Paris"].value("final_speak", ""), "sunny in Paris.");
    EXPECT_EQ(turns["what is the weather"].value("final_speak", ""), "It is sunny.");
    EXPECT_TRUE(finish().has_value());
  }
};

TEST_F(GeminiWordsOrder, WordsBeforeTheAnswer) {
  namespace gl = testing::gemini_live;
  two_questions({gl::input_transcription("in Paris"), gl::output_transcription("sunny in Paris."), gl::turn_complete()},
                {});
}
TEST_F(GeminiWordsOrder, WordsAfterTheAnswersTurnComplete) {
  namespace gl = testing::gemini_live;
  two_questions({gl::output_transcription("sunny in Paris."), gl::turn_complete(), gl::input_transcription("in "),
                 gl::input_transcription("Paris")},
                {});
}
TEST_F(GeminiWordsOrder, WordsAfterTheNextPressBegan) {
  namespace gl = testing::gemini_live;
  two_questions({gl::output_transcription("sunny in Paris."), gl::turn_complete()},
                {gl::input_transcription("in "), gl::input_transcription("Paris")});
}

// OpenAI transcribes a press after its commit. The "Stop." of the press just ended comes while the user holds
// the key for the next question: it is no stop of the press under way, whose audio stays whole; the question is
// committed and answered, and the stop leaves no record.
TEST_F(SessionDriver, AnOpenAIStopOfThePressBeforeDoesNotTakeBackTheNextQuestion) {
  namespace oai = testing::openai_realtime;
  testing::OpenAIRealtimePeer peer;
  peer.script({{"response.create", {oai::input_transcript_completed("tell me a story"), oai::response_created(),
                                    oai::transcript_delta("Once upon a time"), oai::audio_delta({1, 0})}},
               {"response.cancel", {oai::response_done("cancelled")}},
               {"response.create", {oai::response_created()}},
               {"response.cancel", {oai::response_done("cancelled")}},
               {"response.create", {oai::input_transcript_completed("what time is it"), oai::response_created(),
                                    oai::transcript_delta("Noon."), oai::audio_delta({7, 0}), oai::response_done()}}});
  auto endpoint = run_on_openai(peer);
  put(frame());
  put(end());
  ASSERT_TRUE(eventually([&] { return ctx.playback->size() > 0; })) << "the story plays";
  put(frame());  // "Stop."
  put(end());
  ASSERT_TRUE(eventually([&] {
    auto types = peer.client_types();
    return std::count(types.begin(), types.end(), "response.create") == 2;
  }));
  put(frame());  // the next question, its key held when the stop's words come
  ASSERT_TRUE(eventually([&] {
    auto types = peer.client_types();
    return std::count(types.begin(), types.end(), "input_audio_buffer.append") == 3;
  }));
  peer.send(oai::input_transcript_delta("Stop."));
  peer.send(oai::input_transcript_completed("Stop."));
  std::this_thread::sleep_for(200ms);
  put(end());
  ASSERT_TRUE(eventually([&] { return traced_turns(state_dir()).count("what time is it") == 1; }));
  const auto types = peer.client_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "input_audio_buffer.commit"), 3) << "the question is committed";
  EXPECT_EQ(std::count(types.begin(), types.end(), "input_audio_buffer.clear"), 0) << "its audio is whole";
  auto turns = traced_turns(state_dir());
  EXPECT_EQ(turns["what time is it"].value("final_speak", ""), "Noon.");
  EXPECT_EQ(turns.count(""), 0u) << "the stop leaves no empty record";
  EXPECT_EQ(turns.count("Stop."), 0u) << turns["Stop."] << ::testing::PrintToString(logs.lines());
  EXPECT_TRUE(finish().has_value());
}

// OpenAI's words of a press come after its commit, and its answer may start before them: when they are a stop
// word, nothing of that answer reaches the speaker, and the stop leaves no record of its own.
TEST_F(SessionDriver, AnOpenAIAnswerToASpokenStopIsNeverPlayed) {
  namespace oai = testing::openai_realtime;
  testing::OpenAIRealtimePeer peer;
  peer.script({{"response.create", {oai::input_transcript_completed("tell me a story"), oai::response_created(),
                                    oai::transcript_delta("Once upon a time"), oai::audio_delta({1, 0})}},
               {"response.cancel", {oai::response_done("cancelled")}},
               {"response.create", {oai::response_created(), oai::transcript_delta("Okay, "), oai::audio_delta({9, 0}),
                                    oai::audio_delta({9, 0})}}});
  auto endpoint = run_on_openai(peer);
  put(frame());
  put(end());
  ASSERT_TRUE(eventually([&] { return ctx.playback->size() > 0; })) << "the story plays";
  put(frame());  // "Stop"
  put(end());
  ASSERT_TRUE(eventually([&] {
    auto types = peer.client_types();
    return std::count(types.begin(), types.end(), "response.create") == 2;
  }));
  std::this_thread::sleep_for(300ms);  // the answer to the stop has begun; its words come late
  peer.send(oai::input_transcript_delta("Stop"));
  ASSERT_TRUE(logged("WARN ostrel::realtime: barge-in detected — interrupting in-flight response"));
  peer.send(oai::response_done("cancelled"));
  peer.send(oai::input_transcript_completed("Stop"));
  std::this_thread::sleep_for(300ms);
  std::vector<std::int16_t> played;
  while (auto chunk = ctx.playback->try_recv()) played.insert(played.end(), chunk->samples.begin(), chunk->samples.end());
  EXPECT_EQ(std::count(played.begin(), played.end(), 9), 0) << "nothing of the answer to the stop plays";
  const auto lines = settled_trace(state_dir());
  ASSERT_EQ(lines.size(), 1u) << "the cut story only";
  EXPECT_EQ(lines[0]["transcript"], "tell me a story");
  EXPECT_TRUE(finish().has_value());
}

// "Stop" said two seconds into a long tool call stops the call as Ctrl+Shift+F9 does, as soon as its words come:
// the call's work ends without waiting for the tool, nothing of it reaches the model, the answer is cut and the
// turn is recorded as cut by a spoken stop. A chord's take-back meanwhile stops nothing.
TEST_F(SessionDriver, ASpokenStopDuringAToolCallStopsTheCallAtOnce) {
  auto parse = std::make_shared<SlowTool>("slow.parse");
  tools::register_(*ctx.registry, parse);
  start();
  auto s = session(0);
  put(frame());
  put(end());
  ASSERT_TRUE(sent(s, "end_audio_turn"));
  ASSERT_TRUE(s->push(voice::VoiceEvent::UserTranscript{"parse the report", 1, 1.0f, true}));
  ASSERT_TRUE(s->push(voice::VoiceEvent::ToolCall{"c1", "slow_parse", nlohmann::json::object(), 1}));
  ASSERT_TRUE(eventually([&] { return parse->started.load() && clock->has_sleeper(20s); }));
  // A chord typed meanwhile takes its press back, and is no stop.
  put(frame());
  put({hud::UtteranceEvent::Cancel{true}});
  clock->advance(2s);
  ASSERT_TRUE(eventually([&] { return s->audio().size() == 2u && in.utterances->size() == 0; }))
      << "the press is heard while the call runs";
  EXPECT_FALSE(parse->cut_short.load()) << "a chord stops no call";
  // The words of a stop, in two pieces: no clock moves after them.
  ASSERT_TRUE(s->push(voice::VoiceEvent::UserTranscript{"St", 1, 0.0f, false}));
  ASSERT_TRUE(s->push(voice::VoiceEvent::UserTranscript{"op.", 1, 0.0f, false}));
  ASSERT_TRUE(eventually([&] { return parse->cut_short.load(); })) << "the call stops at its words";
  ASSERT_TRUE(sent(s, "interrupt"));
  EXPECT_TRUE(eventually([&] { return parse->cancel->load(); })) << "work handed elsewhere is told";
  ASSERT_TRUE(handled_everything(*s));
  EXPECT_FALSE(parse->finished.load());
  const auto ops = s->ops();
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "tool_result"), 0) << "nothing of the call reaches the model";
  EXPECT_EQ(std::count(ops.begin(), ops.end(), "decline_tool_call"), 1);
  const auto lines = settled_trace(state_dir());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["transcript"], "parse the report");
  EXPECT_EQ(lines[0]["cancel_reason"], "spoken_stop");
  ASSERT_EQ(lines[0]["function_calls"].size(), 1u);
  EXPECT_TRUE(finish().has_value());
}

// An answered question whose words never come (the transcript is lost, or failed) is recorded with what is known
// after a bounded wait, and the driver is idle again, so that a session past its age is rotated.
class AnAnsweredQuestionWithoutWords : public SessionDriver {
 protected:
  // `failed`: the service says its transcription failed; else nothing more comes.
  void answered(bool failed) {
    agent = ScriptedAgent::make({120, false});  // rotated after 60 s
    start();
    auto s = session(0);
    put(frame());
    put(end());
    ASSERT_TRUE(sent(s, "end_audio_turn"));
    ASSERT_TRUE(s->push(voice::VoiceEvent::AssistantTranscript{"It is noon.", 1}));
    ASSERT_TRUE(s->push(voice::VoiceEvent::TurnDone{"", "It is noon.", 0, 1, true}));
    if (failed) {
      ASSERT_TRUE(s->push(voice::VoiceEvent::UserTranscript{"", 1, 1.0f, true}));
    }
    ASSERT_TRUE(handled_everything(*s));
    if (!failed) {
      EXPECT_TRUE(settled_trace(state_dir()).empty()) << "its words may still come";
      clock->advance(std::chrono::milliseconds(kWordsWaitMs));
    }
    ASSERT_TRUE(eventually([&] { return settled_trace(state_dir()).size() == 1; }));
    const auto lines = settled_trace(state_dir());
    EXPECT_EQ(lines[0]["final_speak"], "It is noon.");
    EXPECT_EQ(lines[0]["stopped"], "final");
    clock->advance(60s);
    in.system_events->offer("the screen changed");  // no walkthrough: dropped, but it makes a pass
    session(1);
    EXPECT_TRUE(s->closed()) << "rotated: nothing of the turn is left";
  }
};

TEST_F(AnAnsweredQuestionWithoutWords, WhoseTranscriptNeverComes) { answered(false); }
TEST_F(AnAnsweredQuestionWithoutWords, WhoseTranscriptionFailed) { answered(true); }

}  // namespace
}  // namespace ostrel::realtime_cog
