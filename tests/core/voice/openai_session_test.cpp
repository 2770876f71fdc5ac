// The OpenAI realtime session against the local OpenAI realtime peer: the opening request and set-up, its
// failures, the client events of every operation, turns as the service answers them, and closing.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "core/account.hpp"
#include "core/kit/clock.hpp"
#include "core/tools/registry.hpp"
#include "core/voice/realtime/openai.hpp"
#include "core/voice/voice.hpp"
#include "tests/support/openai_realtime_peer.hpp"
#include "tests/support/sim_fixture.hpp"
#include "tests/support/voice_events.hpp"
#include "tests/support/voice_session_fixture.hpp"

namespace ostrel {
namespace {

using testing::OpenAIRealtimePeer;
using testing::next_event;
using testing::show;
namespace oai = testing::openai_realtime;
using Json = nlohmann::json;

class LockTool : public tools::Tool {
 public:
  LockTool() : Tool(tools::ToolSpec{"system.lock", "Locks the workstation.", Json::parse(R"({"type":"object"})")}) {}
  boost::asio::awaitable<tools::ToolResult> call(const Json&, tools::ToolContext&) override {
    co_return tools::ToolOutput::success("ok");
  }
};

class FixedTokens : public voice::RealtimeTokenSource {
 public:
  explicit FixedTokens(std::expected<std::string, account::BrokerError> answer) : answer_(std::move(answer)) {}
  kit::Task<std::expected<std::string, account::BrokerError>> fetch() override {
    ++fetches;
    co_return answer_;
  }
  int fetches = 0;

