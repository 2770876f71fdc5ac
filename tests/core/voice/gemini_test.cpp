// The Gemini live session against the local Gemini live peer: the exact client messages, the set-up and its
// failures, the server messages turned into events, the event queue, and closing.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/account.hpp"
#include "core/kit/clock.hpp"
#include "core/log.hpp"
#include "core/settings.hpp"
#include "core/tools/registry.hpp"
#include "core/voice/realtime/gemini.hpp"
#include "core/voice/voice.hpp"
#include "tests/support/deep_json.hpp"
#include "tests/support/eventually.hpp"
#include "tests/support/gemini_live_peer.hpp"
#include "tests/support/http_server.hpp"
#include "tests/support/sim_fixture.hpp"
#include "tests/support/voice_events.hpp"
#include "tests/support/voice_session_fixture.hpp"

namespace ostrel {
namespace {

using testing::GeminiLivePeer;
using Trigger = GeminiLivePeer::Trigger;
namespace gl = testing::gemini_live;
using voice::VoiceEvent;
using testing::next_event;
using testing::show;
using Json = nlohmann::json;

constexpr const char* kPath = "/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";

class NoteTool : public tools::Tool {
 public:
  NoteTool()
      : Tool(tools::ToolSpec{"notes.add", "Adds a note.",
                             Json{{"type", "object"},
                                  {"properties", {{"text", {{"type", "string"}}}}},
                                  {"required", {"text"}}}}) {}
  boost::asio::awaitable<tools::ToolResult> call(const Json&, tools::ToolContext&) override {
    co_return tools::ToolOutput::success("ok");
  }
};

// Events up to (not including) the sentinel goAway that the test sends last.
std::vector<std::string> events_until_sentinel(voice::VoiceSession& s) {
  std::vector<std::string> out;
  while (auto e = next_event(s.events())) {
    auto line = show(*e);
    if (line == "goaway 4242") break;
    out.push_back(line);
  }
  return out;
}
const Json kSentinel = gl::go_away("4242s");

// Peer options without designated initializers (g++ 12 warns about every member they leave out).
GeminiLivePeer::Options opts(std::function<void(GeminiLivePeer::Options&)> f) {
  GeminiLivePeer::Options o;
  f(o);
  return o;
}

class GeminiTest : public testing::VoiceSessionFixture<GeminiLivePeer, voice::GeminiLiveAgent> {
 protected:
  GeminiTest() : VoiceSessionFixture("GEMINI_LIVE_ENDPOINT", "You are helpful.") {}
  void configure(voice::GeminiLiveAgent& a) override {
    a.api_key = "test-key";
    a.model = "gemini-3.1-flash-live-preview";
    a.voice = "Kore";
  }
  // Client messages after the setup, waiting until `count` of them arrived.
  std::vector<std::string> sent_after_setup(std::size_t count) {
    peer->wait_client_message(count);
    auto all = peer->client_messages();
    return std::vector<std::string>(all.begin() + 1, all.end());
  }
};

TEST_F(GeminiTest, SetupMessageIsExactWithAndWithoutToolsAndContext) {
  struct Case {
    std::string model, voice, persona, context;
    bool tool;
    std::string expected;
  } cases[] = {
      {"gemini-3.1-flash-live-preview", "Kore", "Be brief.", "", false,
       R"({"setup":{"generationConfig":{"responseModalities":["AUDIO"],"speechConfig":{"voiceConfig":)"
       R"({"prebuiltVoiceConfig":{"voiceName":"Kore"}}}},"inputAudioTranscription":{},)"
       R"("model":"models/gemini-3.1-flash-live-preview","outputAudioTranscription":{},)"
       R"("realtimeInputConfig":{"automaticActivityDetection":{"disabled":true}},)"
       R"("systemInstruction":{"parts":[{"text":"Be brief."}]}}})"},
      {"models/x", "", "P", "ctx line", true,
       R"({"setup":{"generationConfig":{"responseModalities":["AUDIO"],"speechConfig":{"voiceConfig":)"
       R"({"prebuiltVoiceConfig":{"voiceName":""}}}},"inputAudioTranscription":{},)"
       R"("model":"models/models/x","outputAudioTranscription":{},)"
       R"("realtimeInputConfig":{"automaticActivityDetection":{"disabled":true}},)"
       R"("systemInstruction":{"parts":[{"text":"P\n\n## SESSION CONTEXT\nctx line"}]},)"
       R"("tools":[{"functionDeclarations":[{"description":"Adds a note.","name":"notes_add",)"
       R"("parameters":{"properties":{"text":{"type":"STRING"}},"required":["text"],"type":"OBJECT"}}]}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    start();
    agent->model = c.model;
    agent->voice = c.voice;
    registry = tools::ToolRegistry::make();
    if (c.tool) tools::register_(*registry, std::make_shared<NoteTool>());
    auto s = connect(c.persona, c.context);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(peer->wait_client_message(0), c.expected);
    EXPECT_EQ(peer->connection()->target(), std::string(kPath) + "?key=test-key");
    kit::run_sync((*s)->close());
  }
}

TEST_F(GeminiTest, TheServiceReadsTheWholeKey) {
  for (std::string key : {"AIza#after-a-hash", "AIza/with/slashes", "a&key=other", "plus+and space", "100%sure",
                          "cl\xC3\xA9"}) {
    SCOPED_TRACE(key);
    start();
    agent->api_key = key;
    auto s = connect("P", "");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(peer->credential(), key);
    kit::run_sync((*s)->close());
  }
}

TEST(GeminiAddress, KeyOrConstrainedTokenForm) {
  const std::string ep = "wss://h/ws/google.ai.generativelanguage.v1beta.GenerativeService.BidiGenerateContent";
  struct Case {
    std::string endpoint, credential, expected;
  } cases[] = {
      {ep, "AIza key", ep + "?key=AIza%20key"},
      // A key is a query value: what would end it or read as something else is percent-encoded.
      {ep, "AIza#frag&x=1+2/3%", ep + "?key=AIza%23frag%26x%3D1%2B2%2F3%25"},
      {ep, "AIza-Sy_k.e~y09", ep + "?key=AIza-Sy_k.e~y09"},
      {ep, "cl\xC3\xA9", ep + "?key=cl%C3%A9"},
      {ep, "auth_tokens/abc/def",
       "wss://h/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContentConstrained"
       "?access_token=auth_tokens%2Fabc%2Fdef"},
      {ep, "Auth_tokens/abc", ep + "?key=Auth_tokens%2Fabc"},  // the prefix is compared byte for byte
      {ep, "auth_tokens", ep + "?key=auth_tokens"},          // shorter than the prefix
      {"ws://127.0.0.1:9/x?a=b", "k", "ws://127.0.0.1:9/x?a=b?key=k"},
      {"", "k", "?key=k"},
      {"ws://h/v1beta.BidiGenerateContent", "auth_tokens/t",
       "ws://h/v1beta.BidiGenerateContentConstrained?access_token=auth_tokens%2Ft"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(voice::realtime::gemini::address(c.endpoint, c.credential), c.expected) << c.credential;
  }
}

TEST(GeminiTimeLeft, ParsesSecondsAsTheServiceWritesThem) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> secs;
  } cases[] = {
      {"50s", 50},         {"1.5s", 2},  {"0.4s", 0},   {"-3s", 0},         {"5ss", 5},
      {"1e3s", 1000},      {"99999999999s", 4294967295u}, {"s", std::nullopt}, {"", std::nullopt},
      {"10 s", std::nullopt}, {"?", std::nullopt}, {"inf", 4294967295u}, {"-infs", 0}, {"NaN", 0},
      {"+7s", 7},          {"2.5", 3},   {"abc", std::nullopt}, {"nan(1)", std::nullopt}, {"1e999s", 4294967295u},
      // Beyond a double's range at either end, and the edges of the seconds' range.
      {"0s", 0},           {"-0s", 0},   {"1e-400s", 0}, {"-1e-400s", 0}, {"-1e400s", 0}, {"+1e-400s", 0},
      {"0." + std::string(400, '0') + "1s", 0}, {"1" + std::string(400, '0') + "s", 4294967295u},
      {"1e-99999999999999999999s", 0}, {"0.001e400s", 4294967295u}, {"100e-402s", 0},
      {"4294967295s", 4294967295u}, {"4294967296s", 4294967295u}, {"1e-400x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(voice::realtime::gemini::parse_time_left(c.text), c.secs) << c.text;
}

TEST_F(GeminiTest, CredentialChoiceFollowsTheHostedBroker) {
  // A device token means a fresh broker credential for every connect, and the key is never used.
  testing::BrokerServer broker;
  broker.session_reply(testing::BrokerServer::token_reply("auth_tokens/abc/def"));
  start();
  auto settings = std::make_shared<settings::CoreSettings>();
  settings->gemini_api_key = "top-level-key";
  settings->account.backend_url = broker.base_url();
  settings->account.device_token = "device-1";
  auto built = voice::build_voice_agent(settings, true);
  ASSERT_TRUE(built);
  auto gemini = std::dynamic_pointer_cast<voice::GeminiLiveAgent>(*built);
  ASSERT_TRUE(gemini);
  for (int i = 0; i < 2; ++i) {
    auto s = kit::run_sync(gemini->connect(registry, "P", ""));
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(peer->connection(i)->target(),
              "/ws/google.ai.generativelanguage.v1alpha.GenerativeService.BidiGenerateContentConstrained"
              "?access_token=auth_tokens%2Fabc%2Fdef");
    kit::run_sync((*s)->close());
  }
  EXPECT_EQ(broker.requests().size(), 2u);

  broker.session_reply(testing::HttpReply::text(401, "bad device"));
  auto refused = kit::run_sync(gemini->connect(registry, "P", ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), voice::VoiceError::Kind::Config);
  EXPECT_EQ(refused.error().text(), "config: broker token: broker request failed: HTTP status 401 Unauthorized for " +
                                        broker.base_url() + "/v1/session");
  EXPECT_EQ(peer->server().connection_count(), 2u);
}

TEST_F(GeminiTest, BlankKeyWithoutBrokerFailsBeforeConnecting) {
  start();
  agent->api_key = " \t\u3000";
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "config: gemini_api_key is empty — set [voice.gemini_live].api_key or the top-level gemini_api_key in "
            "~/.ostrel/settings.toml");
  EXPECT_EQ(peer->server().connection_count(), 0u);
}

TEST_F(GeminiTest, TlsPeerIsReachedOnlyWithItsTrustAnchor) {
  start(opts([](auto& o) { o.tls = true; }));
  auto ok = connect();
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(peer->wait_client_message(0).substr(0, 10), R"({"setup":{)");
  kit::run_sync((*ok)->close());

  agent->tls.extra_trust_anchor_file.clear();  // the system store alone does not know the test CA
  auto refused = connect();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), voice::VoiceError::Kind::Transport);
  EXPECT_TRUE(refused.error().message().starts_with("connect ws: TLS handshake: ")) << refused.error().text();
  EXPECT_NE(refused.error().message().find("certificate verify failed"), std::string::npos);
}

TEST_F(GeminiTest, CredentialNeverAppearsInConnectErrors) {
  struct Case {
    std::string endpoint, credential, prefix;
  } cases[] = {
      // An address that does not parse is named by the variable that gave it.
      {"ws://bad host/x", "secret-key-123", "transport: build ws request: GEMINI_LIVE_ENDPOINT: invalid address "},
      {"ws://bad host/x", "auth_tokens/secret/xyz", "transport: build ws request: GEMINI_LIVE_ENDPOINT: "},
      {"ftp://127.0.0.1/x", "secret-key-123", "transport: build ws request: GEMINI_LIVE_ENDPOINT: unsupported scheme "},
      {"", "secret-key-123", "transport: build ws request: GEMINI_LIVE_ENDPOINT: invalid address "},
  };
  for (const auto& c : cases) {
    start();
    testing::ScopedEnv ep("GEMINI_LIVE_ENDPOINT", c.endpoint.c_str());
    agent->api_key = c.credential;
    auto r = connect();
    ASSERT_FALSE(r);
    auto text = r.error().text();
    EXPECT_TRUE(text.starts_with(c.prefix)) << text;
    EXPECT_NE(text.find("<redacted-key>"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
  }
}

TEST_F(GeminiTest, RefusedHandshakeNamesTheHttpStatus) {
  peer = std::make_unique<GeminiLivePeer>();
  testing::WsServerOptions refuse;
  refuse.refuse_status = 401;
  testing::WsServer refusing(refuse);
  testing::ScopedEnv ep("GEMINI_LIVE_ENDPOINT", refusing.url(kPath).c_str());
  agent = std::make_shared<voice::GeminiLiveAgent>();
  agent->api_key = "test-key";
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("transport: connect ws: ")) << r.error().text();
  EXPECT_NE(r.error().text().find("401 Unauthorized"), std::string::npos) << r.error().text();
}

TEST_F(GeminiTest, SetupFailuresGiveTheReadersError) {
  using O = GeminiLivePeer::OnSetup;
  struct Case {
    GeminiLivePeer::Options options;
    std::string expected;
  } cases[] = {
      {opts([](auto& o) {
         o.on_setup = O::Close;
         o.close_reason = "bye";
       }),
       "transport: ws closed by server: bye (1000)"},
      {opts([](auto& o) {
         o.on_setup = O::Close;
         o.close_code = 1008;
       }),
       "transport: ws closed by server:  (1008)"},
      {opts([](auto& o) { o.on_setup = O::Drop; }),
       "backend: voice pump dropped readiness signal before session ready"},
  };
  for (const auto& c : cases) {
    start(c.options);
    auto r = connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.expected);
  }
}

TEST_F(GeminiTest, CloseFrameWithoutCodeBeforeSetupCompleteIsNamed) {
  start(opts([](auto& o) { o.on_setup = GeminiLivePeer::OnSetup::Silent; }));
  std::thread closer([&] {
    if (auto c = peer->connection()) {
      c->wait_message(0);
      c->close_empty();
    }
  });
  auto r = connect();
  closer.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transport: ws closed by server with no frame");
}

TEST_F(GeminiTest, SilentServiceFailsAfterEightSecondsOnTheClock) {
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  start(opts([](auto& o) { o.on_setup = GeminiLivePeer::OnSetup::Silent; }));
  auto fut = std::async(std::launch::async, [&] { return connect(); });
  peer->wait_client_message(0);
  while (!clock->has_sleeper(std::chrono::milliseconds(voice::realtime::gemini::kSetupWaitMs))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock->advance(std::chrono::milliseconds(7999));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  auto r = fut.get();
  kit::set_clock(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transport: setupComplete not received within 8s");
  // The abandoned connection is cut rather than left open with its reader.
  EXPECT_TRUE(peer->connection()->wait_closed());
}

TEST_F(GeminiTest, AudioFramesAreBracketedByActivityMessages) {
  auto s = open();
  ASSERT_TRUE(s);
  auto frame = voice::make_bytes({1, 0, 2, 0});
  ASSERT_TRUE(kit::run_sync(s->send_audio(frame)));
  ASSERT_TRUE(kit::run_sync(s->send_audio(voice::make_bytes({}))));  // nothing goes out
  ASSERT_TRUE(kit::run_sync(s->send_audio(voice::make_bytes({0xff}))));
  ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
  ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));  // no audio in this turn: still sent
  ASSERT_TRUE(kit::run_sync(s->send_audio(frame)));
  ASSERT_TRUE(kit::run_sync(s->interrupt()));  // sends nothing
  const std::string start = R"({"realtimeInput":{"activityStart":{}}})";
  const std::string end = R"({"realtimeInput":{"activityEnd":{}}})";
  const std::string audio1 = R"({"realtimeInput":{"audio":{"data":"AQACAA==","mimeType":"audio/pcm;rate=16000"}}})";
  const std::string audio2 = R"({"realtimeInput":{"audio":{"data":"/w==","mimeType":"audio/pcm;rate=16000"}}})";
  EXPECT_EQ(sent_after_setup(7), (std::vector<std::string>{start, audio1, audio2, end, end, start, audio1}));
  // The hand-written audio message is what the JSON writer makes of it.
  Json built = {{"realtimeInput", {{"audio", {{"data", "AQACAA=="}, {"mimeType", "audio/pcm;rate=16000"}}}}}};
  EXPECT_EQ(built.dump(), audio1);
  kit::run_sync(s->close());
}

TEST_F(GeminiTest, TextContextAndToolResultMessagesAreExact) {
  auto s = open();
  ASSERT_TRUE(s);
  peer->send(gl::tool_call({{"c1", "notes_add", {{"text", "x"}}}}));
  ASSERT_TRUE(next_event(s->events()));
  peer->send(gl::tool_call({{"c2", "screen_read", Json::object()}}));
  ASSERT_TRUE(next_event(s->events()));
  peer->send(gl::tool_call_cancellation({"c2", "never-seen"}));
  peer->send(kSentinel);
  events_until_sentinel(*s);

  ASSERT_TRUE(kit::run_sync(s->send_user_text("héllo \"you\"")));
  ASSERT_TRUE(kit::run_sync(s->add_context_text("")));
  ASSERT_TRUE(kit::run_sync(s->send_tool_result("c1", Json{{"ok", true}, {"summary", "added"}})));
  ASSERT_TRUE(kit::run_sync(s->send_tool_result("c1", "again")));
  ASSERT_TRUE(kit::run_sync(s->send_tool_result("c2", Json::array({1, 2}))));  // cancelled: no name
  ASSERT_TRUE(kit::run_sync(s->send_tool_result("zz", nullptr)));              // unknown: no name
  // A call of a cut answer is answered as cancelled: the model's turn waits for it.
  ASSERT_TRUE(kit::run_sync(s->decline_tool_call("c1")));
  EXPECT_EQ(sent_after_setup(7),
            (std::vector<std::string>{
                R"({"clientContent":{"turnComplete":true,"turns":[{"parts":[{"text":"héllo \"you\""}],"role":"user"}]}})",
                R"({"clientContent":{"turnComplete":false,"turns":[{"parts":[{"text":""}],"role":"user"}]}})",
                R"({"toolResponse":{"functionResponses":[{"id":"c1","name":"notes_add","response":{"result":{"ok":true,"summary":"added"}}}]}})",
                R"({"toolResponse":{"functionResponses":[{"id":"c1","name":"notes_add","response":{"result":"again"}}]}})",
                R"({"toolResponse":{"functionResponses":[{"id":"c2","response":{"result":[1,2]}}]}})",
                R"({"toolResponse":{"functionResponses":[{"id":"zz","response":{"result":null}}]}})",
                R"({"toolResponse":{"functionResponses":[{"id":"c1","name":"notes_add","response":{"result":{"error":"cancelled: the user stopped this answer","ok":false}}}]}})",
            }));
  kit::run_sync(s->close());
}