 private:
  std::expected<std::string, account::BrokerError> answer_;
};

OpenAIRealtimePeer::Options opts(std::function<void(OpenAIRealtimePeer::Options&)> f) {
  OpenAIRealtimePeer::Options o;
  f(o);
  return o;
}

// Events up to a turn's end, and when its words were still to come, up to its final transcript.
std::vector<std::string> drain_until_done(voice::VoiceSession& s) {
  std::vector<std::string> out;
  std::optional<voice::TurnId> words_of;
  while (auto e = next_event(s.events())) {
    out.push_back(show(*e));
    if (auto* done = e->get_if<voice::VoiceEvent::TurnDone>()) {
      if (!done->words_pending) break;
      words_of = done->turn;
    }
    if (auto* t = e->get_if<voice::VoiceEvent::UserTranscript>(); t && t->is_final && t->turn == words_of) break;
  }
  return out;
}

class OpenAISessionTest
    : public testing::VoiceSessionFixture<OpenAIRealtimePeer, voice::OpenAIRealtimeAgent> {
 protected:
  OpenAISessionTest() : VoiceSessionFixture(std::string(voice::realtime::openai::kEndpointEnv), "Be brief.") {}
  void configure(voice::OpenAIRealtimeAgent& a) override {
    a.api_key = "sk-test";
    a.voice = "alloy";
    a.reasoning_effort = "medium";
    a.modalities = {"audio"};
  }
  // A fresh peer playing `script`, and a session connected to it (null, with the failure noted, if none).
  std::shared_ptr<voice::VoiceSession> scripted(std::vector<OpenAIRealtimePeer::Step> script) {
    start();
    peer->script(std::move(script));
    auto r = connect();
    if (!r) {
      ADD_FAILURE() << r.error().text();
      return nullptr;
    }
    return *r;
  }
  // Client events after the session.update, once `count` of them arrived.
  std::vector<std::string> sent_after_update(std::size_t count) {
    peer->wait_client_message(count);
    auto all = peer->client_types();
    return std::vector<std::string>(all.begin() + 1, all.end());
  }
};

TEST_F(OpenAISessionTest, OpensWithBearerAndExactSessionUpdateOverWsAndWss) {
  tools::register_(*registry, std::make_shared<LockTool>());
  for (bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    start(opts([&](auto& o) { o.tls = tls; }));
    agent->api_key = " sk-test";  // used as stored, untrimmed
    auto s = connect("Be brief.", "user: Ana");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(peer->wait_client_message(0),
              R"({"session":{"audio":{"input":{"format":{"rate":24000,"type":"audio/pcm"},"transcription":{"language":"en","model":"whisper-1"},"turn_detection":null},"output":{"format":{"rate":24000,"type":"audio/pcm"},"voice":"alloy"}},)"
              R"("instructions":"Be brief.\n\n## SESSION CONTEXT\nuser: Ana","output_modalities":["audio"],"reasoning":{"effort":"medium"},"tool_choice":"auto",)"
              R"("tools":[{"description":"Locks the workstation.","name":"system_lock","parameters":{"additionalProperties":false,"properties":{},"type":"object"},"type":"function"}],"type":"realtime"},"type":"session.update"})");
    auto conn = peer->connection();
    EXPECT_EQ(conn->target(), "/v1/realtime?model=gpt-realtime-2");
    EXPECT_EQ(conn->header("authorization"), "Bearer  sk-test");
    kit::run_sync((*s)->close());
  }
}

TEST_F(OpenAISessionTest, HostedTokenIsUsedWheneverATokenSourceIsSet) {
  for (std::string key : {"", "sk-own"}) {
    start();
    agent->api_key = key;
    auto tokens = std::make_shared<FixedTokens>(std::string("ek_hosted"));
    agent->token_source = tokens;
    auto s = connect();
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(peer->connection()->header("authorization"), "Bearer ek_hosted") << key;
    EXPECT_EQ(tokens->fetches, 1);
    kit::run_sync((*s)->close());
  }
}

TEST_F(OpenAISessionTest, ConnectFailuresCarryTheirTexts) {
  struct Case {
    const char* what;
    std::function<void(OpenAIRealtimePeer::Options&)> peer;
    std::function<void(voice::OpenAIRealtimeAgent&)> agent;
    std::string expected;
    bool connects;
  } cases[] = {
      {"blank key, no token source", [](auto&) {}, [](auto& a) { a.api_key = " \t "; },
       "config: openai_api_key is empty — set [voice.openai_realtime].api_key or the top-level openai_api_key in "
       "~/.ostrel/settings.toml",
       false},
      {"key that cannot stand in a header", [](auto&) {}, [](auto& a) { a.api_key = "sk-test\n"; },
       "config: auth header: invalid header value: control byte at offset 14", false},
      {"broker refuses the credential, even with a key present", [](auto&) {},
       [](auto& a) {
         a.token_source = std::make_shared<FixedTokens>(std::unexpected(account::BrokerError::request("HTTP 401")));
       },
       "config: broker token: broker request failed: HTTP 401", false},
      {"error event before session.updated",
       [](auto& o) {
         o.on_update = OpenAIRealtimePeer::OnSessionUpdate::Silent;
         o.after_update = {oai::error("invalid_request_error", "Unknown parameter")};
       },
       [](auto&) {}, "backend: invalid_request_error: Unknown parameter", true},
      {"error event without a type",
       [](auto& o) {
         o.on_update = OpenAIRealtimePeer::OnSessionUpdate::Silent;
         o.after_update = {oai::error("", "Invalid model")};
       },
       [](auto&) {}, "backend: Invalid model", true},
      {"close frame before session.updated",
       [](auto& o) {
         o.on_update = OpenAIRealtimePeer::OnSessionUpdate::Close;
         o.close_reason = "going away";
         o.close_code = 1001;
       },
       [](auto&) {}, "transport: ws closed by server: going away (1001)", true},
      {"connection cut before session.updated",
       [](auto& o) { o.on_update = OpenAIRealtimePeer::OnSessionUpdate::Drop; }, [](auto&) {},
       "backend: voice pump dropped readiness signal before session ready", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    start(opts(c.peer));
    c.agent(*agent);
    auto r = connect();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.expected);
    EXPECT_EQ(peer->server().connection_count(), c.connects ? 1u : 0u);
  }

  // An address of the environment that does not parse is named by its variable.
  start();
  testing::ScopedEnv mistaken(voice::realtime::openai::kEndpointEnv, "http://127.0.0.1:1/v1/realtime");
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transport: build ws request: OPENAI_REALTIME_ENDPOINT: unsupported scheme in "
                              "http://127.0.0.1:1/v1/realtime?model=gpt-realtime-2: http");
}

TEST_F(OpenAISessionTest, RefusedHandshakeKeepsTheStatusAndHidesTheKey) {
  start(opts([](auto& o) { o.refuse_status = 401; }));
  agent->api_key = "sk-secret-123";
  auto r = connect();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("transport: connect ws: ")) << r.error().text();
  EXPECT_NE(r.error().text().find("401"), std::string::npos) << r.error().text();
  EXPECT_EQ(r.error().text().find("sk-secret-123"), std::string::npos) << r.error().text();
}