TEST_F(GeminiTest, InterruptSendsNothingAndSaysWhy) {
  log::set_filter("ostrel::voice::gemini=debug");
  log::Capture cap;
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(kit::run_sync(s->interrupt()));
  EXPECT_TRUE(cap.contains("DEBUG ostrel::voice::gemini: interrupt(): no WS message — Gemini interruption is server-driven"));
  ASSERT_TRUE(kit::run_sync(s->send_user_text("x")));
  EXPECT_EQ(sent_after_setup(1).size(), 1u);
  kit::run_sync(s->close());
}

TEST_F(GeminiTest, EventsCarryTheTurnOfTheirMessage) {
  auto s = open();
  ASSERT_TRUE(s);
  peer->send(gl::input_transcription("early"));
  peer->send(kSentinel);
  EXPECT_EQ(events_until_sentinel(*s), (std::vector<std::string>{"user[0] early conf=0 final=false"}));
  ASSERT_TRUE(kit::run_sync(s->send_audio(voice::make_bytes({1, 2}))));
  ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
  peer->send(gl::model_text("one"));
  peer->send(gl::turn_complete());
  peer->send(kSentinel);
  // Words heard before the turn's audio went out are not the turn's.
  EXPECT_EQ(events_until_sentinel(*s), (std::vector<std::string>{"reply[1] one", "done[1] user= reply=one calls=0"}));
  ASSERT_TRUE(kit::run_sync(s->send_user_text("typed")));
  peer->send(gl::model_text("two"));
  peer->send(kSentinel);
  EXPECT_EQ(events_until_sentinel(*s), (std::vector<std::string>{"reply[2] two"}));
  kit::run_sync(s->close());
}