TEST_F(OpenAISessionTest, SilentServiceFailsAfterEightSecondsOnTheClock) {
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  start(opts([](auto& o) { o.on_update = OpenAIRealtimePeer::OnSessionUpdate::Silent; }));
  auto fut = std::async(std::launch::async, [&] { return connect(); });
  peer->wait_client_message(0);
  while (!clock->has_sleeper(std::chrono::milliseconds(voice::realtime::openai::kReadyWaitMs))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  clock->advance(std::chrono::milliseconds(7999));
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(1));
  auto r = fut.get();
  kit::set_clock(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "transport: session.updated not received within 8s");
  EXPECT_TRUE(peer->connection()->wait_closed());
}

TEST_F(OpenAISessionTest, SpokenTurnFromAudioToTurnDone) {
  start();
  peer->script({{"response.create",
                 {oai::input_transcript_completed("what time is it"), oai::response_created(),
                  oai::transcript_delta("It is "), oai::audio_delta({1, 0, 2, 0}), oai::transcript_delta("noon."),
                  oai::response_done()}}});
  auto r = connect();
  ASSERT_TRUE(r) << r.error().text();
  auto s = *r;
  ASSERT_TRUE(kit::run_sync(s->send_audio(voice::make_bytes({}))));
  ASSERT_TRUE(kit::run_sync(s->send_audio(voice::make_bytes({0x00, 0x01, 0xfe, 0xff}))));
  ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
  EXPECT_EQ(drain_until_done(*s),
            (std::vector<std::string>{"user[1] what time is it conf=1 final=true", "reply[1] It is ",
                                      "audio[1] 4 bytes", "reply[1] noon.",
                                      "done[1] user=what time is it reply=It is noon. calls=0"}));
  auto sent = peer->client_messages();
  ASSERT_EQ(sent.size(), 4u) << "the empty frame sends nothing";
  EXPECT_EQ(sent[1], R"({"audio":"AAH+/w==","type":"input_audio_buffer.append"})");
  EXPECT_EQ(sent[2], R"({"type":"input_audio_buffer.commit"})");
  EXPECT_EQ(sent[3], R"({"type":"response.create"})");
  kit::run_sync(s->close());
}

TEST_F(OpenAISessionTest, TwoToolCallsInOneResponseEndTheTurnAfterBothResults) {
  start();
  // Both results go out while the calls' response still runs: each create waits for the running response's end,
  // one at a time. The first two response.done end nothing, the third response ends the turn.
  peer->script({
      {"response.create",
       {oai::response_created(), oai::function_call("c1", "apps_open", {{"name", "notepad"}}),
        oai::function_call("c2", "system_lock")}},
      {"response.create", {oai::response_created(), oai::response_done()}},
      {"response.create", {oai::response_created(), oai::text_delta("Both done."), oai::response_done()}},
  });
  agent->modalities = {"text"};
  auto r = connect();
  ASSERT_TRUE(r) << r.error().text();
  auto s = *r;
  ASSERT_TRUE(kit::run_sync(s->send_user_text("open notepad and lock")));
  std::vector<std::string> seen;
  for (int i = 0; i < 2; ++i) {
    auto e = next_event(s->events());
    ASSERT_TRUE(e);
    seen.push_back(show(*e));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{R"(call[1] id=c1 name=apps_open args={"name":"notepad"})",
                                            "call[1] id=c2 name=system_lock args={}"}));
  ASSERT_TRUE(kit::run_sync(s->send_tool_result("c1", Json{{"ok", true}, {"summary", "opened"}})));
  ASSERT_TRUE(kit::run_sync(s->send_tool_result("c2", Json{{"ok", true}})));
  peer->wait_client_message(4);
  peer->send(oai::response_done());
  EXPECT_EQ(drain_until_done(*s), (std::vector<std::string>{"reply[1] Both done.",
                                                             "done[1] user= reply=Both done. calls=2"}));
  auto sent = peer->client_messages();
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(sent[1],
            R"({"item":{"content":[{"text":"open notepad and lock","type":"input_text"}],"role":"user","type":"message"},"type":"conversation.item.create"})");
  EXPECT_EQ(sent[3],
            R"({"item":{"call_id":"c1","output":"{\"ok\":true,\"summary\":\"opened\"}","type":"function_call_output"},"type":"conversation.item.create"})");
  EXPECT_EQ(peer->client_types(), (std::vector<std::string>{"session.update", "conversation.item.create",
                                                            "response.create", "conversation.item.create",
                                                            "conversation.item.create", "response.create",
                                                            "response.create"}))
      << "the second result's create went out at the running response's end";
  kit::run_sync(s->close());
}