// The service is not told of an interrupt and goes on with its answer: the session drops the rest of it, ends
// it once, and leaves the following turns alone.
TEST_F(GeminiTest, InterruptedAnswerIsDroppedUntilTheServiceEndsItsTurn) {
  const auto audio = gl::model_audio({1, 0, 2, 0});
  struct Case {
    const char* name;
    std::vector<Json> after_interrupt;
    std::vector<std::string> expected;
  } cases[] = {
      {"the rest of the answer, then turnComplete",
       {audio, gl::model_text("noon"), gl::output_transcription(" today"), gl::input_transcription(" stop"),
        gl::turn_complete()},
       {"user[1]  stop conf=0 final=false", "interrupted[1] It is"}},
      {"the service's own interruption ends it the same way", {audio, gl::interrupted()}, {"interrupted[1] It is"}},
      {"interrupted and turnComplete in one message end it once",
       {Json{{"serverContent", {{"interrupted", true}, {"turnComplete", true}}}}},
       {"interrupted[1] It is"}},
      {"tool calls still come through",
       {gl::tool_call({{"c", "f", Json::object()}}), audio, gl::turn_complete()},
       {"call[1] id=c name=f args={}", "interrupted[1] It is"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open();
    ASSERT_TRUE(s);
    peer->send(gl::input_transcription("what time"));
    peer->send(kSentinel);
    ASSERT_EQ(events_until_sentinel(*s).size(), 1u);
    ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
    peer->send(gl::model_text("It is"));
    peer->send(audio);
    peer->send(kSentinel);
    EXPECT_EQ(events_until_sentinel(*s), (std::vector<std::string>{"reply[1] It is", "audio[1] 4 bytes"}));

    ASSERT_TRUE(kit::run_sync(s->interrupt()));
    for (const auto& m : c.after_interrupt) peer->send(m);
    peer->send(kSentinel);
    EXPECT_EQ(events_until_sentinel(*s), c.expected);

    // The next answer is whole, and nothing of the cut turn is carried into it.
    ASSERT_TRUE(kit::run_sync(s->send_user_text("again")));
    peer->send(audio);
    peer->send(gl::turn_complete());
    peer->send(kSentinel);
    EXPECT_EQ(events_until_sentinel(*s), (std::vector<std::string>{"audio[2] 4 bytes", "done[2] user= reply= calls=0"}));
    kit::run_sync(s->close());
  }

  // An interrupt after the answer has ended cuts nothing: the next answer is someone else's.
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(kit::run_sync(s->send_user_text("first")));
  peer->send(gl::turn_complete());
  peer->send(kSentinel);
  ASSERT_EQ(events_until_sentinel(*s), (std::vector<std::string>{"done[1] user= reply= calls=0"}));
  ASSERT_TRUE(kit::run_sync(s->interrupt()));
  ASSERT_TRUE(kit::run_sync(s->send_user_text("second")));
  peer->send(gl::model_text("two"));
  peer->send(gl::turn_complete());
  peer->send(kSentinel);
  EXPECT_EQ(events_until_sentinel(*s), (std::vector<std::string>{"reply[2] two", "done[2] user= reply=two calls=0"}));
  kit::run_sync(s->close());
}

// The user speaks over an answer: a short press goes out as one burst (activityStart, audio, activityEnd), and
// what the service still sends of the old answer, its interruption included, may come after that burst. All of
// it belongs to the old turn; the new turn's answer comes whole.
TEST_F(GeminiTest, WhatComesOfTheOldAnswerAfterANewTurnIsTheOldTurns) {
  const auto audio = gl::model_audio({1, 0, 2, 0});
  struct Case {
    const char* name;
    std::vector<Json> old_answer;     // before the press
    bool stop;                        // the user's stop is heard during the press
    std::vector<Json> after_burst;    // the rest of the old answer, after activityEnd
    std::vector<std::string> expected;
  } cases[] = {
      {"the service's interruption of an answer in flight", {gl::model_text("Once")}, false, {gl::interrupted()},
       {"interrupted[1] Once"}},
      {"the interruption of an answer not begun yet", {}, false, {gl::interrupted()}, {"interrupted[1] "}},
      {"the old answer goes on, then is interrupted", {gl::model_text("Once")}, false,
       {audio, gl::model_text(" upon"), gl::interrupted()},
       {"audio[1] 4 bytes", "reply[1]  upon", "interrupted[1] Once upon"}},
      {"a stop heard during the press cuts the old answer, its later call included", {gl::model_text("Once")}, true,
       {audio, gl::tool_call({{"c1", "notes_add", Json::object()}}), gl::turn_complete()},
       {"call[1] id=c1 name=notes_add args={}", "interrupted[1] Once"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open();
    ASSERT_TRUE(s);
    ASSERT_TRUE(kit::run_sync(s->send_audio(voice::make_bytes({1, 2}))));
    // The first press's words come while it is heard: later words are the next press's.
    peer->send(gl::input_transcription("tell me a story"));
    peer->send(kSentinel);
    ASSERT_EQ(events_until_sentinel(*s).size(), 1u);
    ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
    for (const auto& m : c.old_answer) peer->send(m);
    peer->send(kSentinel);
    ASSERT_EQ(events_until_sentinel(*s).size(), c.old_answer.size());

    ASSERT_TRUE(kit::run_sync(s->send_audio(voice::make_bytes({3, 4}))));
    if (c.stop) {
      ASSERT_TRUE(kit::run_sync(s->interrupt()));
    }
    ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
    for (const auto& m : c.after_burst) peer->send(m);
    peer->send(gl::input_transcription("no"));
    peer->send(gl::model_text("Fine"));
    peer->send(audio);
    peer->send(gl::turn_complete());
    peer->send(kSentinel);
    auto expected = c.expected;
    for (std::string e : {"user[2] no conf=0 final=false", "reply[2] Fine", "audio[2] 4 bytes",
                          "done[2] user=no reply=Fine calls=0"})
      expected.push_back(e);
    EXPECT_EQ(events_until_sentinel(*s), expected);
    kit::run_sync(s->close());
  }
}

// Audio taken back (a push-to-talk press that was a chord) leaves its activity ended as a turn of its own: nothing
// of the service's answer to it is delivered, and the next spoken turn is an activity of its own.
TEST_F(GeminiTest, TakenBackAudioIsEndedApartAndItsAnswerDropped) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(kit::run_sync(s->take_back_audio()));  // nothing went out: nothing to take back
  ASSERT_TRUE(kit::run_sync(s->send_audio(voice::make_bytes({1, 0}))));
  ASSERT_TRUE(kit::run_sync(s->take_back_audio()));
  ASSERT_TRUE(kit::run_sync(s->take_back_audio()));  // once
  peer->send(gl::model_text("About the chord"));
  peer->send(gl::model_audio({7, 0}));
  peer->send(gl::output_transcription("About the chord"));
  peer->send(gl::turn_complete());
  peer->send(kSentinel);
  EXPECT_EQ(events_until_sentinel(*s), (std::vector<std::string>{}));

  ASSERT_TRUE(kit::run_sync(s->send_audio(voice::make_bytes({2, 0}))));
  ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
  peer->send(gl::model_text("noon"));
  peer->send(gl::turn_complete());
  peer->send(kSentinel);
  EXPECT_EQ(events_until_sentinel(*s), (std::vector<std::string>{"reply[2] noon", "done[2] user= reply=noon calls=0"}));
  const std::string start = R"({"realtimeInput":{"activityStart":{}}})";
  const std::string end = R"({"realtimeInput":{"activityEnd":{}}})";
  const std::string chord = R"({"realtimeInput":{"audio":{"data":"AQA=","mimeType":"audio/pcm;rate=16000"}}})";
  const std::string question = R"({"realtimeInput":{"audio":{"data":"AgA=","mimeType":"audio/pcm;rate=16000"}}})";
  EXPECT_EQ(sent_after_setup(6), (std::vector<std::string>{start, chord, end, start, question, end}));
  kit::run_sync(s->close());
}

TEST_F(GeminiTest, ServerMessagesBecomeEvents) {
  struct Case {
    const char* name;
    std::vector<Json> messages;
    std::vector<std::string> expected;
  } cases[] = {
      {"text and audio in one part, transcript first",
       {gl::model_parts(Json::array({Json{{"text", "hi"}, {"inlineData", {{"data", "AQID"}}}}}))},
       {"reply[0] hi", "audio[0] 3 bytes"}},
      {"model text and output transcription both build the reply",
       {gl::model_text("a"), gl::output_transcription("b"), gl::input_transcription("q"), gl::turn_complete()},
       {"reply[0] a", "reply[0] b", "user[0] q conf=0 final=false", "done[0] user=q reply=ab calls=0"}},
      {"interrupted and turnComplete in one message: the interruption, then the end with the words and calls",
       {gl::input_transcription("q"), gl::tool_call({{"c", "f", Json::object()}}), gl::model_text("so far"),
        Json{{"serverContent", {{"interrupted", true}, {"turnComplete", true}}}}},
       {"user[0] q conf=0 final=false", "call[0] id=c name=f args={}", "reply[0] so far", "interrupted[0] so far",
        "done[0] user=q reply= calls=1"}},
      {"the service's interruption ends the answer once: what it still sends of it is dropped",
       {gl::input_transcription("q"), gl::model_text("so far"), gl::interrupted(), gl::model_audio({1, 0}),
        gl::model_text(" more"), gl::output_transcription(" and more"), gl::interrupted(), gl::turn_complete(),
        gl::model_text("next")},
       {"user[0] q conf=0 final=false", "reply[0] so far", "interrupted[0] so far", "reply[0] next"}},
      {"steps of one serverContent run in their fixed order",
       {Json{{"serverContent",
              {{"turnComplete", true}, {"outputTranscription", {{"text", "o"}}}, {"inputTranscription", {{"text", "i"}}},
               {"modelTurn", {{"parts", {{{"text", "m"}}}}}}}}}},
       {"reply[0] m", "user[0] i conf=0 final=false", "reply[0] o", "done[0] user=i reply=mo calls=0"}},
      {"interrupted written as a string is ignored", {Json{{"serverContent", {{"interrupted", "true"}}}}}, {}},
      {"empty input transcription still reported", {gl::input_transcription("")}, {"user[0]  conf=0 final=false"}},
      {"function calls with missing fields",
       {Json{{"toolCall", {{"functionCalls", {{{"name", "f"}}, 7, {{"id", "x"}, {"name", 3}, {"args", "s"}}}}}}},
        gl::turn_complete()},
       {"call[0] id=f name=f args=null", "call[0] id= name= args=null", R"(call[0] id=x name= args="s")",
        "done[0] user= reply= calls=3"}},
      {"two calls in one toolCall, in order",
       {gl::tool_call({{"a", "f1", {{"k", 1}}}, {"b", "f2", Json::object()}}), gl::turn_complete()},
       {R"(call[0] id=a name=f1 args={"k":1})", "call[0] id=b name=f2 args={}", "done[0] user= reply= calls=2"}},
      {"setupComplete wins over serverContent", {Json{{"setupComplete", {}}, {"serverContent", {{"turnComplete", true}}}}}, {}},
      {"serverContent wins over toolCall",
       {Json{{"serverContent", {{"interrupted", true}}}, {"toolCall", {{"functionCalls", {{{"name", "f"}}}}}}}},
       {"interrupted[0] "}},
      {"bad base64 audio is skipped, the other parts go on",
       {gl::model_parts(Json::array({Json{{"inlineData", {{"data", "A==="}}}}, Json{{"text", "t"}}}))},
       {"reply[0] t"}},
      {"empty audio data gives an empty buffer", {gl::model_parts(Json::array({Json{{"inlineData", {{"data", ""}}}}}))},
       {"audio[0] 0 bytes"}},
      {"parts that are not objects are skipped", {gl::model_parts(Json::array({1, "x", Json{{"text", "ok"}}}))},
       {"reply[0] ok"}},
      {"goAway without timeLeft", {Json{{"goAway", Json::object()}}}, {"goaway none"}},
      {"goAway with seconds", {gl::go_away("50s")}, {"goaway 50"}},
      {"a transcript left without turnComplete goes into the next TurnDone",
       {gl::model_text("x"), gl::tool_call({{"c", "f", Json::object()}}), gl::turn_complete(), gl::turn_complete()},
       {"reply[0] x", "call[0] id=c name=f args={}", "done[0] user= reply=x calls=1", "done[0] user= reply= calls=0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open();
    ASSERT_TRUE(s);
    for (const auto& m : c.messages) peer->send(m);
    peer->send(kSentinel);
    EXPECT_EQ(events_until_sentinel(*s), c.expected);
    kit::run_sync(s->close());
  }
}

TEST_F(GeminiTest, UnusualFramesAndLogLines) {
  log::set_filter("ostrel::voice::gemini=debug");
  log::Capture cap;
  auto s = open();
  ASSERT_TRUE(s);
  auto c = peer->connection();
  c->send_binary(gl::model_text("from binary").dump());
  c->send_text("not json at all");
  std::string long_array = "[" + std::string(200, '1') + "]";
  c->send_text(long_array);
  c->ping();
  peer->send(gl::model_parts(Json::array({Json{{"inlineData", {{"data", "@@@@"}}}}})));
  peer->send(gl::tool_call({{"c9", "notes_add", Json::object()}}));
  peer->send(gl::go_away("3s"));
  peer->send(kSentinel);
  EXPECT_EQ(events_until_sentinel(*s),
            (std::vector<std::string>{"reply[0] from binary", "call[0] id=c9 name=notes_add args={}", "goaway 3"}));
  EXPECT_TRUE(cap.contains("DEBUG ostrel::voice::gemini: unhandled server message: " + long_array.substr(0, 120)));
  EXPECT_FALSE(cap.contains(long_array.substr(0, 121)));
  EXPECT_TRUE(cap.contains("WARN ostrel::voice::gemini: inlineData base64 decode failed: "));
  EXPECT_TRUE(cap.contains("INFO ostrel::voice::gemini: tool_call name=notes_add call_id=c9"));
  EXPECT_TRUE(cap.contains("WARN ostrel::voice::gemini: goAway — timeLeft=3s"));
  EXPECT_TRUE(cap.contains("DEBUG ostrel::voice::gemini: setupComplete"));
  for (const auto& line : cap.lines()) EXPECT_EQ(line.find("not json"), std::string::npos) << line;
  kit::run_sync(s->close());
}

TEST_F(GeminiTest, QueueHoldsSixtyFourEventsThenDeliversAllBeforeClosed) {
  auto s = open();
  ASSERT_TRUE(s);
  for (int i = 0; i < 100; ++i) peer->send(gl::output_transcription(std::to_string(i)));
  peer->connection()->close(1000, "done");
  auto deadline = std::chrono::steady_clock::now() + testing::kPeerWait;
  while (s->events().size() < voice::kEventQueueCapacity && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(s->events().size(), 64u);
  EXPECT_FALSE(s->events().is_closed());  // the reader waits; nothing is dropped
  for (int i = 0; i < 100; ++i) {
    auto e = next_event(s->events());
    ASSERT_TRUE(e);
    EXPECT_EQ(show(*e), "reply[0] " + std::to_string(i));
  }
  EXPECT_FALSE(next_event(s->events()));  // a close after readiness: no event, the queue closes
  kit::run_sync(s->close());
}

TEST_F(GeminiTest, EndOfConnectionAfterReadinessClosesTheQueue) {
  struct Case {
    const char* name;
    std::function<void(testing::WsConnection&)> end;
    std::vector<std::string> expected;
  } cases[] = {
      {"close frame", [](testing::WsConnection& c) { c.close(1001, "going"); }, {}},
      {"dropped connection", [](testing::WsConnection& c) { c.drop(); }, {}},
      // Text frames must be UTF-8: reading this one fails.
      {"read error", [](testing::WsConnection& c) { c.send_text("\xff\xfe"); }, {"error[0] transport: ws read: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = open();
    ASSERT_TRUE(s);
    c.end(*peer->connection());
    std::vector<std::string> got;
    while (auto e = next_event(s->events())) got.push_back(show(*e).substr(0, 30));
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].starts_with(c.expected[i])) << got[i];
    kit::run_sync(s->close());
  }
}

TEST_F(GeminiTest, FailedSendsNameTheirStepAndLeaveTheTurnAsItWas) {
  auto s = open();
  ASSERT_TRUE(s);
  peer->connection()->drop();
  while (next_event(s->events())) {
  }
  auto frame = voice::make_bytes({1, 2});
  auto status = [](voice::TurnStatus r) -> voice::VoiceStatus {
    if (r) return {};
    return std::unexpected(r.error());
  };
  struct Case {
    std::function<voice::VoiceStatus()> op;
    std::string prefix;
  } cases[] = {
      // A failed activityStart leaves the turn closed, so the next frame tries it again.
      {[&] { return kit::run_sync(s->send_audio(frame)); }, "transport: activityStart: "},
      {[&] { return kit::run_sync(s->send_audio(frame)); }, "transport: activityStart: "},
      {[&] { return status(kit::run_sync(s->end_audio_turn())); }, "transport: end_audio_turn: "},
      {[&] { return status(kit::run_sync(s->send_user_text("x"))); }, "transport: send clientContent: "},
      {[&] { return kit::run_sync(s->add_context_text("x")); }, "transport: push_context: "},
      {[&] { return kit::run_sync(s->send_tool_result("c", Json::object())); }, "transport: send toolResponse: "},
  };
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().text().starts_with(c.prefix)) << r.error().text();
  }
  kit::run_sync(s->close());
}

TEST_F(GeminiTest, CloseSendsCloseFrameAndWaitsForTheReader) {
  auto s = open();
  ASSERT_TRUE(s);
  kit::run_sync(s->close());
  // The peer notes the client's Close on its own thread, after it has answered it.
  peer->connection()->wait_closed();
  EXPECT_TRUE(peer->connection()->client_sent_close());
  EXPECT_TRUE(s->events().finished());
}

TEST_F(GeminiTest, CloseIsBoundedWhenTheServiceNeverAnswers) {
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  auto s = open(opts([](auto& o) { o.read_limit = 1; }));  // reads the setup, then never again
  ASSERT_TRUE(s);
  for (int i = 0; i < 70; ++i) peer->send(gl::output_transcription("x"));  // the reader is stuck on a full queue
  auto fut = std::async(std::launch::async, [&] { kit::run_sync(s->close()); });
  while (!clock->has_sleeper(std::chrono::milliseconds(voice::kCloseWaitMs))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(voice::kCloseWaitMs));
  EXPECT_EQ(fut.wait_for(testing::kPeerWait), std::future_status::ready);
  kit::set_clock(nullptr);
  EXPECT_TRUE(s->events().is_closed());
}

TEST_F(GeminiTest, ConcurrentOperationsNeverInterleaveTheirMessages) {
  auto s = open();
  ASSERT_TRUE(s);
  auto talk = [](std::shared_ptr<voice::VoiceSession> s) -> kit::Task<void> {
    const std::vector<std::uint8_t> frame(2, 1);
    for (int i = 0; i < 20; ++i) {
      co_await s->send_audio(voice::make_bytes(frame));
      co_await s->end_audio_turn();
    }
    co_return;
  };
  auto type = [](std::shared_ptr<voice::VoiceSession> s) -> kit::Task<void> {
    for (int i = 0; i < 20; ++i) co_await s->send_user_text(std::string("t"));
    co_return;
  };
  auto a = std::async(std::launch::async, [&] { kit::run_sync(talk(s)); });
  auto b = std::async(std::launch::async, [&] { kit::run_sync(type(s)); });
  a.get();
  b.get();
  auto sent = sent_after_setup(80);
  ASSERT_EQ(sent.size(), 80u);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i].find("activityStart") != std::string::npos) {
      ASSERT_LT(i + 1, sent.size());
      EXPECT_NE(sent[i + 1].find("\"audio\""), std::string::npos) << "message " << i + 1 << ": " << sent[i + 1];
    }
  }
  // Each operation gave a turn of its own, and the service's answers are of the turns in the order asked.
  auto next = kit::run_sync(s->send_user_text("u"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 41u);
  peer->send(gl::turn_complete());
  auto e = next_event(s->events());
  ASSERT_TRUE(e);
  EXPECT_EQ(e->turn(), 1u);
  kit::run_sync(s->close());
}

TEST_F(GeminiTest, TypedExchangeEndToEndOverTls) {
  start(opts([](auto& o) { o.tls = true; }));
  peer->script({
      {Trigger::UserText, {gl::input_transcription("add milk"), gl::tool_call({{"call-1", "notes_add", {{"text", "milk"}}}})}},
      {Trigger::ToolResponse, {gl::model_text("Added milk."), gl::turn_complete()}},
  });
  auto settings = std::make_shared<settings::CoreSettings>();
  settings->voice.gemini_live.api_key = "table-key";
  settings->gemini_api_key = "top-level-key";
  auto built = voice::build_voice_agent(settings, false);
  ASSERT_TRUE(built);
  auto gemini = std::dynamic_pointer_cast<voice::GeminiLiveAgent>(*built);
  gemini->tls.extra_trust_anchor_file = peer->ca_file();
  tools::register_(*registry, std::make_shared<NoteTool>());
  auto opened = kit::run_sync(gemini->connect(registry, "You take notes.", ""));
  ASSERT_TRUE(opened) << opened.error().text();
  auto s = *opened;
  EXPECT_EQ(peer->connection()->target(), std::string(kPath) + "?key=table-key");

  ASSERT_TRUE(kit::run_sync(s->send_user_text("add milk to my notes")));
  std::vector<std::string> seen;
  for (;;) {
    auto e = next_event(s->events());
    ASSERT_TRUE(e);
    seen.push_back(show(*e));
    if (auto* call = e->get_if<VoiceEvent::ToolCall>()) {
      EXPECT_EQ(tools::resolve_name(*registry, call->name), "notes.add");
      ASSERT_TRUE(kit::run_sync(s->send_tool_result(call->call_id, Json{{"ok", true}})));
    }
    if (e->is<VoiceEvent::TurnDone>()) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"user[1] add milk conf=0 final=false",
                                            R"(call[1] id=call-1 name=notes_add args={"text":"milk"})",
                                            "reply[1] Added milk.", "done[1] user=add milk reply=Added milk. calls=1"}));
  EXPECT_EQ(peer->wait_client_message(2),
            R"({"toolResponse":{"functionResponses":[{"id":"call-1","name":"notes_add","response":{"result":{"ok":true}}}]}})");
  kit::run_sync(s->close());
}