TEST_F(OpenAISessionTest, InterruptCancelsAndClearsWithoutMovingTheCounters) {
  start();
  peer->script({
      {"response.create", {oai::response_created(), oai::transcript_delta("Once upon")}},
      {"response.cancel", {oai::input_transcript_completed("story"), oai::response_cancelled(), oai::response_done()}},
      {"response.create", {oai::response_created(), oai::response_done(), oai::input_transcript_completed("")}},
  });
  auto r = connect();
  ASSERT_TRUE(r) << r.error().text();
  auto s = *r;
  ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
  auto first = next_event(s->events());
  ASSERT_TRUE(first);
  EXPECT_EQ(show(*first), "reply[1] Once upon");
  ASSERT_TRUE(kit::run_sync(s->interrupt()));
  // A call of the cancelled response needs no output: declining it sends nothing.
  ASSERT_TRUE(kit::run_sync(s->decline_tool_call("c1")));
  auto heard = next_event(s->events());
  ASSERT_TRUE(heard);
  EXPECT_EQ(show(*heard), "user[1] story conf=1 final=true");
  auto cut = next_event(s->events());
  ASSERT_TRUE(cut);
  EXPECT_EQ(show(*cut), "interrupted[1] Once upon");
  ASSERT_TRUE(kit::run_sync(s->add_context_text("clock: 12:00")));
  // After the cancelled response nothing is pending: the next turn is 2 and ends at its own response.done.
  ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
  EXPECT_EQ(drain_until_done(*s), (std::vector<std::string>{"done[2] user= reply= calls=0", "user[2]  conf=1 final=true"}));
  EXPECT_EQ(peer->client_types(),
            (std::vector<std::string>{"session.update", "input_audio_buffer.commit", "response.create",
                                      "response.cancel", "input_audio_buffer.clear", "conversation.item.create",
                                      "input_audio_buffer.commit", "response.create"}));
  EXPECT_EQ(peer->client_messages()[5],
            R"({"item":{"content":[{"text":"clock: 12:00","type":"input_text"}],"role":"system","type":"message"},"type":"conversation.item.create"})");
  kit::run_sync(s->close());
}

// The service refuses a response.cancel with nothing running. Such a cancel is not sent; one that crossed the
// response's end on the way is no error for the user.
TEST_F(OpenAISessionTest, InterruptWithNothingRunningRaisesNoError) {
  const Json not_active = Json::parse(
      R"({"type":"error","event_id":"event_9","error":{"type":"invalid_request_error","code":"response_cancel_not_active",)"
      R"("message":"Cancellation failed: no active response found","param":null,"event_id":null}})");
  struct Case {
    const char* name;
    std::vector<testing::OpenAIRealtimePeer::Step> script;
    bool answer_first;  // a first turn is answered (its reply still running) before the interrupt
    std::vector<std::string> expected;
    std::vector<std::string> types;
  };
  const std::vector<Case> cases{
      {"nothing was ever asked",
       {{"response.create",
         {oai::response_created(), oai::text_delta("Hi."), oai::input_transcript_completed("hi"), oai::response_done()}}},
       false,
       {"reply[1] Hi.", "user[1] hi conf=1 final=true", "done[1] user=hi reply=Hi. calls=0"},
       {"session.update", "input_audio_buffer.clear", "input_audio_buffer.commit", "response.create"}},
      {"the answer ended just as the cancel went out",
       {{"response.create",
         {oai::response_created(), oai::text_delta("Once upon"), oai::input_transcript_completed("story")}},
        {"response.cancel", {oai::response_done(), not_active}},
        {"response.create",
         {oai::response_created(), oai::text_delta("Hi."), oai::response_done(), oai::input_transcript_completed("hi")}}},
       true,
       {"reply[1] Once upon", "user[1] story conf=1 final=true", "done[1] user=story reply=Once upon calls=0",
        "reply[2] Hi.", "done[2] user= reply=Hi. calls=0", "user[2] hi conf=1 final=true"},
       {"session.update", "input_audio_buffer.commit", "response.create", "response.cancel",
        "input_audio_buffer.clear", "input_audio_buffer.commit", "response.create"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scripted(c.script);
    ASSERT_TRUE(s);
    std::vector<std::string> events;
    if (c.answer_first) {
      ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
      auto e = next_event(s->events());
      ASSERT_TRUE(e);
      events.push_back(show(*e));
    }
    ASSERT_TRUE(kit::run_sync(s->interrupt()));
    if (c.answer_first) {
      for (auto& e : drain_until_done(*s)) events.push_back(std::move(e));
    }
    ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
    for (auto& e : drain_until_done(*s)) events.push_back(std::move(e));
    EXPECT_EQ(events, c.expected);
    EXPECT_EQ(peer->client_types(), c.types);
    kit::run_sync(s->close());
  }
}

// The service runs one response at a time and refuses a response.create while one runs. A turn spoken over a
// running answer cancels it and asks for its own answer at that answer's end; a tool's result given while the
// response that called it still runs asks for the next one at its end. Nothing is refused, every turn ends once.
TEST_F(OpenAISessionTest, AResponseIsAskedForOnlyOnceTheRunningOneHasEnded) {
  struct Case {
    const char* name;
    std::vector<testing::OpenAIRealtimePeer::Step> script;
    std::function<void(voice::VoiceSession&)> over_the_answer;
    std::vector<std::string> first;     // events of the running answer
    std::vector<std::string> expected;  // then up to the end of the turn
    std::vector<std::string> types;
  };
  const std::vector<Case> cases{
      {"a spoken turn over a running answer",
       {{"response.create", {oai::response_created(), oai::transcript_delta("Once upon")}},
        {"response.cancel", {oai::response_done("cancelled")}},
        {"response.create",
         {oai::input_transcript_completed("a story", "item_1"), oai::response_created(),
          oai::transcript_delta("Sure."), oai::response_done(), oai::input_transcript_completed("go on", "item_2")}}},
       [](voice::VoiceSession& s) { ASSERT_TRUE(kit::run_sync(s.end_audio_turn())); },
       {"reply[1] Once upon"},
       {"user[1] a story conf=1 final=true", "interrupted[1] Once upon", "reply[2] Sure.",
        "done[2] user= reply=Sure. calls=0", "user[2] go on conf=1 final=true"},
       {"session.update", "input_audio_buffer.commit", "response.create", "input_audio_buffer.commit",
        "response.cancel", "response.create"}},
      {"a spoken turn after the running answer was asked for and before it started",
       {{"response.create", {}},
        {"response.cancel",
         {oai::input_transcript_completed("a story", "item_1"), oai::response_created(),
          oai::response_done("cancelled")}},
        {"response.create",
         {oai::response_created(), oai::transcript_delta("Sure."), oai::response_done(),
          oai::input_transcript_completed("go on", "item_2")}}},
       [](voice::VoiceSession& s) { ASSERT_TRUE(kit::run_sync(s.end_audio_turn())); },
       {},
       {"user[1] a story conf=1 final=true", "interrupted[1] ", "reply[2] Sure.", "done[2] user= reply=Sure. calls=0",
        "user[2] go on conf=1 final=true"},
       {"session.update", "input_audio_buffer.commit", "response.create", "input_audio_buffer.commit",
        "response.cancel", "response.create"}},
      {"a tool's result while the response that called it runs",
       {{"response.create", {oai::response_created(), oai::function_call("c1", "notes_add")}},
        {"response.create",
         {oai::response_created(), oai::text_delta("Noted."), oai::response_done(),
          oai::input_transcript_completed("note it")}}},
       [this](voice::VoiceSession& s) {
         ASSERT_TRUE(kit::run_sync(s.send_tool_result("c1", Json{{"ok", true}})));
         peer->wait_client_message(3);
         peer->send(oai::response_done());  // the service ends the calling response
       },
       {"call[1] id=c1 name=notes_add args={}"},
       {"reply[1] Noted.", "done[1] user= reply=Noted. calls=1", "user[1] note it conf=1 final=true"},
       {"session.update", "input_audio_buffer.commit", "response.create", "conversation.item.create",
        "response.create"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = scripted(c.script);
    ASSERT_TRUE(s);
    ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
    std::vector<std::string> first;
    for (std::size_t i = 0; i < c.first.size(); ++i) {
      auto e = next_event(s->events());
      ASSERT_TRUE(e);
      first.push_back(show(*e));
    }
    EXPECT_EQ(first, c.first);
    c.over_the_answer(*s);
    EXPECT_EQ(drain_until_done(*s), c.expected);
    EXPECT_EQ(peer->client_types(), c.types);
    kit::run_sync(s->close());
  }
}

// Audio taken back (a push-to-talk press that was a chord) is cleared from the input buffer: the next commit
// holds only the next turn's audio.
TEST_F(OpenAISessionTest, TakenBackAudioIsClearedBeforeTheNextTurn) {
  auto s = open();
  ASSERT_TRUE(s);
  ASSERT_TRUE(kit::run_sync(s->send_audio(voice::make_bytes({1, 0}))));
  ASSERT_TRUE(kit::run_sync(s->take_back_audio()));
  ASSERT_TRUE(kit::run_sync(s->send_audio(voice::make_bytes({2, 0}))));
  ASSERT_TRUE(kit::run_sync(s->end_audio_turn()));
  peer->wait_client_message(5);
  EXPECT_EQ(peer->client_types(),
            (std::vector<std::string>{"session.update", "input_audio_buffer.append", "input_audio_buffer.clear",
                                      "input_audio_buffer.append", "input_audio_buffer.commit", "response.create"}));
  EXPECT_EQ(peer->client_messages()[3], R"({"audio":"AgA=","type":"input_audio_buffer.append"})");
  kit::run_sync(s->close());
}

TEST_F(OpenAISessionTest, ServiceEndingTheSessionClosesTheQueueAfterItsEvents) {
  struct Case {
    const char* what;
    std::function<void(testing::WsConnection&)> end;
    std::vector<std::string> tail;  // events after the transcript, before the queue reports closed
  } cases[] = {
      {"close frame: no event", [](testing::WsConnection& c) { c.close(1000, "bye"); }, {}},
      {"server error event keeps the session reading",
       [](testing::WsConnection& c) {
         c.send_json(oai::error("server_error", "overloaded"));
         c.close(1000, "");
       },
       {"error[0] backend: overloaded"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto s = open();
    ASSERT_TRUE(s);
    peer->send(oai::text_delta("hi"));
    c.end(*peer->connection());
    std::vector<std::string> events;
    while (auto e = next_event(s->events())) events.push_back(show(*e));
    std::vector<std::string> expected{"reply[0] hi"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(events, expected);
    kit::run_sync(s->close());
  }
}

TEST_F(OpenAISessionTest, FailedSendStopsTheOperationAndMovesNoCounter) {
  auto s = open();
  ASSERT_TRUE(s);
  peer->connection()->close(1000, "bye");
  while (next_event(s->events())) {
  }
  auto turn = kit::run_sync(s->end_audio_turn());
  ASSERT_FALSE(turn);
  EXPECT_TRUE(turn.error().text().starts_with("transport: send commit: ")) << turn.error().text();
  auto typed = kit::run_sync(s->send_user_text("x"));
  ASSERT_FALSE(typed);
  EXPECT_TRUE(typed.error().text().starts_with("transport: send user item: ")) << typed.error().text();
  EXPECT_EQ(peer->client_types(), (std::vector<std::string>{"session.update"}));
  kit::run_sync(s->close());
}

TEST_F(OpenAISessionTest, ToolResultThatCannotBeWrittenAsJsonSendsNothing) {
  auto s = open();
  ASSERT_TRUE(s);
  auto r = kit::run_sync(s->send_tool_result("c1", Json{{"text", "bad \xff byte"}}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().text().starts_with("protocol: serialize tool result: ")) << r.error().text();
  ASSERT_TRUE(kit::run_sync(s->add_context_text("after")));
  EXPECT_EQ(sent_after_update(1), (std::vector<std::string>{"conversation.item.create"}));
  kit::run_sync(s->close());
}

TEST_F(OpenAISessionTest, CloseSendsCloseFrameAndIsBoundedWhenTheServiceNeverAnswers) {
  {
    auto s = open();
    ASSERT_TRUE(s);
    kit::run_sync(s->close());
    peer->connection()->wait_closed();  // noted on the peer's thread after it answered
    EXPECT_TRUE(peer->connection()->client_sent_close());
    EXPECT_TRUE(s->events().finished());
  }
  auto clock = std::make_shared<kit::ManualClock>();
  kit::set_clock(clock);
  auto s = open(opts([](auto& o) { o.read_limit = 1; }));  // reads the session.update, then never again
  ASSERT_TRUE(s);
  for (int i = 0; i < 70; ++i) peer->send(oai::text_delta("x"));  // the reader waits on a full queue
  auto fut = std::async(std::launch::async, [&] { kit::run_sync(s->close()); });
  while (!clock->has_sleeper(std::chrono::milliseconds(voice::kCloseWaitMs))) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  clock->advance(std::chrono::milliseconds(voice::kCloseWaitMs));
  EXPECT_EQ(fut.wait_for(testing::kPeerWait), std::future_status::ready);
  kit::set_clock(nullptr);
}

TEST_F(OpenAISessionTest, ConcurrentOperationsNeverInterleaveTheirEvents) {
  auto s = open();
  ASSERT_TRUE(s);
  auto talk = [](std::shared_ptr<voice::VoiceSession> s) -> kit::Task<void> {
    for (int i = 0; i < 20; ++i) co_await s->end_audio_turn();
  };
  auto type = [](std::shared_ptr<voice::VoiceSession> s) -> kit::Task<void> {
    for (int i = 0; i < 20; ++i) co_await s->send_user_text(std::string("t"));
  };
  auto a = std::async(std::launch::async, [&] { kit::run_sync(talk(s)); });
  auto b = std::async(std::launch::async, [&] { kit::run_sync(type(s)); });
  a.get();
  b.get();
  // Each operation's events come together: an item, then the create or cancel it sent, if any. Nothing answers,
  // so the first asked for a response and the first spoken one after it cancelled it; the others wait.
  auto sent = sent_after_update(42);
  std::size_t items = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    if (sent[i] == "input_audio_buffer.commit" || sent[i] == "conversation.item.create") {
      ++items;
    } else {
      ASSERT_TRUE(i > 0 && (sent[i - 1] == "input_audio_buffer.commit" || sent[i - 1] == "conversation.item.create"))
          << i << " " << sent[i];
    }
  }
  EXPECT_EQ(items, 40u);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "response.create"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "response.cancel"), 1);
  // Each operation gave a turn of its own.
  auto next = kit::run_sync(s->send_user_text("u"));
  ASSERT_TRUE(next);
  EXPECT_EQ(*next, 41u);
  kit::run_sync(s->close());
}

}  // namespace
}  // namespace ostrel