TEST_F(GeminiTest, DeeplyNestedMessagesAreDroppedAsMalformed) {
  auto s = open();
  ASSERT_TRUE(s);
  const std::string deep_call =
      R"({"toolCall":{"functionCalls":[{"id":"c1","name":"notes_add","args":)" + testing::deep_object() + "}]}}";
  peer->connection()->send_text(deep_call);
  peer->connection()->send_binary(deep_call);
  peer->connection()->send_text(R"({"serverContent":{"turnComplete":true},"x":)" + testing::deep_array() + "}");
  peer->send(gl::tool_call({{"c2", "notes_add", {{"text", "x"}}}}));  // the session still reads on
  peer->send(kSentinel);
  EXPECT_EQ(events_until_sentinel(*s), (std::vector<std::string>{R"(call[0] id=c2 name=notes_add args={"text":"x"})"}));
  kit::run_sync(s->close());
}

TEST_F(GeminiTest, AWriteTheServiceNeverTakesEndsTheSessionAsAFailedSend) {
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  auto s = open(opts([](auto& o) { o.read_limit = 1; }));  // reads the setup, then never again
  ASSERT_TRUE(s);
  // Far more than the socket buffers hold: the write stalls with the writer lock held.
  auto stalled = std::async(std::launch::async, [&] {
    return kit::run_sync(s->add_context_text(std::string(16 << 20, 'x')));
  });
  // Making the 16-MiB message takes seconds under ThreadSanitizer on a busy machine, before the write begins.
  const auto give_up = std::chrono::steady_clock::now() + testing::kTestWait;
  while (clock->sleepers() == 0 && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool bounded = clock->sleepers() == 1;
  if (!bounded) peer->connection()->drop();  // lets the stalled write end, so that the test can
  ASSERT_TRUE(bounded) << "the write runs without a time limit";
  clock->advance(voice::ws::kWriteLimit);
  ASSERT_EQ(stalled.wait_for(testing::kPeerWait), std::future_status::ready);
  auto r = stalled.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transport: push_context: write timed out after 10 s");

  // The session has ended: its reader saw the cut, and a later send fails at once instead of waiting.
  auto later = std::async(std::launch::async, [&] { return kit::run_sync(s->send_user_text("x")); });
  ASSERT_EQ(later.wait_for(testing::kPeerWait), std::future_status::ready);
  EXPECT_FALSE(later.get());
  while (next_event(s->events())) {
  }
  EXPECT_TRUE(s->events().finished());
  kit::run_sync(s->close());
  kit::set_clock(nullptr);
}

}  // namespace
}  // namespace ostrel
